# The tests that run the stand-in tools need them built first.
foreach(test_target process_test diskutil_test flash_targets_test standins_test dispatcher_test)
  if(TARGET ${test_target} AND TARGET pelmor_standins)
    add_dependencies(${test_target} pelmor_standins)
  endif()
endforeach()
