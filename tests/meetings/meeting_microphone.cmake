talvenor_add_test(test_meeting_microphone_driver SOURCES MeetingMicrophoneDriverTest.cpp)
talvenor_add_test(test_meeting_microphone SOURCES MeetingMicrophoneTest.cpp)
if(TARGET talvenor_pipewire_io AND TARGET talvenor-audio)
  talvenor_add_test(test_meeting_microphone_graph SOURCES MeetingMicrophoneGraphTest.cpp LIBS talvenor_pipewire_io
    LABELS integration WRAPPER with-pipewire.sh TIMEOUT 120 ENV TALVENOR_AUDIO_HOST=$<TARGET_FILE:talvenor-audio>)
  add_dependencies(test_meeting_microphone_graph talvenor-audio)
  # As the host's own graph test: two CPUs' worth of the run, never beside it.
  set_tests_properties(test_meeting_microphone_graph PROPERTIES PROCESSORS 2 RESOURCE_LOCK private_pipewire_graph)
endif()
