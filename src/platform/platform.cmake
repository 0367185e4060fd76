find_package(Qt6 REQUIRED COMPONENTS DBus)
target_link_libraries(talvenor_core PUBLIC Qt6::DBus)
