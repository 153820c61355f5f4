# JBIG2: the encoder and the file reading are ours and always built; page
# decoding uses jbig2dec (AGPL) when it is found and FB_WITH_JBIG2DEC is on.
option(FB_WITH_JBIG2DEC "Decode JBIG2 pages with jbig2dec (AGPL)" ON)
set(jbig2_dir ${CMAKE_CURRENT_LIST_DIR})
target_sources(imgcodec30 PRIVATE ${jbig2_dir}/jbig2_codec.cpp ${jbig2_dir}/jbig2_encoder.cpp
               ${jbig2_dir}/jbig2_generic.cpp ${jbig2_dir}/jbig2_mq.cpp
               ${jbig2_dir}/jbig2_symbols.cpp)
if(FB_WITH_JBIG2DEC)
  find_path(JBIG2DEC_INCLUDE_DIR jbig2.h)
  find_library(JBIG2DEC_LIBRARY jbig2dec)
endif()
if(FB_WITH_JBIG2DEC AND JBIG2DEC_INCLUDE_DIR AND JBIG2DEC_LIBRARY)
  message(STATUS "JBIG2 decoding: jbig2dec ${JBIG2DEC_LIBRARY}")
  target_sources(imgcodec30 PRIVATE ${jbig2_dir}/jbig2_decode.cpp)
  target_include_directories(imgcodec30 PRIVATE ${JBIG2DEC_INCLUDE_DIR})
  target_link_libraries(imgcodec30 PRIVATE ${JBIG2DEC_LIBRARY})
else()
  message(STATUS "JBIG2 decoding: not built (jbig2dec not found or FB_WITH_JBIG2DEC=OFF)")
  target_sources(imgcodec30 PRIVATE ${jbig2_dir}/jbig2_decode_unavailable.cpp)
endif()
