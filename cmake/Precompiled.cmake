# Precompiled headers: the outside headers every file includes (the standard library, Qt,
# QCoro) are parsed once per build instead of once per file. The program's library has its
# own; the test support library has one more with Qt Test, which every test binary reuses.
# A precompiled header is only used by files compiled with the same flags (sanitizers,
# language level, the Qt module macros); a file that differs quietly parses the headers.
option(TALVENOR_PCH "Precompile the common outside headers" ON)

# ccache caches files that use a precompiled header only with these settings.
if(TALVENOR_PCH AND CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
                                  ${CCACHE_PROGRAM})
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
endif()

# talvenor_precompile(<target> <header>): give <target> its own precompiled <header>.
function(talvenor_precompile target header)
  if(TALVENOR_PCH)
    target_precompile_headers(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${CMAKE_SOURCE_DIR}/cmake/${header}>")
  endif()
endfunction()

# talvenor_reuse_precompiled(<target> <from>): <target> uses the precompiled header of <from>.
function(talvenor_reuse_precompiled target from)
  if(TALVENOR_PCH)
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()
