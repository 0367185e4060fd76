# The sanitized test binaries are large (a few hundred MB each): LLVM's linker, when
# installed, links them in about a third of the default linker's CPU time.
option(TALVENOR_LLD "Link with lld when it is installed" ON)
if(TALVENOR_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld TALVENOR_HAS_LLD)
  if(TALVENOR_HAS_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
# About a fifth smaller binaries for about 3 s more CPU time per test binary: worth it
# where many builds share a disk, not in a one-off CI build, which it makes minutes slower.
option(TALVENOR_COMPRESS_DEBUG "Compress the debug information of the Debug binaries" OFF)
if(TALVENOR_COMPRESS_DEBUG AND CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()
