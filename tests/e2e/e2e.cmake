talvenor_add_test(test_e2e_launch SOURCES LaunchE2ETest.cpp LABELS e2e
  ENV "TALVENOR_BINARY=$<TARGET_FILE:talvenor>" TIMEOUT 180)
add_dependencies(test_e2e_launch talvenor)
talvenor_add_test(test_e2e_hotkey SOURCES HotkeyE2ETest.cpp LABELS e2e WRAPPER with-xvfb.sh
  ENV "TALVENOR_BINARY=$<TARGET_FILE:talvenor>" TIMEOUT 180)
add_dependencies(test_e2e_hotkey talvenor)
talvenor_add_test(test_e2e_dictation SOURCES DictationE2ETest.cpp LABELS e2e WRAPPER with-xvfb-pulse.sh
  ENV "TALVENOR_BINARY=$<TARGET_FILE:talvenor>" TIMEOUT 240)
add_dependencies(test_e2e_dictation talvenor)
