// What the test machine offers, as scripts/test exports it: the Engine's
// socket (ZELK_TEST_ENGINE_SOCKET) and the busybox test image
// (ZELK_TEST_IMAGE), each with the default of a plain developer machine.
#pragma once

#include <cstdlib>
#include <string>

namespace vantreel::testing::machine {

// The value of the environment variable `name`, or `fallback` when it is
// unset or empty.
inline std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

inline std::string engine_socket() { return env_or("ZELK_TEST_ENGINE_SOCKET", "/var/run/docker.sock"); }

inline std::string test_image() { return env_or("ZELK_TEST_IMAGE", "zelk-test/busybox:latest"); }

}  // namespace vantreel::testing::machine
