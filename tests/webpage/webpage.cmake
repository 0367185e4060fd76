talvenor_add_test(test_web_voice_page SOURCES WebVoicePageTest.cpp LIBS talvenor_webpage LABELS integration
  TIMEOUT 300
  ENV "QTWEBENGINE_DISABLE_SANDBOX=1"
      # Chromium inside the web engine frees some objects with a sized delete of another size.
      "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:new_delete_type_mismatch=0"
      "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu --use-fake-device-for-media-stream --disable-background-networking --no-proxy-server --disable-component-update --disable-domain-reliability"
      "TALVENOR_SERVICE_URL=https://127.0.0.1:9"
      "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp")

# The call SDK's pin, at configure and build time, on a copy of the SDK.
add_test(NAME test_voice_sdk_pin
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/voice-sdk-pin.sh ${CMAKE_SOURCE_DIR} ${CMAKE_COMMAND} ${TALVENOR_VOICE_SDK_JS})
set_tests_properties(test_voice_sdk_pin PROPERTIES LABELS unit SKIP_RETURN_CODE 77)
