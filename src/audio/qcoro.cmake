# Coroutines for the asynchronous operations that callers await on the main thread.
find_package(QCoro6 REQUIRED COMPONENTS Core)
target_link_libraries(talvenor_core PUBLIC QCoro6::Core)
