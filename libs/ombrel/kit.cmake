# Sources and tests of the frames, run loop, tasks, streams and bridges.
target_sources(ombrel PRIVATE
  src/async.cpp
  src/error.cpp
  src/frames.cpp
  src/transport.cpp
  src/tasks.cpp
  src/layers.cpp
  src/declaration.cpp
  src/run_loop.cpp
)

# The host side of the frame protocol, for process-level tests.
add_library(ombrel_testing STATIC testing/host.cpp testing/bridge_caller.cpp)
target_include_directories(ombrel_testing PUBLIC testing)
target_link_libraries(ombrel_testing PUBLIC ombrel)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  add_subdirectory(tests)
endif()
if(ZELK_BENCHMARKS)
  add_subdirectory(bench)
endif()
