talvenor_add_test(test_app_language SOURCES AppStateLanguageTest.cpp ../recognition/ScriptedRecognizer.cpp ../recognition/ScriptedRecognizer.h LABELS integration)
