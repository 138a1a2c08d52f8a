# Installing fixtarnel, and its Debian package (cpack -G DEB).
include(GNUInstallDirs)

configure_file(docs/fixtarnel.1 ${CMAKE_BINARY_DIR}/fixtarnel.1 @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/fixtarnel.1.gz
  COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/fixtarnel.1 > ${CMAKE_BINARY_DIR}/fixtarnel.1.gz
  DEPENDS ${CMAKE_BINARY_DIR}/fixtarnel.1
  VERBATIM)
add_custom_target(manpage ALL DEPENDS ${CMAKE_BINARY_DIR}/fixtarnel.1.gz)

install(TARGETS fixtarnel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/fixtarnel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME fixtarnel)
set(CPACK_PACKAGE_VENDOR "Calvenor solutions")
set(CPACK_PACKAGE_CONTACT "FixTarnel maintainers <fixtarnel@calvenor.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "find and remove the carriers of the Win32.Tarnel.A@mm worm")
set(CPACK_PACKAGE_DESCRIPTION
  "fixtarnel walks a folder tree and removes the two carrier files of the\n\
mass-mailing worm Win32.Tarnel.A@mm, recognised by an exact signature.\n\
It is meant for file servers and Windows disks mounted on Linux.")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
