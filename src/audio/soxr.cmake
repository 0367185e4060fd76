# Sample-rate conversion of captured audio to the dictation format.
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
target_link_libraries(talvenor_core PUBLIC PkgConfig::SOXR)
