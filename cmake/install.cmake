# `cmake --install` puts libvqcompiler.so, the public headers, a CMake
# package (find_package(vqcompiler) -> vqcompiler::vqcompiler) and the
# pkg-config file vqcompiler.pc under the prefix. The support library is the
# platform's own: our stand-in is never installed, so it cannot shadow it.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VQC_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vqcompiler)

install(TARGETS vqcompiler LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vqc DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

# The imported target is written by hand rather than exported: an exported
# target would name the support-library stand-in, which is not installed.
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vqcompilerConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vqcompilerConfig.cmake INSTALL_DESTINATION ${VQC_CMAKE_PACKAGE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vqcompilerConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vqcompilerConfig.cmake ${PROJECT_BINARY_DIR}/vqcompilerConfigVersion.cmake
  DESTINATION ${VQC_CMAKE_PACKAGE_DIR})

# The pkg-config file finds the prefix from its own place, so the files stay
# right whatever prefix `cmake --install --prefix` is given.
file(RELATIVE_PATH VQC_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/vqcompiler.pc.in ${PROJECT_BINARY_DIR}/vqcompiler.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vqcompiler.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
