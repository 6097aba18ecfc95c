// What the pull benchmarks share: shell commands against the test Engine and
// a tag of its own in the local registry for the layered test image.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "vantreel_testing/env.hpp"

namespace pull_bench {

inline const std::string kSocket = vantreel::testing::machine::engine_socket();
inline const std::string kRegistry = vantreel::testing::machine::env_or("ZELK_TEST_REGISTRY", "127.0.0.1:5000");

// The command's standard output without its trailing line feeds.
inline std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline int docker(const std::string& args) {
  return std::system(("docker -H unix://" + kSocket + " " + args + " >/dev/null 2>&1").c_str());
}

// Puts the layered image's manifest under `tag` in the registry; the manifest
// passes through a scratch file named after `scratch` and the tag.
inline bool registry_tag(const std::string& tag, const std::string& scratch) {
  const std::string base = "http://" + kRegistry + "/v2/zelk-test/layered/manifests/";
  const std::string file = "/tmp/" + scratch + "-manifest-" + tag;
  const std::string type = capture(
      "curl -sf -H 'Accept: application/vnd.docker.distribution.manifest.v2+json' "
      "-H 'Accept: application/vnd.oci.image.manifest.v1+json' -o " + file + " -w '%{content_type}' " + base +
      "latest");
  if (type.empty()) return false;
  const std::string put = capture("curl -sf -o /dev/null -w '%{http_code}' -X PUT -H 'Content-Type: " + type +
                                  "' --data-binary @" + file + " " + base + tag);
  std::filesystem::remove(file);
  return put == "201";
}

}  // namespace pull_bench
