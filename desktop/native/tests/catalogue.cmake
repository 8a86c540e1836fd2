# The catalogue and download tests serve over loopback with cpp-httplib.
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
foreach(test_target catalogue_test catalogue_commands_test http_client_test download_job_test
    download_soak_test)
  if(TARGET ${test_target})
    target_link_libraries(${test_target} PRIVATE PkgConfig::HTTPLIB)
  endif()
endforeach()
