talvenor_add_test(test_x11_hotkeys SOURCES X11HotKeyBackendTest.cpp LABELS integration WRAPPER with-xvfb.sh TIMEOUT 120)
