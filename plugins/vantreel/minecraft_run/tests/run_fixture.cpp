/*
 * Runs Minecraft helper requests against a launched provider for tests: each request is staged as
 * files under the provider's state, sent over the bridge, and observed through its answer event,
 * its close and its journal on disk. SetUp learns the image and engine ids that stage_request
 * copies into each request, so it has to succeed first. After that a test stages a request, opens
 * it with open_run and collects it with finish, or uses wait_phase to act while the run is under
 * way.
 */
#include "run_fixture.hpp"

#include <thread>

namespace vantreel::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ombrel::testing::BridgeCall;
namespace from_provider = ombrel::testing::from_provider;

std::string image_id_of(std::string_view reference) {
  // Docker's error text is discarded, so a reference it cannot inspect gives an empty id, which
  // SetUp turns into a failure.
  std::string id = machine::capture(machine::docker() + "image inspect --format '{{.Id}}' " + std::string(reference) +
                                    " 2>/dev/null");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

void MinecraftRun::SetUp() {
  ASSERT_TRUE(provider_.launch());
  image_id_ = image_id_of(kProjectImage);
  ASSERT_FALSE(image_id_.empty()) << "the Minecraft project fixture image is missing";
  auto preflight = provider_.open_bridge("minecraft.deployment.helper", "minecraftPreflight");
  const auto got = preflight.finish(30s);
  ASSERT_EQ(got.events.size(), 1u);
  engine_id_ = got.events[0].value("engineId", "");
  ASSERT_FALSE(engine_id_.empty()) << got.events[0].dump();
  fs::create_directories(instance());
}

// Googletest calls this even after a fatal failure in SetUp, hence the checks for empty ids and
// for a provider that is not running.
void MinecraftRun::TearDown() {
  const std::string ids = helper_containers();
  if (!ids.empty()) machine::capture(machine::docker() + "rm -f " + ids + " >/dev/null 2>&1");
  if (provider_.running()) {
    EXPECT_EQ(provider_.shut_down(), 0) << provider_.process().stderr_text();
  }
}

std::string MinecraftRun::helper_containers() const {
  std::string ids =
      machine::capture(machine::docker() + "ps -aq --filter label=io.zelk.minecraft.node=" + provider_.node().str());
  // The ids go unquoted into one shell command, where a newline would end it: "a1\nb2\n" becomes
  // "a1 b2".
  for (char& c : ids) {
    if (c == '\n') c = ' ';
  }
  while (!ids.empty() && ids.back() == ' ') ids.pop_back();
  return ids;
}

Request MinecraftRun::stage_request(Value stage, unsigned major, std::uint64_t timeout) {
  Request r;
  // Has to be read before `stage` is moved into the params below; a stage without a kind gives
  // "mc-helper-x".
  r.claim = "mc-helper-" + stage.value("kind", std::string("x"));
  r.params = Value{{"taskId", r.task.str()},
                   {"nonce", r.nonce.str()},
                   {"engineId", engine_id_},
                   {"expectedImageId", image_id_},
                   {"directory", instance().string()},
                   {"javaMajor", major},
                   {"stage", std::move(stage)},
                   {"timeoutSeconds", timeout}};
  write_claim(r);
  return r;
}

void MinecraftRun::write_claim(const Request& request, const std::optional<Value>& stored) {
  const fs::path dir = provider_.state() / "minecraft-deployment-data" / "staging" / request.task.str();
  fs::create_directories(dir);
  // Passing `stored` makes the claim file differ from the params open_run sends.
  machine::write_private(dir / request.claim, stored.value_or(request.params).dump());
}

void MinecraftRun::write_installer(const Request& request, std::string_view script) {
  const fs::path dir = provider_.state() / "minecraft-deployment-data" / "staging" / request.task.str();
  fs::create_directories(dir);
  machine::write_private(dir / "installer.jar", script);
}

BridgeCall MinecraftRun::open_run(const Request& request) {
  Value params = request.params;
  // Added to a copy, so the claim file never carries this key unless `stored` does.
  params["claim"] = request.claim;
  return provider_.open_bridge("minecraft.deployment.helper", "minecraftRun", params);
}

MinecraftRun::Outcome MinecraftRun::finish(BridgeCall& call, std::chrono::seconds timeout) {
  const auto got = call.finish(timeout);
  Outcome out;
  if (!got.events.empty()) out.answer = got.events.back();
  EXPECT_LE(got.events.size(), 1u);
  if (!got.close) {
    out.code = "no close";
    return out;
  }
  out.code = got.close->code;
  out.message = got.close->message;
  return out;
}

std::string MinecraftRun::journal_phase(const Request& request) const {
  const fs::path path = provider_.state() / "minecraft-docker-helpers" / (request.nonce.str() + ".json");
  std::error_code ec;
  if (!fs::exists(path, ec)) return "";
  const std::string text = machine::capture("cat " + path.string());
  // Parsing does not throw; text that is not a complete JSON object reads as no phase, and
  // wait_phase simply polls again.
  const Value journal = Value::parse(text, nullptr, false);
  if (!journal.is_object()) return "";
  return journal.value("phase", "");
}

bool MinecraftRun::wait_phase(const Request& request, std::string_view phase, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (journal_phase(request) == phase) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace vantreel::testing
