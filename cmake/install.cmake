# Install rules: the library with its SONAME link, its header, libvornhost with the host
# interface's header vornhost.h (both PUBLIC_HEADER of their targets), the tool, a CMake
# package (find_package(vornsyslogclient) gives vornsyslogclient::vornsyslogclient and
# vornsyslogclient::vornhost) and the pkg-config files vornsyslogclient.pc and vornhost.pc.
# Components, one Debian package each: lib (the shared libraries), dev (headers, .so links, .pc
# files, CMake package) and tool (the tool, its man page and completion, the scripts, the
# defaults file and whatever names no component).
include(CMakePackageConfigHelpers)

set(vorn_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vornsyslogclient)

install(TARGETS vornsyslogclient vornhost
  EXPORT vornsyslogclientTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

if(TARGET vornsyslogctl)
  install(TARGETS vornsyslogctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  foreach(page IN LISTS VORNSYSLOGCTL_MAN_PAGES)
    string(REGEX REPLACE ".*\\.([0-9])\\.gz$" "\\1" section "${page}")
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT tool)
  endforeach()
  install(FILES ${VORNSYSLOGCTL_COMPLETION}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vornsyslogctl
    COMPONENT tool)
endif()
# The run script reads this fixed path; everything in it is commented out.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/vorn-syslogclient.default.in
  ${PROJECT_BINARY_DIR}/debian/vorn-syslogclient.default @ONLY)
get_filename_component(vorn_defaults_dir ${VORN_DEFAULTS_FILE} DIRECTORY)
get_filename_component(vorn_defaults_name ${VORN_DEFAULTS_FILE} NAME)
install(FILES ${PROJECT_BINARY_DIR}/debian/vorn-syslogclient.default
  DESTINATION ${vorn_defaults_dir} RENAME ${vorn_defaults_name} COMPONENT tool)
# The settings file's directory, empty: the first save after installing has a place to go.
get_filename_component(vorn_settings_dir ${VORN_SETTINGS_FILE} DIRECTORY)
install(DIRECTORY DESTINATION ${vorn_settings_dir} COMPONENT tool)

install(EXPORT vornsyslogclientTargets
  NAMESPACE vornsyslogclient::
  DESTINATION ${vorn_cmake_dir}
  COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vornsyslogclientConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vornsyslogclientConfig.cmake
  INSTALL_DESTINATION ${vorn_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vornsyslogclientConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/vornsyslogclientConfig.cmake
  ${PROJECT_BINARY_DIR}/vornsyslogclientConfigVersion.cmake
  DESTINATION ${vorn_cmake_dir}
  COMPONENT dev)

# The .pc files name the prefix that the install runs with, so "cmake --install --prefix" and
# CPack's own prefix both give correct paths: the directories are filled in now, the prefix by
# install_pkgconfig.cmake at install time.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(vorn_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(vorn_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(vorn_pc_prefix "%INSTALL_PREFIX%")
set(vorn_pc_templates "")
foreach(pc vornsyslogclient vornhost)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc.in
    @ONLY)
  list(APPEND vorn_pc_templates ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc.in)
endforeach()
install(CODE "set(vorn_pc_templates \"${vorn_pc_templates}\")
set(vorn_pc_libdir \"${CMAKE_INSTALL_LIBDIR}\")" COMPONENT dev)
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_pkgconfig.cmake COMPONENT dev)
