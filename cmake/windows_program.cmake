# FixTarnel.exe: a 32-bit GUI program that old loaders accept, linked so
# that it imports nothing but system DLLs. The same sources also build for
# x64, which only the tests run.

# Start-up and the window layer, shared by FixTarnel.exe and the test
# builds of it that drive its windows from inside.
add_library(fixtarnel_window OBJECT
  app/removal_app.cpp
  ui/win_app.cpp
  ui/about_dlg.cpp
  ui/dialog.cpp
  ui/hyperlink.cpp
  ui/open_address.cpp
  ui/removal_dlg.cpp
  ui/scan_worker.cpp
)
target_link_libraries(fixtarnel_window PUBLIC fixtarnel_core fixtarnel_ui_rules comctl32)

configure_file(res/version.rc.in ${CMAKE_BINARY_DIR}/version.rc @ONLY)

function(fixtarnel_windows_program name)
  add_executable(${name} WIN32 ${ARGN} res/fixtarnel.rc ${CMAKE_BINARY_DIR}/version.rc)
  target_link_libraries(${name} PRIVATE fixtarnel_window)
  target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++ -s)
  # The x64 build is only for tests: it keeps the linker's own header.
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    target_link_options(${name} PRIVATE
      -Wl,--subsystem,windows:4.0 -Wl,--major-os-version,4 -Wl,--minor-os-version,0)
  endif()
endfunction()

fixtarnel_windows_program(FixTarnel)

# The same program with a driver thread that works its window, or its web
# links and About box, from inside, for the tests under Wine; never shipped.
fixtarnel_windows_program(FixTarnelWindowHarness
  tests/wine/harness/window_driver.cpp tests/wine/harness/driver_support.cpp)
fixtarnel_windows_program(FixTarnelLinkHarness
  tests/wine/harness/link_driver.cpp tests/wine/harness/driver_support.cpp)

add_subdirectory(tests/wine/helpers)
