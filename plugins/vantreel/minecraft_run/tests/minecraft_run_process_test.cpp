// minecraft.deployment.helper through the real program on the test Engine,
// as the calling plugin reaches it: preflight, the probe of every Java
// major, installers writing into their directory, the wait's timeout,
// cancel and lost caller, a broken attach connection, the journal's
// at-most-once rules, the claim check and the path checks of the recipe.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "run_fixture.hpp"
#include "vantreel_testing/engine_proxy.hpp"
#include "vantreel_testing/temp_dir.hpp"

namespace vantreel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Refusal texts are compared in full with the answers. This one says that no container was
// created, so the test expecting it also expects an empty journal phase.
constexpr std::string_view kBeforeCreate =
    "[MC_HELPER_FAILED] 无法核对目标目录、安装器或原 Minecraft helper 台账；未创建容器，请核对后重试";
// The counterpart once a container existed: the run failed, yet the helper was cleaned up, so it
// goes together with the journal phase "cleaned".
constexpr std::string_view kAfterCreate =
    "[MC_HELPER_FAILED] Minecraft helper 未完成；已清理原容器，请核对任务和目录后重试";
// The outcome could not be confirmed and the caller must not send the task again. It answers a
// used nonce, another helper's unfinished journal and a lost create reply.
constexpr std::string_view kUnknown =
    "[MC_HELPER_UNKNOWN] 未确认原 Minecraft helper 已停止并清理；请核对原任务，不要重发";
constexpr std::string_view kChanged = "[MC_IMAGE_CHANGED] 目标 Docker Engine 或准确标签的镜像 ID 已变化；请刷新后重新选择";
constexpr std::string_view kClaimRefused = "Minecraft helper 目录及镜像不对应原部署任务";
constexpr std::string_view kRequestInvalid = "Minecraft helper 请求格式无效";

const Value kProbe{{"kind", "probe"}};
const Value kForge{{"kind", "forge"}};

TEST_F(MinecraftRun, PreflightReportsTheImage) {
  auto call = provider_.open_bridge("minecraft.deployment.helper", "minecraftPreflight");
  const auto got = call.finish(30s);
  ASSERT_TRUE(got.close && got.close->ok());
  ASSERT_EQ(got.events.size(), 1u);
  // Comparing the dumps checks the whole answer at once: an additional member, a missing one or a
  // number of another JSON type fails the test.
  EXPECT_EQ(got.events[0].dump(), Value({{"engineId", engine_id_},
                                         {"expectedImageId", image_id_},
                                         {"javaMajors", {8, 11, 16, 17, 21, 25}},
                                         {"ready", true},
                                         {"reference", kProjectImage}})
                                      .dump());

  // The method takes no parameters, and even one unknown member is refused as a malformed request,
  // not ignored.
  auto with_params = provider_.open_bridge("minecraft.deployment.helper", "minecraftPreflight", Value{{"x", 1}});
  const auto refused = with_params.finish(30s);
  ASSERT_TRUE(refused.close);
  EXPECT_EQ(refused.close->code, "invalidArgument");
  EXPECT_EQ(refused.close->message, kRequestInvalid);
}

// Covers the same six majors that preflight reports. Each round stages its own request, because a
// nonce can be run once, and echoes of the task, nonce and major tie the answer to that request.
TEST_F(MinecraftRun, ProbeOfEveryJavaMajor) {
  for (unsigned major : {8u, 11u, 16u, 17u, 21u, 25u}) {
    SCOPED_TRACE(major);
    const Request request = stage_request(kProbe, major, 60);
    const Outcome out = run(request);
    ASSERT_FALSE(out.code) << *out.code << " " << out.message;
    ASSERT_TRUE(out.answer);
    EXPECT_EQ(out.answer->dump(), Value({{"cancelled", false},
                                        {"cleaned", true},
                                        {"engineId", engine_id_},
                                        {"exit", 0},
                                        {"expectedImageId", image_id_},
                                        {"javaMajor", major},
                                        {"nonce", request.nonce.str()},
                                        {"taskId", request.task.str()},
                                        {"timedOut", false}})
                                      .dump());
    EXPECT_EQ(journal_phase(request), "cleaned");
  }
  EXPECT_EQ(helper_containers(), "");
}

// The installers here are shell scripts that record how they were called. Reading their files back
// through instance() shows that /data inside the container is the instance directory.
TEST_F(MinecraftRun, InstallersWriteIntoTheirDirectory) {
  const Request forge = stage_request(kForge, 17);
  // printf puts a space after each argument and id ends the line, so the file reads
  // "--installServer /data 0" when the test runs as uid 0. The helper thus has to run under the
  // test's own user id.
  write_installer(forge, "printf '%s ' \"$@\" > /data/forge.txt; id -u >> /data/forge.txt\n");
  Outcome out = run(forge);
  ASSERT_FALSE(out.code) << *out.code << " " << out.message;
  EXPECT_EQ(out.answer->value("exit", -1), 0);
  EXPECT_EQ(read_file(instance() / "forge.txt"), "--installServer /data " + std::to_string(::geteuid()) + "\n");

  // The version and loader of the recipe have to reach the installer as the values of -mcversion
  // and -loader.
  const Request fabric =
      stage_request(Value{{"kind", "fabric"}, {"minecraftVersion", "1.20.1"}, {"loader", "0.15.11"}}, 21);
  // The script exits with 3 after writing its arguments; the answer carries 92 instead. Without an
  // id call the recorded text ends in printf's last space, with no newline.
  write_installer(fabric, "printf '%s ' \"$@\" > /data/fabric.txt; exit 3\n");
  out = run(fabric);
  ASSERT_FALSE(out.code) << *out.code << " " << out.message;
  // The installer failed: the check script's code for it.
  EXPECT_EQ(out.answer->value("exit", -1), 92);
  EXPECT_EQ(read_file(instance() / "fabric.txt"), "server -dir /data -mcversion 1.20.1 -loader 0.15.11 -downloadMinecraft ");
  EXPECT_EQ(helper_containers(), "");
}

// The script sleeps for 60 seconds against a timeout of one. A timeout is still a completed run
// with an answer, not an error code.
TEST_F(MinecraftRun, TimeoutStopsTheHelper) {
  const Request request = stage_request(kForge, 17, 1);
  write_installer(request, "sleep 60\n");
  const auto started = std::chrono::steady_clock::now();
  const Outcome out = run(request);
  ASSERT_FALSE(out.code) << *out.code << " " << out.message;
  // The fallback given to each value() call is the opposite of what is expected, so a member
  // missing from the answer fails the check instead of passing by default.
  EXPECT_EQ(out.answer->value("timedOut", false), true);
  EXPECT_EQ(out.answer->value("cancelled", true), false);
  EXPECT_EQ(out.answer->value("cleaned", false), true);
  EXPECT_NE(out.answer->value("exit", 0), 0);
  // One second of waiting, then a stop with its 5 s grace.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(journal_phase(request), "cleaned");
  EXPECT_EQ(helper_containers(), "");
}

// Only a true cancel gives an answer. An event with cancel set to false and a data packet both end
// the wait as a lost caller, since watch_streams accepts nothing else from the caller while the
// helper runs.
TEST_F(MinecraftRun, CallerCancelsOrGoesAstray) {
  struct Case {
    const char* name;
    Value event;  // null: a data packet
    bool cancelled;
  };
  const Case cases[] = {
      {"cancel", Value{{"cancel", true}, {"why", "user"}}, true},
      {"cancel false", Value{{"cancel", false}}, false},
      {"data", Value(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a 600 second timeout and a 60 second sleep, the packet is what ends the wait.
    const Request request = stage_request(kForge, 17, 600);
    write_installer(request, "sleep 60\n");
    auto call = open_run(request);
    // The packet must find the helper running; sent earlier, it could meet another stage of the
    // run and test something else.
    ASSERT_TRUE(wait_phase(request, "started"));
    if (c.event.is_null()) {
      ASSERT_TRUE(call.send_data("x"));
    } else {
      ASSERT_TRUE(call.send_event(c.event));
    }
    const Outcome out = finish(call);
    if (c.cancelled) {
      ASSERT_FALSE(out.code) << *out.code << " " << out.message;
      EXPECT_EQ(out.answer->value("cancelled", false), true);
      EXPECT_EQ(out.answer->value("timedOut", true), false);
    } else {
      // The helper is stopped and removed all the same, but the caller is
      // not told that it finished.
      EXPECT_FALSE(out.answer);
      EXPECT_EQ(out.code, "helperFailed");
      EXPECT_EQ(out.message, kAfterCreate);
    }
    // Holds for all three cases: whatever the caller sent, the container is gone and the journal
    // closed before the answer is checked.
    EXPECT_EQ(journal_phase(request), "cleaned");
    EXPECT_EQ(helper_containers(), "");
  }
}

TEST_F(MinecraftRun, LeftoverJournalRefusesNewRunsAndNoncesAreUsedOnce) {
  // A finished run's nonce is never run again.
  const Request done = stage_request(kProbe);
  ASSERT_FALSE(run(done).code);
  // The same request is sent again unchanged. Although the first run was cleaned up, its nonce
  // stays used and the answer is the unknown outcome rather than the old result.
  Outcome again = run(done);
  EXPECT_EQ(again.code, "helperUnknown");
  EXPECT_EQ(again.message, kUnknown);

  // An unfinished journal of another helper blocks every new one.
  const core::Uuid other = core::Uuid::v4();
  // A journal written by hand as if a run had stopped in the middle of its create: the phase is
  // "creating" and no container id is known. Its task and nonce belong to no request of this test.
  const Value journal{{"node", provider_.node().str()},
                      {"taskId", core::Uuid::v4().str()},
                      {"nonce", other.str()},
                      {"accountId", nullptr},
                      {"minecraft", true},
                      {"engineId", engine_id_},
                      {"image", image_id_},
                      {"container", nullptr},
                      {"startedAt", nullptr},
                      {"phase", "creating"},
                      {"stopAttempted", false}};
  // Journals are found by nonce, one file for each, so the name must match the nonce inside.
  machine::write_private(provider_.state() / "minecraft-docker-helpers" / (other.str() + ".json"), journal.dump());
  const Request blocked = stage_request(kProbe);
  const Outcome out = run(blocked);
  EXPECT_EQ(out.code, "helperUnknown");
  EXPECT_EQ(out.message, kUnknown);
  // The refused run must leave no journal of its own; otherwise it would in turn block later runs.
  EXPECT_EQ(journal_phase(blocked), "");
  EXPECT_EQ(helper_containers(), "");
}

// Here the stored claim is altered while the request stays as staged, so each case is a mismatch
// between the two and not a malformed request.
TEST_F(MinecraftRun, ClaimMustMatchTheRequest) {
  struct Case {
    const char* name;
    std::function<void(Value&)> change;
  };
  const Case cases[] = {
      {"timeout as 120.0", [](Value& v) { v["timeoutSeconds"] = 120.0; }},
      {"another directory", [](Value& v) { v["directory"] = "/srv/other"; }},
      {"one member more", [](Value& v) { v["note"] = "x"; }},
      {"one member less", [](Value& v) { v.erase("engineId"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request asks for 120 seconds, so the first case differs from it only in how the number
    // is written: 120.0 is not accepted for 120.
    const Request request = stage_request(kProbe, 17, 120);
    Value stored = request.params;
    c.change(stored);
    write_claim(request, stored);
    const Outcome out = run(request);
    EXPECT_EQ(out.code, "helperFailed");
    EXPECT_EQ(out.message, kClaimRefused);
    EXPECT_EQ(journal_phase(request), "");
  }
  // The claim file staged for this request is intact, but the request now names another claim,
  // which must be refused in the same way.
  Request unclaimed = stage_request(kProbe);
  unclaimed.claim = "mc-helper-other";
  EXPECT_EQ(run(unclaimed).message, kClaimRefused);
}

// The claim is rewritten after each change in the first three cases, so that it agrees with the
// request and the refusal comes from the changed value itself.
TEST_F(MinecraftRun, RequestRefusals) {
  Request request = stage_request(kProbe);
  // 64 hexadecimal digits make a well-formed id, so the answer is a changed image and not an
  // invalid argument.
  request.params["expectedImageId"] = "sha256:" + std::string(64, 'f');
  write_claim(request);
  Outcome out = run(request);
  EXPECT_EQ(out.code, "imageChanged");
  EXPECT_EQ(out.message, kChanged);

  // The image id is right this time; a different Engine alone is enough for the changed-image
  // answer.
  Request other_engine = stage_request(kProbe);
  other_engine.params["engineId"] = "another-engine";
  write_claim(other_engine);
  out = run(other_engine);
  EXPECT_EQ(out.code, "imageChanged");
  EXPECT_EQ(journal_phase(other_engine), "");

  Request malformed = stage_request(kProbe);
  // 18 lies between the supported majors 17 and 21, so a mere range check would let it through.
  malformed.params["javaMajor"] = 18;
  write_claim(malformed);
  out = run(malformed);
  EXPECT_EQ(out.code, "invalidArgument");
  EXPECT_EQ(out.message, kRequestInvalid);

  // The recovery key beside a request is a malformed request.
  Request mixed = stage_request(kProbe);
  // The claim is left without this member, yet the answer is invalidArgument and not the claim
  // refusal: the form of a request is judged before its claim.
  mixed.params["recoverPublication"] = Value{{"taskId", mixed.task.str()}, {"nonce", mixed.nonce.str()}};
  out = run(mixed);
  EXPECT_EQ(out.code, "invalidArgument");
}

// Every directory here is refused before a container is made. The claim is rewritten to name the
// same directory, so the claim check passes and the path check has to do the refusing.
TEST_F(MinecraftRun, PathChecks) {
  fs::create_directories(provider_.top() / "real");
  fs::create_symlink(provider_.top() / "real", provider_.top() / "link");
  // Resolved to its real path, so that the last case is refused for holding the socket and not
  // because a symbolic link lies on the way.
  const std::string socket_dir = fs::canonical(machine::engine_socket()).parent_path().string();
  struct Case {
    const char* name;
    std::string directory;
  };
  const Case cases[] = {
      {"a symbolic link", (provider_.top() / "link").string()},
      {"below a symbolic link", (provider_.top() / "link" / "sub").string()},
      {"the node state directory", provider_.state().string()},
      {"inside the node state directory", (provider_.state() / "minecraft-deployment-data").string()},
      {"the Docker socket's directory", socket_dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = stage_request(kForge);
    request.params["directory"] = c.directory;
    write_claim(request);
    write_installer(request, "exit 0\n");
    const Outcome out = run(request);
    EXPECT_EQ(out.code, "helperFailed");
    EXPECT_EQ(out.message, kBeforeCreate);
    EXPECT_EQ(journal_phase(request), "");
  }
  EXPECT_EQ(helper_containers(), "");
}

// The Engine socket reached through a proxy that can cut the attach
// connection of a running helper or lose the reply of its create.
class MinecraftRunThroughProxy : public MinecraftRun {
 protected:
  MinecraftRunThroughProxy() : MinecraftRun("mc-proxy") {}
  void SetUp() override {
    proxy_ = std::make_unique<EngineProxy>(machine::engine_socket(), provider_.top() / "engine.sock");
    machine::write_private(provider_.config_file(),
                           Value{{"socketPath", proxy_->path().string()}}.dump());
    MinecraftRun::SetUp();
  }
  void TearDown() override {
    MinecraftRun::TearDown();
    // Released after the base class has torn down, because destroying the proxy shuts every
    // connection it still carries.
    proxy_.reset();
  }
  std::unique_ptr<EngineProxy> proxy_;
};

TEST_F(MinecraftRunThroughProxy, BrokenAttachIsAnsweredAsFailed) {
  const Request request = stage_request(kForge, 17, 600);
  write_installer(request, "sleep 60\n");
  auto call = open_run(request);
  // By this phase the helper runs and its attach connection exists; cutting earlier could find
  // nothing to cut.
  ASSERT_TRUE(wait_phase(request, "started"));
  // Exactly one link may have been an attach; the count also proves that the fault really took
  // place.
  EXPECT_EQ(proxy_->cut_attach_connections(), 1);
  const Outcome out = finish(call);
  EXPECT_FALSE(out.answer);
  EXPECT_EQ(out.code, "helperFailed");
  EXPECT_EQ(out.message, kAfterCreate);
  EXPECT_EQ(journal_phase(request), "cleaned");
  EXPECT_EQ(helper_containers(), "");
}

TEST_F(MinecraftRunThroughProxy, LostCreateReplyIsUnknown) {
  const Request request = stage_request(kProbe);
  // Switched on after staging, so it acts on the create of the run that follows.
  proxy_->lose_create_replies();
  const Outcome out = run(request);
  EXPECT_FALSE(out.answer);
  EXPECT_EQ(out.code, "helperUnknown");
  EXPECT_EQ(out.message, kUnknown);
  // The container the create made was found by its label and removed; the
  // nonce stays used.
  EXPECT_EQ(journal_phase(request), "cleaned");
  EXPECT_EQ(helper_containers(), "");
  EXPECT_EQ(run(request).code, "helperUnknown");
}

}  // namespace
}  // namespace vantreel::testing
