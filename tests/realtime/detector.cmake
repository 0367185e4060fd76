# The allocation and lock detector. A test that links talvenor_realtime_detector has
# malloc, calloc, realloc, free, aligned_alloc, posix_memalign and pthread_mutex_lock
# wrapped at link time and operator new/delete replaced; see RealtimeDetector.h.
if(NOT TARGET talvenor_realtime_detector)
  add_library(talvenor_realtime_detector OBJECT ${CMAKE_CURRENT_LIST_DIR}/RealtimeDetector.cpp)
  target_include_directories(talvenor_realtime_detector PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  set_target_properties(talvenor_realtime_detector PROPERTIES AUTOMOC OFF)
  target_link_options(talvenor_realtime_detector INTERFACE
    "LINKER:--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=free"
    "LINKER:--wrap=aligned_alloc,--wrap=posix_memalign,--wrap=pthread_mutex_lock")
endif()
