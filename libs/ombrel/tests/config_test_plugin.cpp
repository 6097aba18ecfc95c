// A plugin with a typed configuration, for tests that play its host. Its
// record is {socketPath} with the usual check (absolute path). The action
// "config.get" answers the snapshot's current value. The environment chooses
// the rest:
//   OMBREL_CONFIG_RELOAD  ""        no reload callback (reload never offered)
//                         "accept"  a callback that accepts every value
//                         "refuse"  a callback that refuses a socketPath
//                                   ending in ".refused"
//                         "hang"    a callback that answers after a minute
//   OMBREL_CONFIG_BLOCK   while the file of that name exists, reading the
//                         configuration text waits (after start-up)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "config_test_record.hpp"
#include "ombrel/plugin.hpp"

namespace {

using namespace ombrel;
using ombrel::testing::TestSettings;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::atomic<bool> g_started{false};

ReloadCallback reload_callback(const std::string& mode) {
  using Fn = std::function<void(ConfigValue, ConfigValue, ConfigVerdictDone)>;
  if (mode == "accept") {
    return std::make_shared<const Fn>([](ConfigValue, ConfigValue, ConfigVerdictDone done) { done({}); });
  }
  if (mode == "refuse") {
    return std::make_shared<const Fn>([](ConfigValue, ConfigValue fresh, ConfigVerdictDone done) {
      if (testing::as_settings(fresh).socket_path.ends_with(".refused")) {
        done(std::unexpected(std::string("拒绝的理由")));
      } else {
        done({});
      }
    });
  }
  if (mode == "hang") {
    return std::make_shared<const Fn>([](ConfigValue, ConfigValue, ConfigVerdictDone done) {
      std::thread([done = std::move(done)]() mutable {
        std::this_thread::sleep_for(std::chrono::minutes(1));
        done({});
      }).detach();
    });
  }
  return nullptr;
}

}  // namespace

int main() {
  ombrel::Runtime runtime(2);
  const auto result = runtime.block_on([]() -> Async<Status> {
    ConfigSnapshot<TestSettings> snapshot(testing::test_defaults());
    PluginBuilder b;
    b.actions.push_back(ActionDescriptor{"config.get", Value{{"type", "object"}}, Value{{"type", "object"}}});
    b.call_handler = std::make_shared<const std::function<Async<CallOutcome>(CallContext)>>(
        [snapshot](CallContext) -> Async<CallOutcome> {
          co_return Value{{"socketPath", read_config_snapshot(snapshot)->socket_path}};
        });
    b = plugin_builder_set_config<TestSettings>(std::move(b), testing::test_defaults(), snapshot,
                                                testing::validate_test_settings);
    b.config->reload_callback = reload_callback(env("OMBREL_CONFIG_RELOAD"));
    const std::string block = env("OMBREL_CONFIG_BLOCK");
    if (!block.empty()) {
      auto read = b.config->record.read;
      b.config->record.read = [read, block](std::string_view text) {
        while (g_started.load() && ::access(block.c_str(), F_OK) == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return read(text);
      };
    }
    b = plugin_builder_set_start_hook(std::move(b), []() -> Async<Status> {
      g_started.store(true);
      co_return Status{};
    });
    co_return co_await serve_plugin("ombrel-config-test", "1.0.0", std::move(b));
  });
  return ombrel::report_exit(result);
}
