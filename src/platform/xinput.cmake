# The global key watch reads XInput2 raw events; the screens read GNOME's animation setting.
pkg_check_modules(XINPUT REQUIRED IMPORTED_TARGET xcb-xinput gio-2.0)
target_link_libraries(talvenor_core PUBLIC PkgConfig::XINPUT)
