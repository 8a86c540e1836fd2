# The shell's tests serve a small page of their own, embedded the same way as the program's page,
# so that they do not depend on the real page being built.
set(PELMOR_SHELL_TEST_ASSETS ${CMAKE_BINARY_DIR}/generated/shell_test_assets.cpp)
pelmor_asset_table(${PELMOR_SHELL_TEST_ASSETS} ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/shell/page
  shell_test_asset_table)
foreach(test_target shell_assets_test shell_window_test)
  if(TARGET ${test_target})
    target_sources(${test_target} PRIVATE ${PELMOR_SHELL_TEST_ASSETS})
  endif()
endforeach()
