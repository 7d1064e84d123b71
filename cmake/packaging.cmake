# The Debian package: `cpack --config <build>/CPackConfig.cmake` (scripts/korva.sh package) makes
# virelon-dravik_<version>_<arch>.deb of everything the install rules name, under /usr, with its
# dependencies found by dpkg-shlibdeps from the libraries the installed files link.
set(KORVA_PACKAGE_NAME virelon-dravik)

# The user documentation and the demonstration model beside it; the licence, and the package's
# copyright file in Debian's machine-readable format naming what the programs link.
set(KORVA_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/${KORVA_PACKAGE_NAME})
install(FILES README.md LICENSE docs/korva-model.md docs/opcsim.md docs/remote.md
              docs/rpc-security.md packaging/debian/copyright
        DESTINATION ${KORVA_INSTALL_DOCDIR})
install(FILES examples/demo.kmd DESTINATION ${KORVA_INSTALL_DOCDIR}/examples)

# The activation service dcomd as a system service: its systemd unit and commented configuration,
# written when installing with the installed paths (cmake/dcomd_install.cmake); its user, its
# users file and registry directory are made by the package's maintainer scripts.
set(KORVA_DCOMD_USER korva-dcomd)
install(CODE "
  set(KORVA_DCOMD_SOURCE \"${PROJECT_SOURCE_DIR}/tools/dcomd\")
  set(KORVA_DCOMD_STAGE \"${PROJECT_BINARY_DIR}/dcomd-install\")
  set(KORVA_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(KORVA_DOCDIR \"${KORVA_INSTALL_DOCDIR}\")
  set(KORVA_DCOMD_USER \"${KORVA_DCOMD_USER}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/dcomd_install.cmake\")")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KORVA_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Virelon and Dravik developers")
set(CPACK_PACKAGE_CONTACT "Virelon and Dravik developers <maintainers@virelon.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "OPC DA input blocks for the KORVA simulation host, and an OPC test client")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Virelon (libvirelon.so) is a user block library that reads OPC DA items into simulation\n"
  "steps; Dravik is an interactive OPC test client. With the stand-in simulation host korva,\n"
  "the simulation OPC server, the server list component and the tools reg, regsvr, opc and
"
  "dcomdump (DCOM calls in a packet capture, decoded); dcomd, the DCOM activation service that
"
  "lets other machines reach the servers.
"
  "After installing, each user runs korva-setup once to register the servers.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed with DESTDIR, so that the installation knows its real prefix (the unit names it) and
# may put the configuration in /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CPACK_PACKAGING_INSTALL_PREFIX})
# The maintainer scripts make the service's user, its users file and its registry directory;
# the configuration is a conffile: an administrator's edits survive upgrades.
set(KORVA_DCOMD_USERS_FILE /etc/korva/users)
set(KORVA_DCOMD_STATE /var/lib/korva)
foreach(script postinst prerm postrm conffiles)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${script}
                 ${PROJECT_BINARY_DIR}/debian/${script} @ONLY)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/${script})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# useradd makes the service's user; NTLM runs in gss-ntlmssp, which GSSAPI loads (no library links it).
# dcomdump reads captures through libpcap (dpkg-shlibdeps finds it too).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, gss-ntlmssp, libpcap0.8 (>= 1.10)")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
