talvenor_add_test(test_ui_floating_window SOURCES FloatingWindowTest.cpp)
talvenor_add_test(test_ui_small_views SOURCES SmallViewsTest.cpp)
talvenor_add_test(test_ui_floating_window_x11 SOURCES FloatingWindowX11Test.cpp LABELS integration
  WRAPPER with-xvfb.sh ENV QT_QPA_PLATFORM=xcb TIMEOUT 120)
talvenor_add_test(test_ui_floaters SOURCES FloatersTest.cpp FloatersTestSupport.h)
talvenor_add_test(test_ui_floater_gallery SOURCES FloaterGalleryTest.cpp FloatersTestSupport.h ../ViewSweep.h)
# The same floaters at twice the scale, from the same binary.
add_test(NAME test_ui_floater_gallery_2x COMMAND test_ui_floater_gallery)
set_tests_properties(test_ui_floater_gallery_2x PROPERTIES LABELS unit ENVIRONMENT
  "QT_QPA_PLATFORM=offscreen;QT_SCALE_FACTOR=2;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/lsan.supp;${closed_hosts}")
talvenor_add_test(test_ui_text_geometry SOURCES TextGeometryTest.cpp)
talvenor_add_test(test_ui_meeting_call_floaters SOURCES MeetingCallFloatersTest.cpp FloatersTestSupport.h)
talvenor_add_test(test_ui_result_anchor SOURCES ResultAnchorTest.cpp)
