talvenor_add_test(test_ui_app_shell SOURCES AppShellTest.cpp)
talvenor_add_test(test_ui_tray_window SOURCES TrayWindowTest.cpp WindowsTestSupport.h)
talvenor_add_test(test_ui_settings_windows SOURCES SettingsWindowsTest.cpp WindowsTestSupport.h)
talvenor_add_test(test_ui_guide_focus SOURCES GuideFocusTest.cpp LABELS integration WRAPPER with-xvfb.sh TIMEOUT 60)
talvenor_add_test(test_ui_window_screenshots SOURCES WindowScreenshotsTest.cpp WindowsTestSupport.h ViewSweep.h)
# The same views at twice the scale, from the same binary.
add_test(NAME test_ui_window_screenshots_2x COMMAND test_ui_window_screenshots)
set_tests_properties(test_ui_window_screenshots_2x PROPERTIES LABELS unit ENVIRONMENT
  "QT_QPA_PLATFORM=offscreen;QT_SCALE_FACTOR=2;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/lsan.supp;${closed_hosts}")
talvenor_add_test(test_ui_general_tab SOURCES GeneralTabTest.cpp WindowsTestSupport.h)
talvenor_add_test(test_ui_settings_tabs SOURCES SettingsTabsTest.cpp WindowsTestSupport.h)
