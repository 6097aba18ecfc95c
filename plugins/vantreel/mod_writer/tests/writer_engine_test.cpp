// The writer container on the real Docker Engine (ZELK_TEST_ENGINE_SOCKET or
// /var/run/docker.sock), from the Minecraft project image: the body is
// created, checked, attached and started, and the commit exchange talks to
// the embedded Perl program.
//
// The preparation runs without CAP_DAC_OVERRIDE on the test's thread (the
// write-denial probe must pass) and the loader folder belongs to
// 4321:4322, the writer's user; see publication_fixture.hpp. Every
// container made here carries io.zelk.test.modwriter=<this process's run id>
// and is removed by it.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "ombrel_testing/runtime.hpp"
#include "vantreel/engine/identity.hpp"
#include "vantreel/mod_writer/writer.hpp"
#include "vantreel_testing/fake_engine.hpp"
#include "vantreel_testing/provider.hpp"
#include "vantreel_testing/publication.hpp"

namespace vantreel::mod_writer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ombrel::testing::run_async;
using testing::StagedPublication;
using testing::WithoutDacOverride;

constexpr const char* kProjectImage = "registry.zelk.io/zelk/minecraft-project:2026.1";
constexpr const char* kRunLabel = "io.zelk.test.modwriter";

const std::string& run_id() {
  static const std::string value = core::Uuid::v4().str();
  return value;
}

using vantreel::testing::machine::engine_socket;

void remove_ours() {
  vantreel::testing::machine::capture_line(std::string("docker ps -aq --filter label=") + kRunLabel + "=" + run_id() +
               " | xargs -r docker rm -f >/dev/null 2>&1");
}

struct Cleanup : ::testing::Environment {
  void TearDown() override { remove_ours(); }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new Cleanup);

engine::EngineClient probed_client() {
  auto client = engine::new_engine_client(engine_socket()).value();
  auto probed = run_async([&]() -> ombrel::Async<bool> {
    auto r = co_await engine::probe_engine_identity(client);
    co_return r.has_value();
  });
  EXPECT_TRUE(probed);
  return client;
}

// One writer run: prepared, created, checked, attached, started; the
// exchange, the rest of the output, the exit code and the end.
class WriterRun : public StagedPublication {
 public:
  explicit WriterRun(std::string jar_bytes) : StagedPublication(std::move(jar_bytes)) {
    image_id = vantreel::testing::machine::capture_line(std::string("docker image inspect -f '{{.Id}}' ") + kProjectImage);
  }

  void prepare_now() {
    WithoutDacOverride lowered;
    auto prepared = prepare();
    ASSERT_TRUE(prepared) << prepared.error().full_text();
    context.emplace(std::move(*prepared));
  }

  // Runs the writer up to its end (or, when the exchange does not commit,
  // up to the exchange's end; the container is removed with the others).
  void run() {
    ASSERT_TRUE(image_id.starts_with("sha256:")) << "missing " << kProjectImage;
    auto client = probed_client();
    engine::Labels labels{{kRunLabel, run_id()}};
    auto body = build_mod_writer_create_body(*context, image_id, labels);
    ASSERT_TRUE(body) << body.error().full_text();
    const std::string name = "zelk-test-modwriter-" + core::Uuid::v4().str();
    auto created = run_async(engine::create_container(client, name, core::json::dump_compact(*body)));
    ASSERT_TRUE(created) << engine::debug_string(created.error());
    container_id = created->id;
    auto inspected = run_async(engine::inspect_container(client, container_id));
    ASSERT_TRUE(inspected);
    auto mounts = check_mod_writer_mounts(*context, *inspected);
    ASSERT_TRUE(mounts) << mounts.error().full_text();

    run_async([&]() -> ombrel::Async<void> {
      auto attached = co_await engine::attach_container(client, container_id, true);
      if (!attached) co_return;
      auto started = co_await engine::start_container(client, container_id);
      if (!started) co_return;
      AttachedWriterStream writer(*attached);
      outcome = co_await mod_commit_exchange(writer, *context, request, check());
      if (outcome.kind != CommitOutcome::Kind::Committed) co_return;
      char buf[512];
      for (;;) {
        auto n = co_await attached->read_some(buf);
        if (!n || *n == 0) break;
        rest.append(buf, *n);
      }
    });
    if (outcome.kind != CommitOutcome::Kind::Committed) return;
    for (int i = 0; i < 100; ++i) {
      auto state = run_async(engine::inspect_container(client, container_id));
      ASSERT_TRUE(state);
      if (state->state.status == "exited") {
        exit_code = state->state.exit_code;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(exit_code) << "the writer did not exit";
    finished = finish_mod_publication(*context, request, outcome.inode, *exit_code);
  }

  std::string record_of(PublicationStatus status, std::optional<std::string> identity = std::nullopt) const {
    return publication_record_text(request.task_id, request.nonce, status, identity);
  }

  std::string image_id;
  std::optional<PublicationContext> context;
  std::string container_id;
  CommitOutcome outcome;
  std::string rest;
  std::optional<std::int64_t> exit_code;
  FileResult<void> finished;
};

std::string jar_of(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  return bytes;
}

TEST(ModWriterEngine, PublishesTheWholeFileAsTheFolderOwner) {
  WriterRun w(jar_of(200'000));  // more than three copy blocks
  w.prepare_now();
  w.run();
  ASSERT_EQ(w.outcome.kind, CommitOutcome::Kind::Committed) << w.outcome.error.full_text();
  ASSERT_EQ(w.exit_code, 0) << w.rest;
  ASSERT_TRUE(w.finished) << w.finished.error().full_text();
  const fs::path published = w.folder() / "example-mod.jar";
  EXPECT_EQ(vantreel::testing::read_file(published), w.jar);
  struct stat st{};
  ASSERT_EQ(::stat(published.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testing::kFolderUid);
  EXPECT_EQ(st.st_gid, testing::kFolderGid);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_ino, w.outcome.inode);
  EXPECT_EQ(w.record(), w.record_of(PublicationStatus::Published, *sorvane::stat_maintenance_object(published)));
}

TEST(ModWriterEngine, AnExistingNameIsRejectedAndLeftAlone) {
  WriterRun w(jar_of(1000));
  vantreel::testing::write_file(w.folder() / "example-mod.jar", "old mod", 0644);
  w.prepare_now();
  w.run();
  ASSERT_EQ(w.outcome.kind, CommitOutcome::Kind::Committed) << w.outcome.error.full_text();
  EXPECT_EQ(w.exit_code, 73);
  ASSERT_TRUE(w.finished) << w.finished.error().full_text();
  EXPECT_EQ(vantreel::testing::read_file(w.folder() / "example-mod.jar"), "old mod");
  EXPECT_EQ(w.record(), w.record_of(PublicationStatus::Rejected));
}

// What changes between "ready" and the commit keeps the file unnamed and
// the record "prepared"; the writer is left waiting and removed with the
// other containers of the test.
TEST(ModWriterEngine, NoCommitWhenTheTargetChangedAfterReady) {
  struct Case {
    std::string what;
    std::function<void(WriterRun&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"instance started", [](WriterRun& w) { w.refusal = "原 Docker 实例未确认已停止且无在途操作"; },
       "原 Docker 实例未确认已停止且无在途操作"},
      {"lease released",
       [](WriterRun& w) {
         w.lease = nullptr;
         w.write();
       },
       "原任务占用已释放"},
      {"jar swapped for identical bytes",
       [](WriterRun& w) {
         fs::remove(w.staging() / "mod.jar");
         vantreel::testing::write_file(w.staging() / "mod.jar", w.jar, 0444);
       },
       "绑定目录或暂存身份已变更"},
  };
  for (const Case& c : cases) {
    WriterRun w(jar_of(5000));
    w.prepare_now();
    w.before_check = [&] { c.change(w); };  // after "ready", before the commit-time checks
    w.run();
    ASSERT_EQ(w.outcome.kind, CommitOutcome::Kind::Failed) << c.what;
    EXPECT_EQ(w.outcome.error.message, c.message) << c.what;
    EXPECT_EQ(w.record(), w.record_of(PublicationStatus::Prepared)) << c.what;
    EXPECT_TRUE(fs::is_empty(w.folder())) << c.what;
  }
}

// A staged file swapped before the container starts is not the pinned one:
// the writer refuses before announcing anything.
TEST(ModWriterEngine, TheWriterRefusesAnotherStagedFile) {
  WriterRun w(jar_of(5000));
  w.prepare_now();
  fs::remove(w.staging() / "mod.jar");
  vantreel::testing::write_file(w.staging() / "mod.jar", w.jar, 0444);
  w.run();
  EXPECT_EQ(w.outcome.kind, CommitOutcome::Kind::Ended);
  EXPECT_EQ(w.record(), w.record_of(PublicationStatus::Prepared));
  EXPECT_TRUE(fs::is_empty(w.folder()));
}

// The mount check on an inspect reply the real Engine cannot be made to
// give: the created writer's own reply, served by a scripted Engine with a
// third mount added.
TEST(ModWriterEngine, TheMountCheckRefusesAThirdMount) {
  WriterRun w(jar_of(1000));
  w.prepare_now();
  auto client = probed_client();
  engine::Labels labels{{kRunLabel, run_id()}};
  auto body = build_mod_writer_create_body(*w.context, w.image_id, labels);
  ASSERT_TRUE(body);
  auto created = run_async(engine::create_container(client, "zelk-test-modwriter-" + core::Uuid::v4().str(),
                                                    core::json::dump_compact(*body)));
  ASSERT_TRUE(created) << engine::debug_string(created.error());
  const core::json::Value real =
      core::json::Value::parse(vantreel::testing::machine::capture_line("docker inspect " + created->id))[0];
  core::json::Value third = real;
  third["Mounts"].push_back({{"Type", "bind"},
                             {"Source", w.root().string()},
                             {"Destination", "/srv"},
                             {"Mode", ""},
                             {"RW", true},
                             {"Propagation", "rprivate"}});
  for (const auto& [reply, accepted] : {std::pair{real, true}, std::pair{third, false}}) {
    const std::string text = reply.dump();
    testing::FakeEngine fake([text](int fd, testing::FakeEngine& self) {
      self.read_request(fd);
      testing::FakeEngine::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                                    std::to_string(text.size()) + "\r\n\r\n" + text);
    });
    auto scripted = engine::new_engine_client(fake.path()).value();
    scripted.freeze_identity(*client.identity());
    auto inspected = run_async(engine::inspect_container(scripted, created->id));
    ASSERT_TRUE(inspected) << engine::debug_string(inspected.error());
    auto checked = check_mod_writer_mounts(*w.context, *inspected);
    EXPECT_EQ(checked.has_value(), accepted);
    if (!checked) {
      EXPECT_EQ(checked.error().message, "隔离策略或容器实际挂载不符");
    }
  }
}

}  // namespace
}  // namespace vantreel::mod_writer
