# JPEG_Core on libjpeg-turbo (8-bit samples).
find_package(JPEG REQUIRED)
target_sources(imgcodec30 PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/jpeg_core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jpeg_library.cpp)
target_link_libraries(imgcodec30 PRIVATE JPEG::JPEG)
