# The text core runs its patterns on ICU, whose syntax they are written in.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
target_link_libraries(talvenor_core PUBLIC PkgConfig::ICU)
