# Install the support library so other phone programs can link it:
# headers under include/kest, a CMake package (kest::<lib>) and a pkg-config file.
include(CMakePackageConfigHelpers)

get_property(_libs GLOBAL PROPERTY KEST_INSTALL_LIBS)
get_property(_incs GLOBAL PROPERTY KEST_INSTALL_INCLUDE_DIRS)
if(_libs)
  install(TARGETS ${_libs} kest_product kest_warnings EXPORT kestTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kest)
  foreach(inc ${_incs})
    install(DIRECTORY ${inc}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kest)
  endforeach()
  install(EXPORT kestTargets NAMESPACE kest:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kest)
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kestConfig.cmake.in
    ${CMAKE_BINARY_DIR}/kestConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kest)
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/kestConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/kestConfig.cmake ${CMAKE_BINARY_DIR}/kestConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kest)

  # Link order matters for static libraries: most dependent first.
  set(_pc_libs "")
  foreach(l IN ITEMS target kest_collection tvr_utils kestlog)
    if(l IN_LIST _libs)
      string(APPEND _pc_libs " -l${l}")
    endif()
  endforeach()
  set(KEST_PC_LIBS "${_pc_libs}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/kest.pc.in ${CMAKE_BINARY_DIR}/kest.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/kest.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
