# Every parser of outside input has a libFuzzer target in targets/ and a seed corpus in
# corpus/<name>/. The `fuzz` preset (clang) builds the fuzzers, which scripts/fuzz runs;
# the normal build links each target to a replay main and runs it once over its corpus
# as a test, so an input that once failed keeps being checked.
# A new parser of outside input gets its own row here, a target and a corpus.
set(talvenor_fuzz_targets
  socket_frames SocketFramesFuzz
  model_manifest ModelManifestFuzz
  installed_marker InstalledMarkerFuzz
  settings_file SettingsFileFuzz
  stored_shortcuts StoredShortcutsFuzz)

set(fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
list(LENGTH talvenor_fuzz_targets fuzz_count)
math(EXPR fuzz_last "${fuzz_count} - 1")
foreach(i RANGE 0 ${fuzz_last} 2)
  math(EXPR j "${i} + 1")
  list(GET talvenor_fuzz_targets ${i} fuzz_name)
  list(GET talvenor_fuzz_targets ${j} fuzz_source)
  if(TALVENOR_FUZZ)
    add_executable(fuzz_${fuzz_name} ${fuzz_dir}/targets/${fuzz_source}.cpp)
    target_link_libraries(fuzz_${fuzz_name} PRIVATE talvenor_fuzz_core)
    target_include_directories(fuzz_${fuzz_name} PRIVATE ${fuzz_dir})
    target_link_options(fuzz_${fuzz_name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(fuzz_replay_${fuzz_name} ${fuzz_dir}/targets/${fuzz_source}.cpp ${fuzz_dir}/ReplayMain.cpp)
    target_link_libraries(fuzz_replay_${fuzz_name} PRIVATE talvenor_core)
    target_include_directories(fuzz_replay_${fuzz_name} PRIVATE ${fuzz_dir})
    add_test(NAME fuzz_replay_${fuzz_name} COMMAND fuzz_replay_${fuzz_name} ${fuzz_dir}/corpus/${fuzz_name})
    set_tests_properties(fuzz_replay_${fuzz_name} PROPERTIES LABELS unit
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LSAN_OPTIONS=suppressions=${fuzz_dir}/../lsan.supp")
  endif()
endforeach()
