# A file from outside the repository that the build takes in only when its SHA-512 is the
# pinned one: checked when the project is configured and again, before every use, when it
# is built, so a file changed after configuring is refused too.
#
#   talvenor_pinned_copy(<target> <file> <sha512-hex> <copy>)
#     fails the configure when <file> does not match, and adds <target>, which checks <file>
#     again and makes <copy>, the only path the build may use.
#
# As a script (the build step): cmake -DFILE=<file> -DSHA512=<hex> -DCOPY=<copy> -P PinnedFile.cmake

function(talvenor_check_pinned file expected)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file} is missing")
  endif()
  file(SHA512 "${file}" actual)
  string(TOLOWER "${expected}" expected)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${file} does not match its pinned SHA-512; refusing to use it "
                        "(expected ${expected}, found ${actual}). Delete it and run scripts/setup.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  # An earlier copy goes first: a refused file leaves nothing the build could still embed.
  file(REMOVE "${COPY}")
  talvenor_check_pinned("${FILE}" "${SHA512}")
  # Copied under a new name and renamed into place, so a build stopped halfway leaves no copy.
  get_filename_component(dir "${COPY}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(COPY_FILE "${FILE}" "${COPY}.part")
  talvenor_check_pinned("${COPY}.part" "${SHA512}")
  file(RENAME "${COPY}.part" "${COPY}")
  return()
endif()

function(talvenor_pinned_copy target file sha512 copy)
  talvenor_check_pinned("${file}" "${sha512}")
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
  add_custom_command(OUTPUT "${copy}"
    COMMAND "${CMAKE_COMMAND}" "-DFILE=${file}" "-DSHA512=${sha512}" "-DCOPY=${copy}" -P "${script}"
    DEPENDS "${file}" "${script}"
    COMMENT "Checking ${file} against its pinned SHA-512"
    VERBATIM)
  add_custom_target(${target} DEPENDS "${copy}")
endfunction()
