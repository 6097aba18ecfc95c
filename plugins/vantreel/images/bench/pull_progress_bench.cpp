// Pull progress through a slow registry: how many progress reports per
// second the host receives while image.pull runs, and how early the first
// one comes, beside the progress lines the Engine itself sends for the same
// pull (read straight from POST /images/create, which is what a report can
// at most follow: one per line, at most one per 300 ms).
//
// The registry is reached through a throttled TCP proxy (each connection at
// the given rate), and every pull is of a fresh tag of the layered fixture
// image, removed afterwards. Several provider programs can be compared in
// one run (for example an older build beside this one).
//
// Usage: vantreel_images_pull_progress_bench [rounds] [KiB/s] [other vantreel binary...]
//        (defaults: 3 rounds, 3072 KiB/s)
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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ombrel_testing/host.hpp"
#include "registry.hpp"
#include "vantreel_testing/env.hpp"
#include "vantreel_testing/throttled_proxy.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ombrel::testing::Value;

using vantreel::testing::machine::env_or;

using pull_bench::capture;
using pull_bench::docker;
using pull_bench::kRegistry;
using pull_bench::kSocket;

bool registry_tag(const std::string& tag) { return pull_bench::registry_tag(tag, "pull-progress-bench"); }

// What one pull showed the party that watched it.
struct Watched {
  bool ok = false;
  double seconds = 0;
  double first = -1;          // seconds to the first report or line
  std::size_t seen = 0;       // reports (or lines)
  std::size_t before_end = 0;  // of them, more than a second before the end
  double rate() const { return seconds > 0 ? static_cast<double>(seen) / seconds : 0; }
};

// The Engine's own lines for a pull of `reference`.
Watched engine_pull(const std::string& repository, const std::string& tag) {
  Watched w;
  const auto started = Clock::now();
  const std::string command = "curl -sN --unix-socket " + kSocket +
                              " -X POST 'http://localhost/images/create?fromImage=" + repository + "&tag=" + tag + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return w;
  std::vector<double> at;
  char line[65536];
  bool final = false;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    at.push_back(std::chrono::duration<double>(Clock::now() - started).count());
    final = final || std::string_view(line).find("Status: Downloaded newer image") != std::string_view::npos;
  }
  w.ok = ::pclose(pipe) == 0 && final;
  w.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  w.seen = at.size();
  if (!at.empty()) w.first = at.front();
  for (double t : at) w.before_end += t < w.seconds - 1 ? 1 : 0;
  return w;
}

class Provider {
 public:
  Provider(const std::string& binary, const fs::path& top) {
    const fs::path state = top / "state";
    fs::create_directories(state);
    ::chmod(state.c_str(), 0700);
    std::ofstream(state / "node-identity.json") << R"({"nodeId":"6f2e8b3c-4d5e-4f60-9a1b-2c3d4e5f6a7b"})";
    ::chmod((state / "node-identity.json").c_str(), 0600);
    std::ofstream(top / "vantreel.json") << "{\"socketPath\":\"" << kSocket << "\"}";
    ombrel::testing::ProcessOptions options;
    options.program = binary;
    options.env = {{"ZELK_NODE_STATE_DIRECTORY", state.string()},
                   {"ZELK_PLUGIN_CONFIG_PATH", (top / "vantreel.json").string()}};
    options.unset = {"ZELK_AGENT_BOOT_ID"};
    p_.emplace(options);
    p_->send(ombrel::testing::hello());
    ready_ = p_->read_json().value("type", "") == "ready";
  }
  ~Provider() {
    if (!p_) return;
    p_->send(ombrel::testing::shutdown());
    p_->wait_exit();
  }
  bool ready() const { return ready_; }

  Watched pull(std::uint64_t sequence, const std::string& reference) {
    Watched w;
    Value input = Value::object();
    input["reference"] = reference;
    const auto started = Clock::now();
    p_->send(ombrel::testing::call(sequence, "image.pull", input, "progress-bench-" + std::to_string(sequence)));
    std::vector<double> at;
    while (true) {
      const Value frame = p_->read_json(std::chrono::minutes(5));
      if (!frame.is_object()) break;
      if (frame.value("type", "") == "taskProgress") {
        at.push_back(std::chrono::duration<double>(Clock::now() - started).count());
        continue;
      }
      if (frame.value("sequence", std::uint64_t{0}) != sequence) continue;
      w.ok = frame.value("type", "") == "result";
      if (!w.ok) std::fprintf(stderr, "image.pull failed: %s\n", frame.dump().c_str());
      break;
    }
    w.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    w.seen = at.size();
    if (!at.empty()) w.first = at.front();
    for (double t : at) w.before_end += t < w.seconds - 1 ? 1 : 0;
    return w;
  }

 private:
  std::optional<ombrel::testing::PluginProcess> p_;
  bool ready_ = false;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Side {
  std::string name;
  std::vector<double> seconds, rate, first, before_end, seen;
  void add(const Watched& w) {
    seconds.push_back(w.seconds);
    rate.push_back(w.rate());
    first.push_back(w.first);
    before_end.push_back(static_cast<double>(w.before_end));
    seen.push_back(static_cast<double>(w.seen));
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::size_t kib = argc > 2 ? static_cast<std::size_t>(std::max(64, std::atoi(argv[2]))) : 3072;
  std::vector<std::string> binaries = {VANTREEL_BINARY};
  for (int i = 3; i < argc; ++i) binaries.emplace_back(argv[i]);

  const auto colon = kRegistry.rfind(':');
  vantreel::testing::ThrottledProxy slow(kRegistry.substr(0, colon),
                                         static_cast<std::uint16_t>(std::atoi(kRegistry.c_str() + colon + 1)),
                                         kib * 1024);
  const std::string repository = slow.address() + "/zelk-test/layered";
  std::printf("registry %s through %s at %zu KiB/s per connection, %d rounds\n", kRegistry.c_str(),
              slow.address().c_str(), kib, rounds);

  char tmpl[] = "/tmp/pull-progress-bench-XXXXXX";
  const fs::path top = ::mkdtemp(tmpl);
  std::vector<std::unique_ptr<Provider>> providers;
  std::vector<Side> sides(binaries.size() + 1);
  sides[0].name = "Engine's own lines";
  for (std::size_t i = 0; i < binaries.size(); ++i) {
    providers.push_back(std::make_unique<Provider>(binaries[i], top / std::to_string(i)));
    if (!providers.back()->ready()) {
      std::fprintf(stderr, "%s did not start\n", binaries[i].c_str());
      return 1;
    }
    sides[i + 1].name = "image.pull reports, binary " + std::to_string(i + 1);
    std::printf("binary %zu: %s%s\n", i + 1, binaries[i].c_str(), i == 0 ? " (this build)" : "");
  }
  const std::string base = "progress-" + std::to_string(::getpid());
  std::uint64_t sequence = 0;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t s = 0; s < sides.size(); ++s) {
      const std::string tag = base + "-" + std::to_string(round) + "-" + std::to_string(s);
      if (!registry_tag(tag)) {
        std::fprintf(stderr, "no zelk-test/layered:latest in the registry %s\n", kRegistry.c_str());
        return 1;
      }
      const std::string reference = repository + ":" + tag;
      docker("image rm " + reference);
      const Watched w = s == 0 ? engine_pull(repository, tag) : providers[s - 1]->pull(++sequence, reference);
      docker("image rm " + reference);
      if (!w.ok) {
        std::fprintf(stderr, "pull failed (%s)\n", sides[s].name.c_str());
        return 1;
      }
      sides[s].add(w);
      std::printf("round %d, %s: %.2f s, %zu seen (%zu more than 1 s before the end), first after %.3f s\n",
                  round + 1, sides[s].name.c_str(), w.seconds, w.seen, w.before_end, w.first);
    }
  }
  providers.clear();
  fs::remove_all(top);
  std::printf("\n%-32s %8s %8s %10s %12s %10s\n", "median of the rounds", "pull s", "seen", "per s", "before end",
              "first s");
  for (const Side& side : sides) {
    std::printf("%-32s %8.2f %8.0f %10.2f %12.0f %10.3f\n", side.name.c_str(), median(side.seconds),
                median(side.seen), median(side.rate), median(side.before_end), median(side.first));
  }
  return 0;
}
