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
endif()
