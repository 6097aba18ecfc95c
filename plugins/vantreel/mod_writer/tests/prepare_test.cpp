// Preparation of a publication and its re-verification, on staged files
// (the instance check is a stand-in here; the engine tests use the real
// Engine for the writer).
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ombrel_testing/runtime.hpp"
#include "vantreel_testing/publication.hpp"

namespace vantreel::mod_writer {
namespace {

namespace fs = std::filesystem;
using testing::StagedPublication;
using testing::WithoutDacOverride;

// One preparation of an unmodified staging is followed through its effects: the record on disk,
// the returned context, the request handed to the instance check, and the claim that blocks a
// second preparation.
TEST(PublishModJar, PreparesAndRecordsPrepared) {
  StagedPublication staged;
  // The staging is built first, with full rights, because its folder belongs to another user. The
  // override must then be gone before prepare(), since the write-denial probe would otherwise find
  // the folder writable and refuse it.
  WithoutDacOverride lowered;
  auto prepared = staged.prepare();
  ASSERT_TRUE(prepared) << prepared.error().full_text();
  EXPECT_EQ(staged.record(), publication_record_text(staged.request.task_id, staged.request.nonce,
                                                     PublicationStatus::Prepared, std::nullopt));
  // Owner and group are joined as "uid:gid" in decimal, here 4321 and 4322.
  EXPECT_EQ(prepared->folder_owner, "4321:4322");
  EXPECT_EQ(prepared->candidate_name, "example-mod.jar");
  EXPECT_EQ(prepared->candidate_size, staged.jar.size());
  EXPECT_EQ(prepared->folder_scope.path, staged.folder().string());
  EXPECT_EQ(prepared->program, "java");
  EXPECT_EQ(prepared->args, (std::vector<std::string>{"-jar", "server.jar"}));

  ASSERT_EQ(staged.checks.size(), 1u);
  const lease_check::CheckRequest& asked = staged.checks[0];
  EXPECT_EQ(asked.task_id, staged.request.task_id);
  EXPECT_EQ(asked.instance_id, staged.instance_id);
  EXPECT_EQ(asked.revision, "7");
  ASSERT_TRUE(asked.minecraft);
  EXPECT_EQ(asked.minecraft->mode, "docker");
  EXPECT_EQ(asked.minecraft->program, "java");
  EXPECT_EQ(asked.minecraft->engine_id, testing::kEngineId);
  // In docker mode the engine is named by engine_id, and the environment id has to stay empty.
  EXPECT_FALSE(asked.minecraft->environment_id);
  EXPECT_EQ(staged.checked_images[0], testing::kImageId);

  // The claim stays locked while the context lives.
  core::UniqueFd again(::open((staged.staging() / "mc-helper-publish").c_str(), O_RDONLY | O_CLOEXEC));
  // flock belongs to the open file description, so this separate open conflicts with the held
  // claim even inside one process. LOCK_NB turns the conflict into an error instead of a hang.
  EXPECT_NE(::flock(again.get(), LOCK_EX | LOCK_NB), 0);
  // The first context is still in scope here. Destroying it earlier would release the claim, and
  // this attempt would no longer meet a held lock.
  auto second = staged.prepare();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "发布认领正在使用");
}

// Every refusal of the preparation, one change from a good staging each;
// nothing is recorded and the instance check is not reached (except where
// it is the one that refuses).
TEST(PublishModJar, Refusals) {
  // The change edits the in-memory JSON members or the staged files. The message is compared
  // exactly, so a case that is refused for some other reason fails too.
  struct Case {
    std::string what;
    std::function<void(StagedPublication&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"staging directory behind a symbolic link",
       [](StagedPublication& s) {
         // The moved directory keeps its contents and stays reachable through the old path, so
         // only the link itself can cause the refusal.
         fs::rename(s.staging(), s.base / "moved");
         fs::create_directory_symlink(s.base / "moved", s.staging());
       },
       "发布认领已撤销"},
      {"no install record", [](StagedPublication& s) { s.install = nullptr; }, "原安装任务缺失"},
      {"alreadyInstalled missing", [](StagedPublication& s) { s.install.erase("alreadyInstalled"); },
       "发布请求不对应原任务"},
      {"a proof", [](StagedPublication& s) { s.install["proof"] = "x"; }, "发布请求不对应原任务"},
      {"another nonce",
       [](StagedPublication& s) { s.install["writer"]["nonce"] = core::Uuid::v4().str(); }, "发布请求不对应原任务"},
      {"under review", [](StagedPublication& s) { s.install["writer"]["review"] = true; }, "发布请求不对应原任务"},
      {"another directory", [](StagedPublication& s) { s.install["target"]["directory"] = "/srv/other"; },
       "发布请求不对应原任务"},
      {"Fabric with a capital", [](StagedPublication& s) { s.install["target"]["core"] = "Fabric"; },
       "无法确定原加载器的安装目录"},
      {"no deployment record", [](StagedPublication& s) { s.deployment = nullptr; }, "缺少原部署记录"},
      {"runtime with a fourth member",
       [](StagedPublication& s) { s.deployment["runtime"]["extra"] = 1; }, "部署任务、版本或镜像不符"},
      {"javaMajor as text", [](StagedPublication& s) { s.deployment["javaMajor"] = "21"; },
       "部署任务、版本或镜像不符"},
      {"not deployed", [](StagedPublication& s) { s.deployment["status"] = "deploying"; }, "部署任务、版本或镜像不符"},
      {"empty launch command",
       [](StagedPublication& s) { s.deployment["template"]["input"]["config"]["args"] = core::json::Value::array(); },
       "缺少容器启动定义"},
      {"folder scope elsewhere",
       [](StagedPublication& s) {
         // The folder has to exist before scope_json can describe it. The scope is therefore
         // genuine, but it names plugins while this loader's folder is the one returned by
         // folder().
         fs::create_directories(s.root() / "plugins");
         s.install["folder"] = *core::json::parse_value(testing::scope_json(s.root() / "plugins"));
       },
       "目录与原部署不符或会暴露节点私有数据"},
      {"Engine socket inside the instance",
       [](StagedPublication& s) {
         // An empty regular file is enough: the refusal depends on the socket path lying under the
         // instance root, not on a socket that answers.
         vantreel::testing::write_file(s.root() / "docker.sock", "", 0600);
         s.engine_socket = (s.root() / "docker.sock").string();
       },
       "目录与原部署不符或会暴露节点私有数据"},
      {"stale leaf of the folder",
       [](StagedPublication& s) {
         // The recorded scope still describes the renamed directory. The new one has the same name
         // and the expected owner, so neither of those can be what gives it away.
         fs::rename(s.folder(), s.root() / "old-mods");
         fs::create_directory(s.folder());
         ::chown(s.folder().c_str(), testing::kFolderUid, testing::kFolderGid);
       },
       "实际绑定与原任务目录句柄不符"},
      {"folder is a symbolic link",
       [](StagedPublication& s) {
         // The relative target keeps the link inside the instance root; the refusal is about the
         // link, not about leaving the root.
         fs::rename(s.folder(), s.root() / "real-mods");
         fs::create_directory_symlink("real-mods", s.folder());
       },
       "无法固定发布对象"},
      {"folder writable by the provider",
       [](StagedPublication& s) { ::chown(s.folder().c_str(), ::geteuid(), ::getegid()); },
       "未确认 Worker 对该目录的写入权限被拒绝"},
      {"bare suffix name", [](StagedPublication& s) { s.install["writer"]["candidate"]["name"] = ".jar"; },
       "不是单个 JAR 文件名"},
      {"upper-case digest",
       [](StagedPublication& s) {
         // The digest is correct for the staged bytes and only its letter case is wrong, so the
         // digest's form is refused without regard to its value.
         std::string upper = core::sha256_hex(s.jar);
         // toupper is undefined for negative values, hence the cast to unsigned char first.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         s.install["writer"]["candidate"]["sha256"] = upper;
       },
       "无效的发布摘要"},
      {"short digest", [](StagedPublication& s) { s.install["writer"]["candidate"]["sha256"] = "abc"; },
       "无效的发布摘要"},
      {"candidate 0644", [](StagedPublication& s) { ::chmod((s.staging() / "mod.jar").c_str(), 0644); },
       "本任务只读 JAR 身份或权限不符"},
      {"size differs", [](StagedPublication& s) { s.install["writer"]["size"] = s.jar.size() + 1; },
       "本任务只读 JAR 身份或权限不符"},
      {"candidate replaced by identical bytes",
       [](StagedPublication& s) {
         // Name, bytes, size and the 0444 mode all stay the same, so a comparison of content or
         // digest would pass. Only the recorded identity of the file tells the two apart.
         fs::remove(s.staging() / "mod.jar");
         vantreel::testing::write_file(s.staging() / "mod.jar", s.jar, 0444);
       },
       "本任务只读 JAR 身份或权限不符"},
      {"candidate is a symbolic link",
       [](StagedPublication& s) {
         // The genuine file is still reachable through the link, yet pinning must fail before its
         // identity is compared.
         fs::rename(s.staging() / "mod.jar", s.base / "mod.jar");
         fs::create_symlink(s.base / "mod.jar", s.staging() / "mod.jar");
       },
       "无法固定发布对象"},
      {"instance check refuses", [](StagedPublication& s) { s.refusal = "原 Docker 实例未确认已停止且无在途操作"; },
       "原 Docker 实例未确认已停止且无在途操作"},
      {"lease released", [](StagedPublication& s) { s.lease = nullptr; }, "原任务占用已释放"},
      {"lease naming another instance",
       [](StagedPublication& s) { s.lease["instance"] = core::Uuid::v4().str(); }, "原任务未认领实例目录"},
  };
  for (const Case& c : cases) {
    // Each case gets its own staging, so one change cannot carry over into the next.
    StagedPublication staged;
    // The order matters: the change comes before write(), which puts the edited members on disk,
    // and both run before the override is dropped, while the files can still be altered freely.
    c.change(staged);
    staged.write();
    WithoutDacOverride lowered;
    auto prepared = staged.prepare();
    ASSERT_FALSE(prepared) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(prepared.error().message, c.message) << c.what << ": " << prepared.error().full_text();
    }
    // A record left by a refused preparation would claim a "prepared" state that was never
    // reached.
    EXPECT_FALSE(staged.has_record()) << c.what;
  }
}

// The loader decides the folder: with core "paper" in both the install record and the deployment
// record, a scope on plugins is accepted. The same scope is refused above when the core is left as
// staged. All three inputs have to be changed together.
TEST(PublishModJar, PaperSelectsPlugins) {
  StagedPublication staged;
  fs::create_directories(staged.root() / "plugins");
  ::chown((staged.root() / "plugins").c_str(), testing::kFolderUid, testing::kFolderGid);
  staged.install["target"]["core"] = "paper";
  staged.deployment["core"] = "paper";
  staged.install["folder"] = *core::json::parse_value(testing::scope_json(staged.root() / "plugins"));
  staged.write();
  WithoutDacOverride lowered;
  auto prepared = staged.prepare();
  ASSERT_TRUE(prepared) << prepared.error().full_text();
  EXPECT_EQ(prepared->folder_scope.path, (staged.root() / "plugins").string());
}

// After the preparation: what the commit-time re-verification catches.
TEST(VerifyInstanceBeforeCommit, CatchesChangesAfterPreparation) {
  // An empty message means that the verification must succeed; otherwise it holds the exact
  // refusal text.
  struct Case {
    std::string what;
    std::function<void(StagedPublication&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"nothing changed", [](StagedPublication&) {}, ""},
      {"instance started", [](StagedPublication& s) { s.refusal = "原 Docker 实例未确认已停止且无在途操作"; },
       "原 Docker 实例未确认已停止且无在途操作"},
      {"lease released", [](StagedPublication& s) { s.lease = nullptr; }, "原任务占用已释放"},
      {"lease on another directory",
       [](StagedPublication& s) {
         // The lease still names the right instance here, so its scope must be compared as well as
         // its instance id.
         fs::create_directories(s.base / "elsewhere");
         s.lease["scope"] = *core::json::parse_value(testing::scope_json(s.base / "elsewhere"));
       },
       "原任务未认领实例目录"},
      {"folder replaced by another directory of the same name",
       [](StagedPublication& s) {
         // The path leads to a directory of the same name and owner, but the context was prepared
         // with the one now called old-mods. The error therefore differs from the stale leaf case
         // of the preparation.
         fs::rename(s.folder(), s.root() / "old-mods");
         fs::create_directory(s.folder());
         ::chown(s.folder().c_str(), testing::kFolderUid, testing::kFolderGid);
       },
       "绑定目录或暂存身份已变更"},
      {"folder removed", [](StagedPublication& s) { fs::rename(s.folder(), s.root() / "old-mods"); },
       "无法固定发布对象"},
      {"folder owner changed",
       [](StagedPublication& s) { ::chown(s.folder().c_str(), testing::kFolderUid + 1, testing::kFolderGid); },
       "绑定目录或暂存身份已变更"},
      {"jar swapped for identical bytes",
       [](StagedPublication& s) {
         // The preparation has already accepted the first file, so this is reported as a changed
         // identity and not as a candidate of the wrong identity or mode.
         fs::remove(s.staging() / "mod.jar");
         vantreel::testing::write_file(s.staging() / "mod.jar", s.jar, 0444);
       },
       "绑定目录或暂存身份已变更"},
  };
  for (const Case& c : cases) {
    StagedPublication staged;
    WithoutDacOverride lowered;
    // The staging is still good at this point, so every refusal below comes from the change alone.
    // The context stays alive until the end of the case.
    auto prepared = staged.prepare();
    ASSERT_TRUE(prepared) << c.what << ": " << prepared.error().full_text();
    {
      // The override comes back only for the change and the rewrite of the JSON files. It is
      // dropped again before the verification, which thus runs with the same rights as the
      // preparation.
      WithoutDacOverride::set(true);
      c.change(staged);
      staged.write();
      WithoutDacOverride::set(false);
    }
    // The verification is a coroutine and gets a newly made check, so a refusal set after the
    // preparation is seen.
    auto verified = ombrel::testing::run_async(verify_instance_before_commit(*prepared, staged.request, staged.check()));
    if (c.message.empty()) {
      EXPECT_TRUE(verified) << c.what << ": " << verified.error().full_text();
    } else {
      ASSERT_FALSE(verified) << c.what;
      EXPECT_EQ(verified.error().message, c.message) << c.what;
    }
    // Whatever the outcome, the verification leaves the record at "prepared".
    EXPECT_EQ(staged.record(), publication_record_text(staged.request.task_id, staged.request.nonce,
                                                       PublicationStatus::Prepared, std::nullopt))
        << c.what;
  }
}

}  // namespace
}  // namespace vantreel::mod_writer
