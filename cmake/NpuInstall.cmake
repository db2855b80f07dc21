# What `cmake --install` puts under the prefix: libnpu.so with its versioned
# names, the public header, a CMake package (find_package(npu) gives npu::npu)
# and npu.pc for pkg-config. Nothing else of the build is installed: the
# layers are linked into libnpu.so, whose own dependencies are private.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(NPU_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/npu)

install(TARGETS npu EXPORT npuTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/npu/npu.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/npu)

install(EXPORT npuTargets NAMESPACE npu:: DESTINATION ${NPU_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/npuConfig.cmake.in ${PROJECT_BINARY_DIR}/npuConfig.cmake
  INSTALL_DESTINATION ${NPU_PACKAGE_DIR})
# The SONAME carries the major version only, so any release of the same major
# version serves a program built against this one.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/npuConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/npuConfig.cmake ${PROJECT_BINARY_DIR}/npuConfigVersion.cmake
  DESTINATION ${NPU_PACKAGE_DIR})

# npu.pc names the prefix as an absolute path, and `cmake --install --prefix`
# chooses the prefix only when it runs; so the file is written then, straight
# to its place.
install(CODE "
  set(NPU_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(NPU_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(NPU_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(NPU_PC_VERSION \"${PROJECT_VERSION}\")
  set(npu_pc \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/npu.pc\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${npu_pc}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/npu.pc.in\" \"\$ENV{DESTDIR}\${npu_pc}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${npu_pc}\")
")
