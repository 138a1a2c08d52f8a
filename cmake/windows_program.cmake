# FixTarnel.exe: a 32-bit GUI program that old loaders accept, linked so
# that it imports nothing but system DLLs.
add_executable(FixTarnel WIN32
  app/removal_app.cpp
  ui/win_app.cpp
  ui/open_address.cpp
)
target_link_libraries(FixTarnel PRIVATE fixtarnel_core fixtarnel_ui_rules)
target_link_options(FixTarnel PRIVATE
  -static -static-libgcc -static-libstdc++ -s
  -Wl,--subsystem,windows:4.0
  -Wl,--major-os-version,4 -Wl,--minor-os-version,0
)
