# JPEG 2000 on OpenJPEG 2.5 (Debian's libopenjp2-7-dev).
find_package(PkgConfig REQUIRED)
pkg_check_modules(OPENJP2 REQUIRED IMPORTED_TARGET libopenjp2>=2.5)
target_sources(imgcodec30 PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/j2k_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/j2k_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/j2k_encode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/j2k_threads.cpp)
target_link_libraries(imgcodec30 PRIVATE PkgConfig::OPENJP2)
# The thread setting is the host's to make: other hosts build against it.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/../jpeg2000_threads.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/formatbase/platform/imgcodec30)
