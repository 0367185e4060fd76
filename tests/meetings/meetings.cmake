talvenor_add_test(test_stream_aligner SOURCES StreamAlignerTest.cpp)
talvenor_add_test(test_meeting_recorder SOURCES MeetingRecorderTest.cpp)
talvenor_add_test(test_meeting_file SOURCES MeetingFileTest.cpp LIBS talvenor_ffmpeg PkgConfig::FFMPEG)
# Its recordings go through the encoder module, found where the program finds it.
target_compile_definitions(test_meeting_file PRIVATE TALVENOR_PROGRAM_DIR="$<TARGET_FILE_DIR:talvenor_meetingfile_module>")
add_dependencies(test_meeting_file talvenor_meetingfile_module)
talvenor_add_test(test_system_audio_capture SOURCES SystemAudioCaptureTest.cpp)
talvenor_add_test(test_meeting_app_audio SOURCES MeetingAppAudioTest.cpp)
talvenor_add_test(test_meeting_audio_pulse SOURCES MeetingAudioPulseTest.cpp LABELS integration WRAPPER with-pulse.sh TIMEOUT 180
  LIBS talvenor_ffmpeg PkgConfig::FFMPEG)
# Records until it is killed, for the recording test's SIGKILL.
add_executable(meeting_recording_child ${TEST_DIR}/MeetingRecordingChild.cpp)
target_link_libraries(meeting_recording_child PRIVATE talvenor_core talvenor_ffmpeg)
target_compile_definitions(test_meeting_audio_pulse PRIVATE
  MEETING_RECORDING_CHILD="$<TARGET_FILE:meeting_recording_child>")
add_dependencies(test_meeting_audio_pulse meeting_recording_child)
talvenor_add_test(test_meeting_detection SOURCES MeetingDetectionTest.cpp)
add_executable(call_app_stand_in ${TEST_DIR}/CallAppStandIn.cpp)
pkg_check_modules(CALL_APP_STAND_IN REQUIRED IMPORTED_TARGET libpulse-simple xcb)
target_link_libraries(call_app_stand_in PRIVATE PkgConfig::CALL_APP_STAND_IN)
talvenor_add_test(test_meeting_detection_desktop SOURCES MeetingDetectionDesktopTest.cpp LABELS integration
  WRAPPER with-xvfb-pulse.sh TIMEOUT 240)
target_compile_definitions(test_meeting_detection_desktop PRIVATE CALL_APP_STAND_IN="$<TARGET_FILE:call_app_stand_in>")
target_link_libraries(test_meeting_detection_desktop PRIVATE PkgConfig::CALL_APP_STAND_IN)
add_dependencies(test_meeting_detection_desktop call_app_stand_in)
