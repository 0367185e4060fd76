talvenor_add_test(test_voice_page_scripts SOURCES VoicePageScriptsTest.cpp)

# The page's audio worklets under Node.js.
add_test(NAME test_voice_worklets COMMAND node --test ${CMAKE_CURRENT_LIST_DIR}/worklets.test.mjs)
set_tests_properties(test_voice_worklets PROPERTIES LABELS unit
  ENVIRONMENT "VOICEPAGE_DIR=${CMAKE_SOURCE_DIR}/src/phone/voicepage")

# The page's script under Node.js with a fake call SDK.
add_test(NAME test_voice_page_script COMMAND node --test ${CMAKE_CURRENT_LIST_DIR}/voice-page.test.mjs)
set_tests_properties(test_voice_page_script PROPERTIES LABELS unit
  ENVIRONMENT "VOICEPAGE_DIR=${CMAKE_SOURCE_DIR}/src/phone/voicepage")
