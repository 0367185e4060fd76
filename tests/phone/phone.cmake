talvenor_add_test(test_voice_registration SOURCES VoiceRegistrationTest.cpp)
talvenor_add_test(test_ringer SOURCES RingerTest.cpp)
add_dependencies(test_ringer talvenor_ringtones)
talvenor_add_test(test_ringer_pulse SOURCES RingerPulseTest.cpp LABELS integration WRAPPER with-pulse.sh TIMEOUT 120
  ENV "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan-gstreamer.supp")
add_dependencies(test_ringer_pulse talvenor_ringtones)
talvenor_add_test(test_presence SOURCES PresenceTest.cpp)
if(TARGET test_app_state)
  add_dependencies(test_app_state talvenor_ringtones) # reads the chosen ringtone against the shipped ones
endif()
talvenor_add_test(test_contact_ranking SOURCES ContactRankingTest.cpp)
talvenor_add_test(test_voice_client SOURCES VoiceClientTest.cpp)
