# Run when installing (install(SCRIPT) in tools/dcomd): the systemd unit and the commented
# configuration name installed paths, which only the installation knows (cpack installs under
# /usr, `cmake --install --prefix` wherever it is told). Under /usr the configuration lies in /etc
# and the state in /var, as GNUInstallDirs places them; elsewhere under the prefix.
# Set by the caller: KORVA_DCOMD_SOURCE (the templates), KORVA_DCOMD_STAGE (a scratch folder),
# KORVA_BINDIR and KORVA_DOCDIR (relative to the prefix), KORVA_DCOMD_USER.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(etc /etc)
  set(var /var)
else()
  set(etc ${CMAKE_INSTALL_PREFIX}/etc)
  set(var ${CMAKE_INSTALL_PREFIX}/var)
endif()
set(KORVA_DCOMD ${CMAKE_INSTALL_PREFIX}/${KORVA_BINDIR}/dcomd)
set(KORVA_DCOMD_CONFIG ${etc}/korva/dcomd.conf)
set(KORVA_DCOMD_USERS ${etc}/korva/users)
set(KORVA_DCOMD_STATE ${var}/lib/korva)
set(KORVA_DCOMD_REGISTRY ${var}/lib/korva/registry)
set(KORVA_DOCDIR ${CMAKE_INSTALL_PREFIX}/${KORVA_DOCDIR})
configure_file(${KORVA_DCOMD_SOURCE}/dcomd.service ${KORVA_DCOMD_STAGE}/dcomd.service @ONLY)
configure_file(${KORVA_DCOMD_SOURCE}/dcomd.conf ${KORVA_DCOMD_STAGE}/dcomd.conf @ONLY)
file(INSTALL DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system TYPE FILE
     FILES ${KORVA_DCOMD_STAGE}/dcomd.service)
file(INSTALL DESTINATION ${etc}/korva TYPE FILE FILES ${KORVA_DCOMD_STAGE}/dcomd.conf)
