# Sources and tests of host-polled streams and bridge streams.
target_sources(ombrel PRIVATE
  src/stream_registry.cpp
  src/bridge_registry.cpp
)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  add_executable(ombrel_stream_tests
    tests/stream_test.cpp
    tests/bridge_test.cpp
    tests/bridge_caller_test.cpp
  )
  target_link_libraries(ombrel_stream_tests PRIVATE ombrel ombrel_testing GTest::gtest_main)
  target_compile_definitions(ombrel_stream_tests PRIVATE OMBREL_TEST_PLUGIN="$<TARGET_FILE:ombrel_test_plugin>")
  add_dependencies(ombrel_stream_tests ombrel_test_plugin)
  gtest_discover_tests(ombrel_stream_tests)
endif()

if(ZELK_BENCHMARKS)
  # Stream and bridge throughput through the real test plugin.
  add_executable(ombrel_streams_bench tests/streams_bench.cpp)
  target_link_libraries(ombrel_streams_bench PRIVATE ombrel_testing benchmark::benchmark)
  target_compile_definitions(ombrel_streams_bench PRIVATE OMBREL_TEST_PLUGIN="$<TARGET_FILE:ombrel_test_plugin>")
  add_dependencies(ombrel_streams_bench ombrel_test_plugin)
endif()
