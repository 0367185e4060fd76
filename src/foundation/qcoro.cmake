# Asynchronous operations are coroutines returning QCoro::Task on the main thread.
find_package(QCoro6 REQUIRED COMPONENTS Core Network WebSockets)
# Tests link talvenor_core from another folder; make the imported targets visible there too.
foreach(qcoro_target QCoro6::Coro QCoro6::Core QCoro6::Network QCoro6::WebSockets)
  if(TARGET ${qcoro_target})
    get_target_property(qcoro_global ${qcoro_target} IMPORTED_GLOBAL)
    if(NOT qcoro_global)
      set_target_properties(${qcoro_target} PROPERTIES IMPORTED_GLOBAL TRUE)
    endif()
  endif()
endforeach()
target_link_libraries(talvenor_core PUBLIC QCoro6::Coro QCoro6::Core QCoro6::Network QCoro6::WebSockets)
