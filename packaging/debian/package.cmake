# The Debian package (make package, CPack's DEB generator): the files of
# "make install" under /usr, stripped, with Depends computed from the shared
# libraries the executable links (dpkg-shlibdeps), the configuration in
# /etc/ferlux kept across upgrades as conffiles, and maintainer scripts that
# create the service user and never start or enable the service.

set(debian ${CMAKE_CURRENT_SOURCE_DIR}/debian)
set(FERLUX_MAINTAINER "Ferlux developers <ferlux-developers@example.org>" CACHE STRING
    "Maintainer field of the Debian package and its changelog")

# The changelog and the manual page go compressed, as Debian installs them.
string(TIMESTAMP FERLUX_CHANGELOG_DATE "%a, %d %b %Y 00:00:00 +0000" UTC)
set(FERLUX_VERSION ${PROJECT_VERSION})
configure_file(${debian}/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/changelog @ONLY)
set(compressed ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz ${CMAKE_CURRENT_BINARY_DIR}/ferlux.8.gz)
add_custom_command(
  OUTPUT ${compressed}
  COMMAND gzip -9n -c ${CMAKE_CURRENT_BINARY_DIR}/changelog > ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
  COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/docs/ferlux.8 > ${CMAKE_CURRENT_BINARY_DIR}/ferlux.8.gz
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog ${CMAKE_SOURCE_DIR}/docs/ferlux.8
  COMMENT "Compressing the changelog and the manual page")
add_custom_target(ferlux_compressed_docs ALL DEPENDS ${compressed})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ferlux.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz ${debian}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ferlux)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${FERLUX_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "IP traffic accounting for Linux gateways")
set(CPACK_PACKAGE_DESCRIPTION
    "ferlux captures the packets of a gateway's interfaces, matches each one
against an ordered list of accounting rules and counts its bytes into the
rules that claim it. The counts go to a statistics file with history copies
of earlier accounting periods, to a monitoring port and to a Prometheus
endpoint.

The package installs the service unit but neither enables nor starts it:
edit /etc/ferlux/ferlux.cfg and /etc/ferlux/rules.lst first.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer script's systemd-sysusers and systemd-tmpfiles.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${debian}/conffiles ${debian}/postinst ${debian}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Only this package's own files and directories; /usr, /etc and the like
# belong to the base system.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
