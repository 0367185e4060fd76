# The keyboard layout of the X display, for typing into remote-desktop clients.
pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon xkbcommon-x11)
target_link_libraries(talvenor_core PUBLIC PkgConfig::XKBCOMMON)
