# The voice page and its worklets, compiled into the program.
qt_add_resources(talvenor_core voicepage
  PREFIX /voicepage
  BASE ${CMAKE_CURRENT_LIST_DIR}/voicepage
  FILES
    ${CMAKE_CURRENT_LIST_DIR}/voicepage/voice-page.html
    ${CMAKE_CURRENT_LIST_DIR}/voicepage/voice-page.js
    ${CMAKE_CURRENT_LIST_DIR}/voicepage/tv-feed.js
    ${CMAKE_CURRENT_LIST_DIR}/voicepage/tv-tap.js
    ${CMAKE_CURRENT_LIST_DIR}/voicepage/presence.js)
