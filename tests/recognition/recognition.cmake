set(RECOGNITION_LSAN "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp")
talvenor_add_test(test_sherpa_library SOURCES SherpaLibraryTest.cpp ENV ${RECOGNITION_LSAN})
talvenor_add_test(test_local_engine SOURCES LocalStreamingEngineTest.cpp ScriptedRecognizer.cpp ScriptedRecognizer.h)
talvenor_add_test(test_local_engine_library SOURCES LocalEngineLibraryTest.cpp ENV ${RECOGNITION_LSAN})
