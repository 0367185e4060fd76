# The tray pictures, built into the program (see tools/menubar-icons for how they were drawn).
set(talvenor_menubar_art ${CMAKE_CURRENT_LIST_DIR}/../resources)
qt_add_resources(talvenor_core talvenor_menubar_icons
  PREFIX /menubar
  BASE ${talvenor_menubar_art}
  FILES
    ${talvenor_menubar_art}/menubar-idle.png
    ${talvenor_menubar_art}/menubar-idle@2x.png
    ${talvenor_menubar_art}/menubar-recording.png
    ${talvenor_menubar_art}/menubar-recording@2x.png)
