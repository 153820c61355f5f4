# Install rules shared by the whole tree: the boundary headers, the value-list
# library a host links for its page records, a pkg-config file and a CMake
# package, so that another host can be built against an installed FormatBase.
# Each library and the tool install themselves from their own folders.
include(CMakePackageConfigHelpers)

set(FB_INCLUDE_DEST ${CMAKE_INSTALL_INCLUDEDIR}/formatbase)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/ DESTINATION ${FB_INCLUDE_DEST}/host
        FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/params/ DESTINATION ${FB_INCLUDE_DEST}/params
        FILES_MATCHING PATTERN "*.h")
# (module/ installs the module's records itself.)
install(TARGETS fb_params ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

# pkg-config: formatbase-host.pc, relocatable (paths from the file's place).
file(RELATIVE_PATH FB_PC_TO_PREFIX
     "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(${CMAKE_CURRENT_LIST_DIR}/formatbase-host.pc.in
               ${PROJECT_BINARY_DIR}/formatbase-host.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/formatbase-host.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# CMake package: find_package(FormatBase) gives FormatBase::host and friends.
set(FB_CMAKE_DEST ${CMAKE_INSTALL_LIBDIR}/cmake/FormatBase)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/FormatBaseConfig.cmake.in
  ${PROJECT_BINARY_DIR}/FormatBaseConfig.cmake
  INSTALL_DESTINATION ${FB_CMAKE_DEST}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/FormatBaseConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/FormatBaseConfig.cmake
              ${PROJECT_BINARY_DIR}/FormatBaseConfigVersion.cmake
        DESTINATION ${FB_CMAKE_DEST})
