# "cpack" in the build directory makes a .deb of everything that "cmake --install" puts in place.
set(VORNSYSLOGCLIENT_PACKAGE_CONTACT "vornsyslogclient maintainers <root@localhost>"
  CACHE STRING "Maintainer field of the .deb")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vornsyslogclient)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${VORNSYSLOGCLIENT_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The scripts live at a fixed absolute path; installing under DESTDIR keeps them in the package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# The test daemon and the forwarding service run syslog-ng; TLS certificates need openssl.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "syslog-ng-core, openssl")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

include(CPack)
