add_executable(talvenor_text_target ${TEST_DIR}/TextTarget.cpp)
target_link_libraries(talvenor_text_target PRIVATE Qt6::Widgets)
talvenor_add_test(test_linux_text_delivery SOURCES LinuxTextDeliveryTest.cpp SyntheticKeysTest.cpp LABELS integration
                  WRAPPER with-desktop.sh TIMEOUT 800 LIBS talvenor_spelling)
target_compile_definitions(test_linux_text_delivery PRIVATE TEXT_TARGET="$<TARGET_FILE:talvenor_text_target>")
add_dependencies(test_linux_text_delivery talvenor_text_target)
