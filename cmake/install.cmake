# Install rules: the library with its SONAME link, the header, libvornhost and the tool, a CMake
# package (find_package(vornsyslogclient) gives vornsyslogclient::vornsyslogclient and
# vornsyslogclient::vornhost) and the pkg-config files vornsyslogclient.pc and vornhost.pc.
include(CMakePackageConfigHelpers)

set(vorn_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vornsyslogclient)

install(TARGETS vornsyslogclient vornhost
  EXPORT vornsyslogclientTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET vornsyslogctl)
  install(TARGETS vornsyslogctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT vornsyslogclientTargets
  NAMESPACE vornsyslogclient::
  DESTINATION ${vorn_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vornsyslogclientConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vornsyslogclientConfig.cmake
  INSTALL_DESTINATION ${vorn_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vornsyslogclientConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/vornsyslogclientConfig.cmake
  ${PROJECT_BINARY_DIR}/vornsyslogclientConfigVersion.cmake
  DESTINATION ${vorn_cmake_dir})

# The .pc files name the prefix that the install runs with, so "cmake --install --prefix" and
# CPack's own prefix both give correct paths. Their templates are filled in two steps: the
# directories now, the prefix at install time.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(vorn_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(vorn_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(vorn_pc_prefix "@CMAKE_INSTALL_PREFIX@")
foreach(pc vornsyslogclient vornhost)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc.in
    @ONLY)
  install(CODE "configure_file(\"${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc.in\"
    \"${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc\" @ONLY)")
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
