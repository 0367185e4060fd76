# The meeting recording's AAC encoder sits in its own library, so that only the program and
# the tests that encode link FFmpeg.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET GLOBAL libavcodec libavformat libavutil)
add_library(talvenor_ffmpeg STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../ffmpeg/FfmpegAudioFileWriter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ffmpeg/FfmpegAudioFileWriter.h)
target_link_libraries(talvenor_ffmpeg PUBLIC talvenor_core PRIVATE PkgConfig::FFMPEG)
