talvenor_add_test(test_platform_workspace SOURCES WorkspaceTest.cpp)
talvenor_add_test(test_keyring SOURCES KeyringTest.cpp LABELS integration WRAPPER with-keyring.sh)
talvenor_add_test(test_keyring_absent SOURCES KeyringTest.cpp LABELS integration
  ENV "TALVENOR_EXPECT_NO_KEYRING=1;DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/talvenor-no-bus")
talvenor_add_test(test_linux_permissions SOURCES LinuxPermissionsTest.cpp LABELS integration WRAPPER with-dbus.sh)
set_tests_properties(test_keyring PROPERTIES RESOURCE_LOCK desktop_keyring)
