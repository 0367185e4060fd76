talvenor_add_test(test_driver_core SOURCES DriverCoreTest.cpp SimulatedAudioServer.cpp SimulatedAudioServer.h
                  LIBS talvenor_driver talvenor_realtime_detector)
