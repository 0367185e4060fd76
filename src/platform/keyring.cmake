# Secrets go to the desktop's Secret Service through QtKeychain (never a plain file).
find_package(Qt6Keychain REQUIRED)
# Tests link talvenor_core from another folder: make the imported library visible there.
set_target_properties(qt6keychain PROPERTIES IMPORTED_GLOBAL TRUE)
target_link_libraries(talvenor_core PUBLIC qt6keychain)
