// The publishMod stage through the real provider and Engine: a Minecraft
// instance saved, started and stopped by the provider, its loader folder
// owned by another account, and a mod file staged for a task that holds
// the instance's lease.
//
// The provider must not hold CAP_DAC_OVERRIDE, or its write-denial probe
// of the loader folder can never pass. The tests run as root, so the
// capability is dropped from this process's bounding set before the
// provider is launched: the provider (root without it) cannot write into
// the folder owned by 4321:4322, while this process keeps its own effective
// set for the fixture work.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "run_fixture.hpp"
#include "sorvane/leases.hpp"
#include "vantreel_testing/engine_proxy.hpp"

namespace vantreel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two different numbers, so that a mix-up of user and group shows in the ownership checks.
constexpr uid_t kFolderUid = 4321;
constexpr gid_t kFolderGid = 4322;
constexpr std::string_view kModName = "example-mod.jar";

// The content depends on the size alone, so a call can be repeated and a truncated or shifted copy
// is noticed. Byte 0 is 0; byte 1 is 2654435761 >> 13 = 324027, whose low eight bits are 187.
std::string jar_of(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  return bytes;
}

// Both results are dereferenced unchecked, so dir must exist and resolve before the call.
std::string scope_text(const fs::path& dir) {
  return *sorvane::serialize_scope(*sorvane::resolve_maintenance_scope(dir.string()));
}

// Prepares a stopped instance with a foreign-owned mods folder and writes the records that a
// publication is checked against. SetUp must have run before anything is staged, since the records
// contain the saved revision and the scopes of existing directories.
class PublishMod : public MinecraftRun {
 protected:
  explicit PublishMod(std::string name = "mc-publish") : MinecraftRun(std::move(name)) {}

  void SetUp() override {
    // A drop from the bounding set cannot be undone, so it also holds for later tests in this
    // process. Repeating it in the next SetUp is harmless.
    ASSERT_EQ(::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0), 0);
    MinecraftRun::SetUp();
    // A failed assertion in the base SetUp only returns from that function, so without this check
    // the setup would go on with an unfinished fixture.
    if (HasFatalFailure()) return;
    fs::create_directories(folder());
    ASSERT_EQ(::chown(folder().c_str(), kFolderUid, kFolderGid), 0);
    save_start_stop();
  }


 public:
  // Public from here on, because lambdas in the tests use these members through a PublishMod
  // reference, and protected access from a derived test class does not extend to that.
  fs::path folder() const { return instance() / "mods"; }
  fs::path data() const { return provider_.state() / "minecraft-deployment-data"; }
  fs::path staging(const Request& r) const { return data() / "staging" / r.task.str(); }
  std::string record(const Request& r) const { return machine::capture("cat " + (staging(r) / "publication.json").string()); }
  // The exact text of the record, with its keys in alphabetical order. The identity is inserted as
  // raw JSON: the default is a bare null, and a caller passing a string has to bring its own
  // quotes.
  std::string record_of(const Request& r, std::string_view status, std::string identity = "null") const {
    return R"({"identity":)" + identity + R"(,"nonce":")" + r.nonce.str() + R"(","status":")" + std::string(status) +
           R"(","taskId":")" + r.task.str() + R"("})";
  }

  // The instance as a Minecraft deployment leaves it: saved with the project
  // image and the directory at /data, run once and stopped.
  void save_start_stop() {
    const Value config = {{"mode", "docker"},
                          {"image", std::string(kProjectImage)},
                          {"args", args_},
                          {"workingDir", "/data"},
                          {"mounts", {{{"source", instance().string()}, {"target", "/data"}}}}};
    const Value saved = provider_.call_value("instance.save", Value{{"createId", instance_id_.str()},
                                                                     {"name", "mc"},
                                                                     {"config", config},
                                                                     {"expectedEngineId", engine_id_},
                                                                     {"expectedImageId", image_id_}});
    ASSERT_EQ(saved.value("type", ""), "result") << saved.dump();
    // The save answers with a number, while the install record carries the revision as a string.
    revision_ = std::to_string(saved["output"]["revision"].get<std::uint64_t>());
    const Value started =
        provider_.call_value("instance.start", Value{{"instanceId", instance_id_.str()}}, core::Uuid::v4().str());
    ASSERT_EQ(started.value("type", ""), "result") << started.dump();
    // The stop names the run it is meant for, so the id is taken from the start's answer.
    const std::string run = started["output"]["run"].value("runId", "");
    const Value stopped = provider_.call_value("instance.stop", Value{{"instanceId", instance_id_.str()}, {"runId", run}},
                                               core::Uuid::v4().str());
    ASSERT_EQ(stopped.value("type", ""), "result") << stopped.dump();
  }

  // The agent's files of one publication: the request in its claim, the
  // JAR, the install and deployment records, and the task's lease.
  Request stage_publication(const std::string& jar, std::string sha = "") {
    // Java 21 here and javaMajor 21 in the deployment record below belong together, as do the
    // core, version and build that appear in both records.
    Request r = stage_request(Value{{"kind", "publishMod"}}, 21, 120);
    r.claim = "mc-helper-publish";
    // Written again because the request now goes by another claim name than the one it was staged
    // with.
    write_claim(r);
    const fs::path jar_path = staging(r) / "mod.jar";
    write_file(jar_path, jar, 0444);
    // An empty sha means the jar's real digest; a test passes its own text to plant a digest that
    // must be refused.
    if (sha.empty()) sha = core::sha256_hex(jar);
    // Built after the jar is in place, because the candidate's identity is read from the file on
    // disk. Replacing the file later, even with equal bytes, leaves this identity pointing at the
    // old one.
    const Value install = {
        {"taskId", r.task.str()},
        {"alreadyInstalled", false},
        {"writer",
         {{"nonce", r.nonce.str()},
          {"review", false},
          {"size", jar.size()},
          {"candidate",
           {{"taskId", r.task.str()},
            {"name", kModName},
            {"sha256", sha},
            {"identity", *sorvane::stat_maintenance_object(jar_path)}}}}},
        {"target",
         {{"mode", "docker"},
          {"directory", instance().string()},
          {"core", "fabric"},
          {"instanceId", instance_id_.str()},
          {"deploymentTaskId", "deploy-1"},
          {"minecraftVersion", "1.20.1"},
          {"build", "0.15.11"},
          {"revision", revision_}}},
        {"root", Value::parse(scope_text(instance()))},
        {"folder", Value::parse(scope_text(folder()))}};
    const Value deployment = {
        {"taskId", "deploy-1"},
        {"status", "deployed"},
        {"eula", "accepted"},
        {"directory", instance().string()},
        {"minecraftVersion", "1.20.1"},
        {"core", "fabric"},
        {"build", "0.15.11"},
        {"javaMajor", 21},
        {"runtime", {{"kind", "image"}, {"engineId", engine_id_}, {"expectedImageId", image_id_}}},
        {"template", {{"input", {{"config", {{"args", args_}}}}}}}};
    fs::create_directories(data() / "mods");
    fs::create_directories(data() / "deployments");
    machine::write_private(data() / "mods" / ("task-" + r.task.str() + ".json"), install.dump());
    // The deployment is filed under the SHA-256 of the instance directory's path, not under its
    // task id.
    machine::write_private(data() / "deployments" / (core::sha256_hex(instance().string()) + ".json"),
                           deployment.dump());
    lease(r, true);
    return r;
  }

  // Writes the whole lease table anew: one entry for this task when held, an empty object when
  // not. Leases of earlier tasks vanish either way.
  void lease(const Request& r, bool held) {
    Value leases = Value::object();
    if (held) {
      leases[r.task.str()] = {{"task", r.task.str()},
                              {"instance", instance_id_.str()},
                              {"scope", Value::parse(scope_text(instance()))}};
    }
    fs::create_directories(provider_.state() / "sorvane");
    write_file(provider_.state() / "sorvane" / "leases.json.new", leases.dump(), 0644);
    // The rename swaps the file in one step, so a provider reading at that moment sees the old
    // table or the new one, never half of one.
    fs::rename(provider_.state() / "sorvane" / "leases.json.new", provider_.state() / "sorvane" / "leases.json");
  }

  // Removing the path first makes this a new file even where a read-only one stood. The mode is
  // set by chmod afterwards, which the umask does not affect.
  static void write_file(const fs::path& path, std::string_view bytes, mode_t mode) {
    fs::remove(path);
    machine::write_private(path, bytes);
    ::chmod(path.c_str(), mode);
  }

  std::string instance_container() const {
    // The -a is needed because the instance is normally stopped, and a plain ps lists running
    // containers only.
    std::string id = machine::capture(machine::docker() + "ps -aq --no-trunc --filter label=io.zelk.instance=" +
                                      instance_id_.str());
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }

  core::Uuid instance_id_ = core::Uuid::v4();
  // Keeps the container up until it receives TERM, then exits with 0. The shell runs its trap once
  // the current sleep has ended, so a stop takes about a second.
  Value args_ = Value::array({"sh", "-c", "trap 'exit 0' TERM; while true; do sleep 1; done"});
  std::string revision_;
};

TEST_F(PublishMod, PublishesTheWholeFileAsTheFolderOwner) {
  const std::string jar = jar_of(300'000);
  const Request r = stage_publication(jar);
  auto call = open_run(r);
  const Outcome out = finish(call, 90s);
  ASSERT_TRUE(out.answer) << out.code.value_or("") << " " << out.message;
  EXPECT_EQ((*out.answer)["exit"], 0) << out.answer->dump();
  EXPECT_EQ((*out.answer)["cleaned"], true);
  // The published name, owner and group are all checked on the final file: it must belong to the
  // folder's owner, although the provider and this test run as root.
  const fs::path published = folder() / std::string(kModName);
  EXPECT_EQ(machine::capture("cat " + published.string()), jar);
  struct stat st{};
  ASSERT_EQ(::stat(published.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kFolderUid);
  EXPECT_EQ(st.st_gid, kFolderGid);
  // The recorded identity must be that of the file now in the folder, which ties the record to
  // this very object and not just to its name.
  EXPECT_EQ(record(r), record_of(r, "published", "\"" + *sorvane::stat_maintenance_object(published) + "\""));
  EXPECT_EQ(journal_phase(r), "cleaned");
  EXPECT_EQ(helper_containers(), "");
}

// A name already taken is a regular outcome: the writer ran and the answer carries exit 73 with
// the record "rejected". The old content must survive untouched.
TEST_F(PublishMod, AnExistingNameIsRejectedAndLeftAlone) {
  write_file(folder() / std::string(kModName), "old mod", 0644);
  const Request r = stage_publication(jar_of(4096));
  auto call = open_run(r);
  const Outcome out = finish(call, 90s);
  ASSERT_TRUE(out.answer) << out.code.value_or("") << " " << out.message;
  EXPECT_EQ((*out.answer)["exit"], 73);
  EXPECT_EQ(machine::capture("cat " + (folder() / std::string(kModName)).string()), "old mod");
  EXPECT_EQ(record(r), record_of(r, "rejected"));
}

// Refused while preparing: nothing is created and nothing recorded.
TEST_F(PublishMod, RefusedBeforeAnyContainer) {
  // Each case breaks one condition and keeps the other intact, so the message shows which check
  // refused it.
  struct Case {
    std::string what;
    bool writable_folder;
    bool upper_case_digest;
    std::string message;
  };
  const Case cases[] = {
      {"a folder the provider could write", true, false, "受管发布前核对失败：未确认 Worker 对该目录的写入权限被拒绝"},
      {"an upper-case digest", false, true, "受管发布前核对失败：无效的发布摘要"},
  };
  for (const Case& c : cases) {
    // Owned by 0:0, the folder can be written by the root provider even without the dropped
    // capability, so its write is not denied. The second case puts the foreign owner back.
    ASSERT_EQ(::chown(folder().c_str(), c.writable_folder ? 0 : kFolderUid, c.writable_folder ? 0 : kFolderGid), 0);
    const std::string jar = jar_of(2048);
    std::string sha = core::sha256_hex(jar);
    if (c.upper_case_digest) {
      // The digest is still the right number; only its letters change case, and that alone must be
      // refused.
      for (char& ch : sha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    const Request r = stage_publication(jar, sha);
    auto call = open_run(r);
    const Outcome out = finish(call, 60s);
    EXPECT_FALSE(out.answer) << c.what;
    EXPECT_EQ(out.code, "writerUnavailable") << c.what;
    EXPECT_EQ(out.message, c.message) << c.what;
    EXPECT_FALSE(fs::exists(staging(r) / "publication.json")) << c.what;
    EXPECT_EQ(journal_phase(r), "") << c.what;
    EXPECT_EQ(helper_containers(), "") << c.what;
  }
}

// A change while the writer copies a large file is caught by the check
// right after "ready": no commit line, the file stays unnamed and the
// record "prepared"; the writer is stopped and removed.
TEST_F(PublishMod, NoCommitWhenTheTargetChangedBeforeTheCommit) {
  struct Case {
    std::string what;
    std::function<void(PublishMod&, const Request&)> change;
  };
  const Case cases[] = {
      {"lease released", [](PublishMod& t, const Request& r) { t.lease(r, false); }},
      {"jar swapped for identical bytes",
       [](PublishMod& t, const Request& r) {
         // Same bytes and same digest, but another file under the name, so only the identity can
         // give the swap away.
         fs::rename(t.staging(r) / "copy.jar", t.staging(r) / "mod.jar");
       }},
      {"instance started",
       [](PublishMod& t, const Request&) {
         // The container is started directly, past the provider. Nothing in the loop stops it
         // again, so a case added after this one would meet a running instance.
         machine::capture(machine::docker() + "start " + t.instance_container() + " >/dev/null 2>&1");
       }},
  };
  // 96 << 20 is 100,663,296 bytes.
  const std::string jar = jar_of(96u << 20);  // long enough to copy and digest twice
  for (const Case& c : cases) {
    // Every round stages a new task with a fresh lease, which also makes good the lease released
    // by the first case.
    const Request r = stage_publication(jar);
    write_file(staging(r) / "copy.jar", jar, 0444);
    auto call = open_run(r);
    // The change has to come after the preparation has passed, or it would be refused there with
    // nothing recorded, and before the copy is complete. The journal phase "started" marks that
    // window.
    if (!wait_phase(r, "started", 30s)) {
      const Outcome early = finish(call, 30s);
      // The run's own answer is fetched first so that the failure says why the writer did not
      // start.
      FAIL() << c.what << ": the writer did not start: " << early.code.value_or("") << " " << early.message;
    }
    c.change(*this, r);
    const Outcome out = finish(call, 120s);
    EXPECT_FALSE(out.answer) << c.what << ": " << (out.answer ? out.answer->dump() : "");
    EXPECT_EQ(out.code, "helperFailed") << c.what << ": " << out.message;
    EXPECT_EQ(record(r), record_of(r, "prepared")) << c.what;
    // An unnamed file does not appear in the directory, so an empty folder is what an uncommitted
    // copy leaves.
    EXPECT_TRUE(fs::is_empty(folder())) << c.what;
    EXPECT_EQ(journal_phase(r), "cleaned") << c.what;
  }
}

// The Engine reached through a proxy that holds back the writer's start;
// the provider is killed while the start is outstanding.
class PublishModKilled : public PublishMod {
 protected:
  PublishModKilled() : PublishMod("mc-publish-kill") {}
  void SetUp() override {
    proxy_ = std::make_unique<EngineProxy>(machine::engine_socket(), provider_.top() / "engine.sock");
    machine::write_private(provider_.config_file(), Value{{"socketPath", proxy_->path().string()}}.dump());
    PublishMod::SetUp();
  }
  void TearDown() override {
    PublishMod::TearDown();
    // The proxy outlives the base TearDown, since destroying it breaks all connections it still
    // carries.
    proxy_.reset();
  }
  std::unique_ptr<EngineProxy> proxy_;
};

TEST_F(PublishModKilled, APreparedRecordIsRecovered) {
  const Request r = stage_publication(jar_of(4096));
  proxy_->hold_container_starts(true);
  {
    auto call = open_run(r);
    // At "starting" the container has been created but its start is unanswered, which is the state
    // the kill has to leave behind.
    ASSERT_TRUE(wait_phase(r, "starting", 30s));
  }
  provider_.kill();
  // Lets later starts pass. The pump remembers a hold for the life of the connection, so the
  // swallowed request is not delivered late.
  proxy_->hold_container_starts(false);
  // The created container has to survive the kill; otherwise the recovery would have nothing to
  // clean up.
  ASSERT_NE(helper_containers(), "");
  // The record already says "prepared" before the writer has run at all.
  EXPECT_EQ(record(r), record_of(r, "prepared"));

  ASSERT_TRUE(provider_.launch());
  const Value publication = {{"taskId", r.task.str()}, {"nonce", r.nonce.str()}};
  // The supervisor's first pass sweeps the same journal under the project
  // image lock; a recovery that meets it answers the unknown outcome, and
  // the caller asks again.
  Outcome out;
  // Up to 50 attempts with pauses of 100 ms, about 5 seconds of waiting besides the calls
  // themselves. An answer or a code other than helperUnknown ends the loop at once, so a real
  // refusal is not retried.
  for (int tries = 0; tries < 50; ++tries) {
    auto recovery = provider_.open_bridge("minecraft.deployment.helper", "minecraftRun",
                                          Value{{"recoverPublication", publication}});
    out = finish(recovery, 60s);
    if (out.answer || out.code != "helperUnknown") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(out.answer) << out.code.value_or("") << " " << out.message;
  // The answer consists of just these three members; it confirms the cleanup and carries no exit
  // code, as the writer never ran.
  EXPECT_EQ(*out.answer, (Value{{"taskId", r.task.str()}, {"nonce", r.nonce.str()}, {"cleaned", true}}));
  EXPECT_EQ(journal_phase(r), "cleaned");
  EXPECT_EQ(helper_containers(), "");
  // Recovery removes the container and closes the journal but leaves the publication record as it
  // was, and the folder stays empty.
  EXPECT_EQ(record(r), record_of(r, "prepared"));
  EXPECT_TRUE(fs::is_empty(folder()));
}

}  // namespace
}  // namespace vantreel::testing
