# The X11 desktop seams talk to the display through xcb.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-keysyms xcb-xkb xcb-xtest xcb-xinput xcb-res)
target_link_libraries(talvenor_core PUBLIC PkgConfig::XCB)
