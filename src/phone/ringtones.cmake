# The program's own ringtones, synthesised and encoded at build time into
# share/talvenor/ringtones beside the program (where Ringtones::app looks).
add_executable(make_ringtones ${CMAKE_SOURCE_DIR}/tools/ringtones/make_ringtones.cpp)
target_link_libraries(make_ringtones PRIVATE talvenor_ffmpeg)
set(talvenor_ringtones_dir ${CMAKE_BINARY_DIR}/share/talvenor/ringtones)
add_custom_command(
  OUTPUT ${talvenor_ringtones_dir}/Aurora.m4a ${talvenor_ringtones_dir}/Marimba.m4a
  COMMAND make_ringtones ${talvenor_ringtones_dir}
  DEPENDS make_ringtones
  COMMENT "Making the ringtones")
add_custom_target(talvenor_ringtones ALL
  DEPENDS ${talvenor_ringtones_dir}/Aurora.m4a ${talvenor_ringtones_dir}/Marimba.m4a)
