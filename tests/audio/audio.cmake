talvenor_add_test(test_audio_devices SOURCES AudioDevicesTest.cpp)
talvenor_add_test(test_audio_recorder SOURCES AudioRecorderTest.cpp)
talvenor_add_test(test_pulse_audio SOURCES PulseAudioTest.cpp LABELS integration WRAPPER with-pulse.sh TIMEOUT 120)
