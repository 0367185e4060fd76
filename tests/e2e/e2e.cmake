talvenor_add_test(test_e2e_launch SOURCES LaunchE2ETest.cpp LABELS e2e
  ENV "TALVENOR_BINARY=$<TARGET_FILE:talvenor>" TIMEOUT 180)
add_dependencies(test_e2e_launch talvenor)
talvenor_add_test(test_e2e_hotkey SOURCES HotkeyE2ETest.cpp LABELS e2e WRAPPER with-xvfb.sh
  ENV "TALVENOR_BINARY=$<TARGET_FILE:talvenor>" TIMEOUT 180)
add_dependencies(test_e2e_hotkey talvenor)
talvenor_add_test(test_e2e_dictation SOURCES DictationE2ETest.cpp LABELS e2e WRAPPER with-xvfb-pulse.sh
  ENV "TALVENOR_BINARY=$<TARGET_FILE:talvenor>" TIMEOUT 240)
add_dependencies(test_e2e_dictation talvenor)
# The whole road on a private desktop: keyring session, the loopback service trusted through
# SSL_CERT_FILE, a WAV through the sound server, real keys, and real target windows.
# The phone line's web engine: no sandbox for root, Chromium's own sized deletes (as in
# tests/webpage), and no host name but this machine's resolves for its page.
talvenor_add_test(test_e2e_desktop SOURCES DesktopE2ETest.cpp E2EDesktop.cpp LABELS e2e
  WRAPPER with-e2e-desktop.sh ENV "TALVENOR_BINARY=$<TARGET_FILE:talvenor>"
  "QTWEBENGINE_DISABLE_SANDBOX=1"
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:new_delete_type_mismatch=0"
  "QTWEBENGINE_CHROMIUM_FLAGS=--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"
  TIMEOUT 480)
target_compile_definitions(test_e2e_desktop PRIVATE TEXT_TARGET="$<TARGET_FILE:talvenor_text_target>")
add_dependencies(test_e2e_desktop talvenor talvenor_text_target)
# The built program reaches for the desktop's keyring, and a keyring daemon finds another one
# that runs for the same user (its control socket) instead of serving its own test: tests
# that start the program or a keyring never run beside each other.
set_tests_properties(test_e2e_launch test_e2e_hotkey test_e2e_dictation test_e2e_desktop
                     PROPERTIES RESOURCE_LOCK desktop_keyring)
