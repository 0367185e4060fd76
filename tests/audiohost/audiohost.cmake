if(TARGET talvenor-audio)
  talvenor_add_test(test_audio_host SOURCES AudioHostTest.cpp LABELS integration WRAPPER with-pipewire.sh TIMEOUT 120
    ENV TALVENOR_AUDIO_HOST=$<TARGET_FILE:talvenor-audio>)
  add_dependencies(test_audio_host talvenor-audio)
endif()
if(TEST test_audio_host)
  # Real-time audio on a private graph drops blocks when the machine is oversubscribed: the
  # graph tests take two CPUs' worth of the parallel run and never run beside each other.
  set_tests_properties(test_audio_host PROPERTIES PROCESSORS 2 RESOURCE_LOCK private_pipewire_graph)
endif()
