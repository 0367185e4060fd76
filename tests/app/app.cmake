talvenor_add_test(test_app_state SOURCES AppStateTest.cpp)
talvenor_add_test(test_app_launch SOURCES LaunchTest.cpp)
