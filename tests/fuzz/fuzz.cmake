# Every parser of outside input has a libFuzzer target in targets/ and a seed corpus in
# corpus/<name>/. The `fuzz` preset (clang) builds the fuzzers, which scripts/fuzz runs;
# the normal build links each target to a replay main and runs it once over its corpus
# as a test, so an input that once failed keeps being checked. The replay links every target
# into one program (each under its own entry name), so the normal build links once.
# A new parser of outside input gets its own row here, a target and a corpus.
set(talvenor_fuzz_targets
  socket_frames SocketFramesFuzz
  model_manifest ModelManifestFuzz
  installed_marker InstalledMarkerFuzz
  settings_file SettingsFileFuzz
  stored_shortcuts StoredShortcutsFuzz
  account_records AccountRecordsFuzz
  voice_replies VoiceRepliesFuzz
  voice_page_messages VoicePageMessagesFuzz
  phone_audio PhoneAudioFuzz
  people_replies PeopleRepliesFuzz)

set(fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
list(LENGTH talvenor_fuzz_targets fuzz_count)
math(EXPR fuzz_last "${fuzz_count} - 1")
set(fuzz_replay_sources ${fuzz_dir}/ReplayMain.cpp)
set(fuzz_replay_entries "")
foreach(i RANGE 0 ${fuzz_last} 2)
  math(EXPR j "${i} + 1")
  list(GET talvenor_fuzz_targets ${i} fuzz_name)
  list(GET talvenor_fuzz_targets ${j} fuzz_source)
  set(fuzz_file ${fuzz_dir}/targets/${fuzz_source}.cpp)
  if(TALVENOR_FUZZ)
    add_executable(fuzz_${fuzz_name} ${fuzz_file})
    target_link_libraries(fuzz_${fuzz_name} PRIVATE talvenor_fuzz_core)
    target_include_directories(fuzz_${fuzz_name} PRIVATE ${fuzz_dir})
    target_link_options(fuzz_${fuzz_name} PRIVATE -fsanitize=fuzzer)
  else()
    list(APPEND fuzz_replay_sources ${fuzz_file})
    set_source_files_properties(${fuzz_file} PROPERTIES
      COMPILE_DEFINITIONS "LLVMFuzzerTestOneInput=fuzz_entry_${fuzz_name}")
    string(APPEND fuzz_replay_entries "FUZZ_ENTRY(${fuzz_name})\n")
    add_test(NAME fuzz_replay_${fuzz_name} COMMAND fuzz_replay ${fuzz_name} ${fuzz_dir}/corpus/${fuzz_name})
    set_tests_properties(fuzz_replay_${fuzz_name} PROPERTIES LABELS unit
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LSAN_OPTIONS=suppressions=${fuzz_dir}/../lsan.supp")
  endif()
endforeach()
if(NOT TALVENOR_FUZZ)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/fuzz/FuzzEntries.inc CONTENT "${fuzz_replay_entries}")
  add_executable(fuzz_replay ${fuzz_replay_sources})
  target_link_libraries(fuzz_replay PRIVATE talvenor_core)
  target_include_directories(fuzz_replay PRIVATE ${fuzz_dir} ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
endif()
