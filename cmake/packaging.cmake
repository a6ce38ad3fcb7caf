# "cpack" in the build directory makes three Debian packages from the install components:
# libvornsyslogclient0 (the library with libvornhost), libvornsyslogclient-dev (headers, .so
# links, .pc files, CMake package) and vornsyslogclient (the tool, the scripts at their fixed
# path and the service's defaults file).
include(${CMAKE_CURRENT_LIST_DIR}/debian/buildflags.cmake)

set(VORNSYSLOGCLIENT_PACKAGE_CONTACT "vornsyslogclient maintainers <vornsyslogclient@vornway.example>"
  CACHE STRING "Maintainer field of the Debian packages: NAME <ADDRESS>")

set(vorn_deb_dir ${CMAKE_CURRENT_LIST_DIR}/debian)
set(vorn_deb_lib libvornsyslogclient${PROJECT_VERSION_MAJOR})
set(vorn_deb_dev libvornsyslogclient-dev)
set(vorn_deb_tool vornsyslogclient)
# A native version: the Debian packaging is part of this source tree.
set(VORN_DEB_VERSION ${PROJECT_VERSION})

# Each package's copyright and changelog, as Debian policy puts them.
configure_file(${vorn_deb_dir}/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9 -n -f -k ${PROJECT_BINARY_DIR}/debian/changelog
  RESULT_VARIABLE vorn_gzip_result)
if(NOT vorn_gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip of the Debian changelog failed")
endif()
foreach(component lib dev tool)
  set(package ${vorn_deb_${component}})
  install(FILES ${vorn_deb_dir}/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()
# The reference beside the tool it describes; the man pages point there.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${vorn_deb_tool}/docs
  COMPONENT tool FILES_MATCHING PATTERN "*.md")
# The README, whose maps lead to the reference: beside it, as the man pages name it.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${vorn_deb_tool}
  COMPONENT tool)
set(PACKAGE ${vorn_deb_tool})
# The overrides name the scripts' directory as lintian does: relative, with its top directory.
string(REGEX REPLACE "^/" "" vorn_scripts_rel "${VORN_SCRIPTS_DIR}")
string(REGEX REPLACE "^([^/]+/[^/]+/).*" "\\1" vorn_scripts_top "${vorn_scripts_rel}")
configure_file(${vorn_deb_dir}/tool/lintian-overrides ${PROJECT_BINARY_DIR}/debian/${vorn_deb_tool}
  @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/debian/${vorn_deb_tool}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT tool)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vornsyslogclient)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VORNSYSLOGCLIENT_PACKAGE_CONTACT}")
# Each package's summary is the first line of its description below; CPack puts this one in
# front of them unless it is CPack's own default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The scripts and the defaults file live at fixed absolute paths; installing under DESTDIR
# keeps them in the packages.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev tool)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_finish.cmake)
# "cpack -D CPACK_PACKAGE_VERSION=V" makes the same packages at version V, their dependencies on
# each other included (the package tests' upgrade).
set(CPACK_VORN_CONFIGURED_VERSION ${VORN_DEB_VERSION})
set(CPACK_PROJECT_CONFIG_FILE ${vorn_deb_dir}/cpack_version.cmake)
set(CPACK_STRIP_FILES ON)
set(CPACK_VORN_STRIP ${CMAKE_STRIP})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps runs in each component's staging directory; the tool's own libraries are found
# in the lib component's, beside it (the tool's Depends names that package itself).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ../lib/usr/${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${vorn_deb_lib})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# Any later version keeps the ABI (the symbols file says from which version each symbol is there).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${vorn_deb_dir}/lib/triggers)
# deb_finish.cmake checks the libraries' exports against this and ships it as DEBIAN/symbols.
set(CPACK_VORN_SYMBOLS_FILE ${vorn_deb_dir}/lib/symbols)
set(CPACK_COMPONENT_LIB_DESCRIPTION "remote-syslog forwarding client library
libvornsyslogclient reads and writes the settings file of a remote-syslog
forwarding client, starts, stops and restarts the forwarding service and runs
connection tests against a temporary syslog-ng daemon. This package also holds
libvornhost, the host functions (key/value settings file, local log socket)
for programs that define none of their own.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${vorn_deb_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${vorn_deb_lib} (= ${VORN_DEB_VERSION})")
# Only suggested: the tool's package depends on syslog-ng-core, which conflicts with every other
# system logger, so a developer's host with rsyslog must not get it by default.
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS ${vorn_deb_tool})
set(CPACK_COMPONENT_DEV_DESCRIPTION "remote-syslog forwarding client library - development files
The headers vornsyslogclient.h, vornsc.h and vornhost.h, the linker links,
the pkg-config files vornsyslogclient.pc and vornhost.pc, and the CMake package
(find_package(vornsyslogclient)) for programs that use libvornsyslogclient
and libvornhost.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${vorn_deb_tool})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION admin)
# The test daemon and the forwarding service run syslog-ng; TLS checks need openssl.
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS
    "${vorn_deb_lib} (= ${VORN_DEB_VERSION}), syslog-ng-core, openssl")
# invoke-rc.d --skip-systemd-native, from the prerm on, needs this version.
set(CPACK_DEBIAN_TOOL_PACKAGE_PREDEPENDS "init-system-helpers (>= 1.54~)")
# The maintainer scripts, as debhelper would write them for the service, and what purge removes
# beside the package's own files: what the library, the forwarder and the tests made at run time.
set(VORN_SERVICE vorn-syslogclient)
set(VORN_UNIT ${VORN_SERVICE}.service)
set(VORN_INIT_SCRIPT /etc/init.d/${VORN_SERVICE})
get_filename_component(vorn_settings_dir ${VORN_SETTINGS_FILE} DIRECTORY)
set(vorn_queue_dir /var/lib/vorn-syslogclient)
set(vorn_status_file ${VORN_FORWARD_STATE_DIR}.status)
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA "")
foreach(script preinst postinst prerm postrm)
  configure_file(${vorn_deb_dir}/tool/${script}.in ${PROJECT_BINARY_DIR}/debian/${script} @ONLY)
  list(APPEND CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/${script})
endforeach()
set(CPACK_COMPONENT_TOOL_DESCRIPTION "remote-syslog forwarding client - tool and scripts
vornsyslogctl shows and changes the forwarding settings, runs connection tests
and starts, stops and shows the forwarding service. The package holds the
connection test's and the service's scripts at ${VORN_SCRIPTS_DIR},
where the library runs them, and the service's defaults file.")

include(CPack)
