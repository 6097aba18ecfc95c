// The component-wise comparison of the bound and the configured socket path.
#include <gtest/gtest.h>

#include "vantreel/state/engine_binding.hpp"

namespace vantreel {
namespace {

// The comparison is by text alone: a repeated slash, an inner "." and a trailing slash make no
// difference, but ".." is not resolved and /run is not taken for /var/run. A leading "." counts,
// so "./docker.sock" differs from "docker.sock" while "a/./b" equals "a/b".
TEST(SocketPath, ComparedComponentByComponent) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/var/run/docker.sock", "/var/run/docker.sock", true},
      {"/var/run//docker.sock", "/var/run/docker.sock", true},
      {"/var/run/./docker.sock", "/var/run/docker.sock", true},
      {"/var/run/docker.sock/", "/var/run/docker.sock", true},
      {"/var/run/../run/docker.sock", "/var/run/docker.sock", false},
      {"/run/docker.sock", "/var/run/docker.sock", false},
      {"var/run/docker.sock", "/var/run/docker.sock", false},
      {"./docker.sock", "docker.sock", false},
      {"a/./b", "a/b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_socket_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace vantreel
