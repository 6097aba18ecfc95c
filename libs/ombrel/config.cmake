# Sources and tests of the plugin configuration file and reload.
target_sources(ombrel PRIVATE
  src/config_file.cpp
  src/config_reload.cpp
)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  add_executable(ombrel_config_tests
    tests/config_file_test.cpp
    tests/config_reload_test.cpp
  )
  target_link_libraries(ombrel_config_tests PRIVATE ombrel GTest::gtest_main)
  gtest_discover_tests(ombrel_config_tests)

  # A plugin with a typed configuration, and the tests that play its host.
  add_executable(ombrel_config_test_plugin tests/config_test_plugin.cpp)
  target_link_libraries(ombrel_config_test_plugin PRIVATE ombrel)
  add_executable(ombrel_config_process_tests tests/config_process_test.cpp)
  target_link_libraries(ombrel_config_process_tests PRIVATE ombrel_testing GTest::gtest_main)
  target_compile_definitions(ombrel_config_process_tests
    PRIVATE OMBREL_CONFIG_TEST_PLUGIN="$<TARGET_FILE:ombrel_config_test_plugin>")
  add_dependencies(ombrel_config_process_tests ombrel_config_test_plugin)
  gtest_discover_tests(ombrel_config_process_tests)
endif()
