// image.pull through the provider beside `docker pull` of the same
// multi-layer image from the local registry (the image is removed before
// every run). Prints the wall time of each, their ratio, and how many
// progress frames per second the host receives during the provider's pull.
//
// Usage: vantreel_images_pull_bench [rounds]   (default 5)
// Needs the Engine (ZELK_TEST_ENGINE_SOCKET) and the registry
// (ZELK_TEST_REGISTRY) with the fixture image zelk-test/layered:latest.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ombrel_testing/host.hpp"
#include "registry.hpp"
#include "vantreel_testing/env.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ombrel::testing::Value;

using vantreel::testing::machine::env_or;

using pull_bench::capture;
using pull_bench::docker;
using pull_bench::kRegistry;
using pull_bench::kSocket;

// Binds this benchmark's scratch name, so the manifest for tag "bench-4711" passes through
// /tmp/pull-bench-manifest-bench-4711.
bool registry_tag(const std::string& tag) { return pull_bench::registry_tag(tag, "pull-bench"); }

struct ProviderRun {
  double seconds = 0;
  std::size_t frames = 0;
  bool ok = false;
};

// The clock starts before the call is sent and stops once its answer is read, so the time covers
// the whole exchange with the provider. The loop leaves `ok` false unless the answering frame has
// type "result"; a frame that is not an object ends the wait as a failure too.
ProviderRun provider_pull(ombrel::testing::PluginProcess& p, std::uint64_t sequence, const std::string& reference) {
  ProviderRun run;
  Value input = Value::object();
  input["reference"] = reference;
  const std::string task = "pull-bench-" + std::to_string(sequence);
  const auto started = Clock::now();
  p.send(ombrel::testing::call(sequence, "image.pull", input, task));
  while (true) {
    const Value frame = p.read_json(std::chrono::minutes(5));
    if (!frame.is_object()) break;
    // Progress is counted before the sequence is looked at, so the sequence test below applies
    // only to the other frames. One call is in flight at a time, which is what ties the count to
    // this pull.
    if (frame.value("type", "") == "taskProgress") {
      ++run.frames;
      continue;
    }
    // A frame without a sequence reads as 0. main numbers its calls from 1, so such a frame is
    // skipped and never taken for the answer.
    if (frame.value("sequence", std::uint64_t{0}) != sequence) continue;
    run.ok = frame.value("type", "") == "result";
    if (!run.ok) std::fprintf(stderr, "image.pull failed: %s\n", frame.dump().c_str());
    break;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return run;
}

// Returns -1 when the command fails; a steady clock never gives a negative duration, so main can
// tell the two apart by sign.
double docker_pull(const std::string& reference) {
  const auto started = Clock::now();
  if (docker("pull -q " + reference) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - started).count();
}

// Sorts its own copy, leaving the caller's rounds in order. An even count gives the upper of the
// two middle values: 1, 2, 3, 4 yields index 2, which is 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so at least one round runs and the
  // medians have a value.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/pull-bench-XXXXXX";
  const fs::path top = ::mkdtemp(tmpl);
  const fs::path state = top / "state";
  fs::create_directory(state);
  ::chmod(state.c_str(), 0700);
  {
    // The temporary stream closes at the end of the statement, so the content is on file before
    // the mode changes and before the provider starts.
    std::ofstream(state / "node-identity.json") << R"({"nodeId":"5e1d7a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b"})";
    ::chmod((state / "node-identity.json").c_str(), 0600);
    std::ofstream(top / "vantreel.json") << "{\"socketPath\":\"" << kSocket << "\"}";
  }
  ombrel::testing::ProcessOptions options;
  options.program = VANTREEL_BINARY;
  options.env = {{"ZELK_NODE_STATE_DIRECTORY", state.string()},
                 {"ZELK_PLUGIN_CONFIG_PATH", (top / "vantreel.json").string()}};
  options.unset = {"ZELK_AGENT_BOOT_ID"};
  ombrel::testing::PluginProcess p(options);
  p.send(ombrel::testing::hello());
  const Value ready = p.read_json();
  if (ready.value("type", "") != "ready") {
    std::fprintf(stderr, "the provider did not start: %s\n%s\n", ready.dump().c_str(), p.stderr_text().c_str());
    return 1;
  }

  // The process id keeps benchmarks running side by side on one machine from sharing a tag and
  // removing each other's image.
  const std::string tag = "bench-" + std::to_string(::getpid());
  if (!registry_tag(tag)) {
    std::fprintf(stderr, "no zelk-test/layered:latest in the registry %s (run scripts/engine start)\n",
                 kRegistry.c_str());
    return 1;
  }
  const std::string reference = kRegistry + "/zelk-test/layered:" + tag;
  std::vector<double> provider_times, docker_times, frame_rates;
  std::size_t frames_total = 0;
  for (int i = 0; i < rounds; ++i) {
    // The result is ignored because in the first round there is normally nothing to remove. The
    // same removal between the two pulls keeps docker from finding the image the provider just
    // fetched.
    docker("image rm " + reference);
    const ProviderRun run = provider_pull(p, static_cast<std::uint64_t>(i + 1), reference);
    if (!run.ok) return 1;
    docker("image rm " + reference);
    const double d = docker_pull(reference);
    // Comes before the check of `d`, so the tag is removed from the Engine even when docker's pull
    // is reported as failed.
    docker("image rm " + reference);
    if (d < 0) {
      std::fprintf(stderr, "docker pull failed\n");
      return 1;
    }
    provider_times.push_back(run.seconds);
    docker_times.push_back(d);
    frame_rates.push_back(static_cast<double>(run.frames) / run.seconds);
    frames_total += run.frames;
    std::printf("round %d: provider %.3f s (%zu progress frames), docker pull %.3f s\n", i + 1, run.seconds,
                run.frames, d);
  }
  // The provider must have exited before its state directory and configuration under `top` are
  // deleted.
  p.send(ombrel::testing::shutdown());
  p.wait_exit();
  fs::remove_all(top);

  const double mp = median(provider_times);
  const double md = median(docker_times);
  // The ratio is taken between the two medians, not per round: 3.0 s against 2.0 s prints 1.50,
  // and above 1 means the provider was slower.
  std::printf("median: image.pull %.3f s, docker pull %.3f s, ratio %.2f\n", mp, md, md > 0 ? mp / md : 0.0);
  std::printf("progress frames: %zu in %d pulls, median %.1f frames/s\n", frames_total, rounds, median(frame_rates));
  return 0;
}
