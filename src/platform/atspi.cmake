# Accessibility over AT-SPI 2 (and the GLib objects its calls hand back).
pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2 gobject-2.0 glib-2.0)
target_link_libraries(talvenor_core PUBLIC PkgConfig::ATSPI)
