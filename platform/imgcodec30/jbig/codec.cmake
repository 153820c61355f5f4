# JBIG decoding on jbigkit (GPL). The library is optional: without it (or
# with -DFB_WITH_JBIGKIT=OFF) the decoder is built as a stub that reports
# itself unavailable, and the JBIG format opens nothing.
option(FB_WITH_JBIGKIT "Decode JBIG with jbigkit (GPL)" ON)
set(jbig_dir ${CMAKE_CURRENT_LIST_DIR})
if(FB_WITH_JBIGKIT)
  find_path(JBIGKIT_INCLUDE_DIR jbig.h)
  find_library(JBIGKIT_LIBRARY jbig)
endif()
if(FB_WITH_JBIGKIT AND JBIGKIT_INCLUDE_DIR AND JBIGKIT_LIBRARY)
  message(STATUS "JBIG decoding: jbigkit ${JBIGKIT_LIBRARY}")
  target_sources(imgcodec30 PRIVATE ${jbig_dir}/jbig_decoder.cpp)
  target_include_directories(imgcodec30 PRIVATE ${JBIGKIT_INCLUDE_DIR})
  target_link_libraries(imgcodec30 PRIVATE ${JBIGKIT_LIBRARY})
else()
  message(STATUS "JBIG decoding: not built (jbigkit not found or FB_WITH_JBIGKIT=OFF)")
  target_sources(imgcodec30 PRIVATE ${jbig_dir}/jbig_unavailable.cpp)
endif()
