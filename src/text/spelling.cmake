# The desktop's spell checker and language guess (hunspell, CLD2) sit in their own library,
# so that only the program and the tests that spell-check link them.
pkg_check_modules(HUNSPELL REQUIRED IMPORTED_TARGET GLOBAL hunspell)
find_library(CLD2_LIBRARY NAMES cld2 REQUIRED)
find_path(CLD2_INCLUDE_DIR NAMES cld2/public/compact_lang_det.h REQUIRED)
add_library(talvenor_spelling STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../spelling/HunspellSpellService.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../spelling/HunspellSpellService.h)
target_include_directories(talvenor_spelling PRIVATE ${CLD2_INCLUDE_DIR})
target_link_libraries(talvenor_spelling PUBLIC talvenor_core PRIVATE PkgConfig::HUNSPELL ${CLD2_LIBRARY})
