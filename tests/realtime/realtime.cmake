# The multi-threaded soaks are plain programs (no Qt), so the ThreadSanitizer
# configuration can build them alone.
if(NOT TALVENOR_REALTIME_ONLY)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/soak ${CMAKE_BINARY_DIR}/tests/realtime/soak)
endif()
