# The meeting recording's AAC encoder sits in its own library, so that only the program and
# the tests that encode link FFmpeg.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET GLOBAL libavcodec libavformat libavutil)
add_library(talvenor_ffmpeg STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../ffmpeg/FfmpegAudioFileWriter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ffmpeg/FfmpegAudioFileWriter.h)
target_link_libraries(talvenor_ffmpeg PUBLIC talvenor_core PRIVATE PkgConfig::FFMPEG)

# What the program itself uses: the same encoder as a module beside it, opened with the
# first recording (AudioFileWriter::installModule), so that FFmpeg is not mapped at start.
# It needs nothing of the program: only Qt's strings and FFmpeg.
add_library(talvenor_meetingfile_module MODULE
  ${CMAKE_CURRENT_LIST_DIR}/../ffmpeg/FfmpegAudioFileWriterModule.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ffmpeg/FfmpegAudioFileWriter.cpp)
set_target_properties(talvenor_meetingfile_module PROPERTIES
  OUTPUT_NAME talvenor-meetingfile PREFIX "" AUTOMOC OFF
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/src")
target_include_directories(talvenor_meetingfile_module PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(talvenor_meetingfile_module PRIVATE Qt6::Core PkgConfig::FFMPEG)
target_compile_definitions(talvenor_meetingfile_module PRIVATE TALVENOR_MEETINGFILE_MODULE=1)
target_link_options(talvenor_meetingfile_module PRIVATE -Wl,--no-undefined)
