# Device-independent bitmap rows: no outside library.
target_sources(imgcodec30 PRIVATE ${CMAKE_CURRENT_LIST_DIR}/bmp_decode.cpp)
