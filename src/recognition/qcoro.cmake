# Asynchronous operations of this module (engine start, manifest fetch) are coroutines.
find_package(QCoro6 REQUIRED COMPONENTS Core Network)
target_link_libraries(talvenor_core PUBLIC QCoro6::Core QCoro6::Network)
