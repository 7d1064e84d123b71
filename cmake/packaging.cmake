# The Debian package: `cpack --config <build>/CPackConfig.cmake` (scripts/korva.sh package) makes
# virelon-dravik_<version>_<arch>.deb of everything the install rules name, under /usr, with its
# dependencies found by dpkg-shlibdeps from the libraries the installed files link.
set(KORVA_PACKAGE_NAME virelon-dravik)

# The user documentation and the demonstration model beside it.
set(KORVA_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/${KORVA_PACKAGE_NAME})
install(FILES README.md docs/korva-model.md docs/opcsim.md DESTINATION ${KORVA_INSTALL_DOCDIR})
install(FILES examples/demo.kmd DESTINATION ${KORVA_INSTALL_DOCDIR}/examples)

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
  "the simulation OPC server, the server list component and the tools reg, regsvr and opc.\n"
  "After installing, each user runs korva-setup once to register the servers.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
