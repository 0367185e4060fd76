if(TARGET talvenor-audio)
  talvenor_add_test(test_audio_host SOURCES AudioHostTest.cpp LABELS integration WRAPPER with-pipewire.sh TIMEOUT 120
    ENV TALVENOR_AUDIO_HOST=$<TARGET_FILE:talvenor-audio>)
  add_dependencies(test_audio_host talvenor-audio)
endif()
