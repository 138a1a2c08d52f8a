# Installing fixtarnel with its mail filter's module, man page, systemd
# units and bash completion, and its Debian package (cpack -G DEB).
include(GNUInstallDirs)

configure_file(docs/fixtarnel.1 ${CMAKE_BINARY_DIR}/fixtarnel.1 @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/fixtarnel.1.gz
  COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/fixtarnel.1 > ${CMAKE_BINARY_DIR}/fixtarnel.1.gz
  DEPENDS ${CMAKE_BINARY_DIR}/fixtarnel.1
  VERBATIM)
add_custom_target(manpage ALL DEPENDS ${CMAKE_BINARY_DIR}/fixtarnel.1.gz)

install(TARGETS fixtarnel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The mail filter's module, where the program looks for it from its own
# folder.
install(TARGETS fixtarnel-mail LIBRARY DESTINATION ${FIXTARNEL_MODULE_DIR})
install(FILES ${CMAKE_BINARY_DIR}/fixtarnel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The scheduled scan, the guard and the mail filter. systemd looks in lib/systemd/system
# under /usr and /usr/local, never in a multiarch libdir such as
# lib/x86_64-linux-gnu.
set(FIXTARNEL_UNIT_DIR lib/systemd/system)
# The services name the binary by its full path, which is known only when
# installing: cpack stages the package under /usr whatever prefix the build
# was configured with, and `cmake --install --prefix` may choose another.
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(installed_bindir "${CMAKE_INSTALL_BINDIR}")
else()
  set(installed_bindir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
endif()
foreach(service fixtarnel-scan@.service fixtarnel-watch@.service fixtarnel-milter.service)
  install(CODE "
    set(FIXTARNEL_BINARY \"${installed_bindir}/fixtarnel\")
    set(unit \"\${CMAKE_INSTALL_PREFIX}/${FIXTARNEL_UNIT_DIR}/${service}\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${unit}\")
    configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/linux/systemd/${service}\" \"\$ENV{DESTDIR}\${unit}\"
                   @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")
  ")
endforeach()
install(FILES linux/systemd/fixtarnel-scan@.timer DESTINATION ${FIXTARNEL_UNIT_DIR})
# journalctl -x explains each kind of record the program sends the journal.
install(FILES linux/systemd/fixtarnel.catalog DESTINATION lib/systemd/catalog)
install(FILES linux/completion/fixtarnel.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME fixtarnel)

set(CPACK_PACKAGE_NAME fixtarnel)
set(CPACK_PACKAGE_VENDOR "Calvenor solutions")
set(CPACK_PACKAGE_CONTACT "FixTarnel maintainers <fixtarnel@calvenor.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "find and remove the carriers of the Win32.Tarnel.A@mm worm")
set(CPACK_PACKAGE_DESCRIPTION
  "fixtarnel walks a folder tree and removes the two carrier files of the\n\
mass-mailing worm Win32.Tarnel.A@mm, recognised by an exact signature.\n\
It is meant for file servers and Windows disks mounted on Linux, from\n\
whose registry it also removes the worm's start-up value.")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# hivexget and hivexsh show a Windows disk's registry after --windows-disk.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS libhivex-bin)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
