# Run at install time (cmake --install, CPack): writes the systemd unit and
# the example settings for the prefix of this install, which may differ from
# the one the build was configured with (cmake --install build --prefix /usr).
# Expects VIREO_SOURCE_DIR, VIREO_BINARY_DIR and VIREO_BINDIR (relative).

# The settings folder follows the GNU rule: /etc for the /usr and / prefixes,
# /etc/opt/... for /opt/..., else <prefix>/etc.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/")
  set(sysconfdir "/etc")
elseif(CMAKE_INSTALL_PREFIX MATCHES "^/opt/")
  set(sysconfdir "/etc${CMAKE_INSTALL_PREFIX}")
else()
  set(sysconfdir "${CMAKE_INSTALL_PREFIX}/etc")
endif()
if(CMAKE_INSTALL_PREFIX STREQUAL "/")
  set(VIREO_INSTALL_BINDIR "/${VIREO_BINDIR}")
else()
  set(VIREO_INSTALL_BINDIR "${CMAKE_INSTALL_PREFIX}/${VIREO_BINDIR}")
endif()
set(VIREO_CONFIG_DIR "${sysconfdir}/vireoproxy")

set(staged "${VIREO_BINARY_DIR}/service")
configure_file("${VIREO_SOURCE_DIR}/packaging/vireoproxy.service.in" "${staged}/vireoproxy.service" @ONLY)
configure_file("${VIREO_SOURCE_DIR}/packaging/vireoproxy.env.in" "${staged}/vireoproxy.env" @ONLY)
# systemd reads units from <prefix>/lib/systemd/system for the /usr and
# /usr/local prefixes alike.
file(INSTALL "${staged}/vireoproxy.service" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${staged}/vireoproxy.env" DESTINATION "${VIREO_CONFIG_DIR}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
