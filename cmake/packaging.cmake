# Install rules and the Debian package (cpack -G DEB in the build folder).
include(GNUInstallDirs)

install(TARGETS vireoproxy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The unit and the example settings name the install's own paths, so they are
# written when installing (see cmake/install-service.cmake).
install(CODE "
  set(VIREO_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(VIREO_BINARY_DIR \"${PROJECT_BINARY_DIR}\")
  set(VIREO_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install-service.cmake\")
")

# The man page, compressed as Debian keeps them.
configure_file(packaging/vireoproxy.1 ${PROJECT_BINARY_DIR}/man/vireoproxy.1 @ONLY)
find_program(VIREO_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/vireoproxy.1.gz
                   COMMAND ${VIREO_GZIP} -9nf -k ${PROJECT_BINARY_DIR}/man/vireoproxy.1
                   DEPENDS ${PROJECT_BINARY_DIR}/man/vireoproxy.1
                   COMMENT "Compressing the man page")
add_custom_target(vireo_man ALL DEPENDS ${PROJECT_BINARY_DIR}/man/vireoproxy.1.gz)
install(FILES ${PROJECT_BINARY_DIR}/man/vireoproxy.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES docs/guide.md docs/reference.md docs/protocols.md docs/troubleshooting.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

set(VIREO_PACKAGE_MAINTAINER "vireoproxy developers <maintainers@vireoproxy.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vireoproxy)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local HTTP, CONNECT and SOCKS5 proxy ports on residential exit IPs")
set(CPACK_PACKAGE_DESCRIPTION "vireoproxy signs in to a residential-proxy service, serves a control API on
127.0.0.1 and binds every exit IP it is granted to a local port that is at once
an HTTP, CONNECT and SOCKS5 proxy, carried through the service's upstream node.
The package holds a hardened systemd unit, vireoproxy.service.")
set(CPACK_PACKAGE_CONTACT "${VIREO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The install runs with DESTDIR and the /usr prefix, so that the unit and the
# settings under /etc name the paths the package installs to.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VIREO_PACKAGE_MAINTAINER}")
# The libraries come from dpkg-shlibdeps. By hand only what no library names:
# the trust roots for the service's HTTPS API.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
include(CPack)
