talvenor_add_test(test_ui_floating_window SOURCES FloatingWindowTest.cpp)
talvenor_add_test(test_ui_small_views SOURCES SmallViewsTest.cpp)
talvenor_add_test(test_ui_floating_window_x11 SOURCES FloatingWindowX11Test.cpp LABELS integration
  WRAPPER with-xvfb.sh ENV QT_QPA_PLATFORM=xcb TIMEOUT 120)
