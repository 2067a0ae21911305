# Local check scripts as Windows runs them (under Wine): the agent core's
# other tests stay on the host build.
if(WIN32 AND ORVIK_BUILD_TESTS)
  add_executable(orv_localcheck_tests ${CMAKE_SOURCE_DIR}/internal/orvagent/local/win32/localcheck_test.cpp)
  target_link_libraries(orv_localcheck_tests PRIVATE orv_agent orv_sys_fake orv_gtest)
  orv_static_exe(orv_localcheck_tests)
  target_link_options(orv_localcheck_tests PRIVATE -mconsole)
  add_test(NAME orv_localcheck COMMAND orv_localcheck_tests)
  set_tests_properties(orv_localcheck PROPERTIES TIMEOUT 300)
endif()
