# Our own 12-bit JPEG coder: no outside library.
target_sources(imgcodec30 PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/jpeg12_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jpeg12_encode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jpeg12_idct.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jpeg12_output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jpeg12_tables.cpp)
