# The sound server's client library (PulseAudio, or PipeWire's pulse server).
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
target_link_libraries(talvenor_core PUBLIC PkgConfig::PULSE)
