// The writer body, the mount check, the commit exchange against a scripted
// stream and the end of a publication, without the Engine.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "vantreel/mod_writer/writer.hpp"
#include "ombrel_testing/runtime.hpp"
#include "vantreel_testing/publication.hpp"

namespace vantreel::mod_writer {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using testing::StagedPublication;
using testing::WithoutDacOverride;

// What the writer "prints", then the end of its output; what the plugin
// writes is kept.
class ScriptedWriter final : public WriterStream {
 public:
  explicit ScriptedWriter(std::string output) : output_(std::move(output)) {}
  // Hands over as much of the script as the buffer holds. Once the script is used up the read
  // succeeds with 0 bytes, and that is how a test presents the end of the writer's output.
  ombrel::Async<std::expected<std::size_t, std::error_code>> read_some(std::span<char> buffer) override {
    // at_ grows by n, which is capped by what is left, so it cannot pass output_.size() and the
    // unsigned subtraction does not wrap.
    const std::size_t n = std::min(buffer.size(), output_.size() - at_);
    std::copy_n(output_.data() + at_, n, buffer.data());
    at_ += n;
    co_return n;
  }
  // Writes succeed and are appended, so input holds the whole of what was sent, in order, and an
  // empty input proves silence.
  ombrel::Async<std::expected<void, std::error_code>> write_all(std::string_view bytes) override {
    input += bytes;
    co_return std::expected<void, std::error_code>{};
  }
  // Counts the bytes handed out, whether or not the reader used them, so that reading past the
  // line shows up.
  std::size_t consumed() const { return at_; }
  std::string input;

 private:
  std::string output_;
  std::size_t at_ = 0;
};

// A staged publication that has already been through prepare(). The context is optional because it
// can be filled only in the constructor body; a failed prepare throws, so a test body does not
// start with it empty.
struct PreparedPublication : StagedPublication {
  PreparedPublication() {
    WithoutDacOverride lowered;
    auto prepared = prepare();
    if (!prepared) throw std::runtime_error(prepared.error().full_text());
    context.emplace(std::move(*prepared));
  }
  // Runs the exchange to its end on the calling test, with the base's check() as the instance
  // check. The guard stays in scope for the whole run, as it does around prepare() in the
  // constructor.
  CommitOutcome exchange(ScriptedWriter& writer) {
    WithoutDacOverride lowered;
    return ombrel::testing::run_async(mod_commit_exchange(writer, *context, request, check()));
  }
  // The expected record text carries the request's own task id and nonce, so comparing with it
  // covers those as well as the status. The identity is passed for a published record and left out
  // for the others.
  std::string record_of(PublicationStatus status, std::optional<std::string> identity = std::nullopt) const {
    return publication_record_text(request.task_id, request.nonce, status, identity);
  }
  std::optional<PublicationContext> context;
};

TEST(ModWriterSpec, TheIsolatedBody) {
  PreparedPublication p;
  engine::Labels labels{{"io.zelk.minecraft.nonce", p.request.nonce.str()}};
  auto body = build_mod_writer_create_body(*p.context, testing::kImageId, labels);
  ASSERT_TRUE(body) << body.error().full_text();
  // Device and inode numbers differ from run to run, so the expected arguments are built from what
  // the filesystem reports now.
  struct stat folder{}, jar{};
  ASSERT_EQ(::stat(p.folder().c_str(), &folder), 0);
  ASSERT_EQ(::stat((p.staging() / "mod.jar").c_str(), &jar), 0);
  // Identities are written as device:inode:user:group. A folder on device 2049 with inode 77 would
  // give "2049:77:4321:4322"; the staged jar is expected with owner 0:0, followed by its size,
  // digest and final name.
  const Value expected_cmd = Value::array(
      {"-f", "-e", mod_writer_program_text(), "--",
       std::to_string(folder.st_dev) + ":" + std::to_string(folder.st_ino) + ":4321:4322",
       std::to_string(jar.st_dev) + ":" + std::to_string(jar.st_ino) + ":0:0", std::to_string(p.jar.size()),
       core::sha256_hex(p.jar), "example-mod.jar"});
  // The body is compared as a whole, so an additional option fails the test just as a missing one
  // does. The empty LD_ variables override values from the image while /usr/bin/env itself is
  // loaded; its -i clears the environment only for perl.
  const Value expected = {
      {"Image", testing::kImageId},
      {"Labels", {{"io.zelk.minecraft.nonce", p.request.nonce.str()}}},
      {"User", "4321:4322"},
      {"WorkingDir", "/"},
      {"Env", {"LD_PRELOAD=", "LD_LIBRARY_PATH=", "LD_AUDIT="}},
      {"Entrypoint", {"/usr/bin/env", "-i", "/usr/bin/perl"}},
      {"Cmd", expected_cmd},
      {"Tty", true},
      {"OpenStdin", true},
      {"StdinOnce", true},
      {"Healthcheck", {{"Test", {"NONE"}}}},
      {"HostConfig",
       {{"AutoRemove", false},
        {"LogConfig", {{"Type", "none"}}},
        {"ReadonlyRootfs", true},
        {"NetworkMode", "none"},
        {"CapDrop", {"ALL"}},
        {"SecurityOpt", {"no-new-privileges"}},
        {"Mounts",
         {{{"Type", "bind"},
           {"Source", p.folder().string()},
           {"Target", "/data"},
           {"ReadOnly", false},
           {"BindOptions", {{"NonRecursive", true}, {"Propagation", "rprivate"}}}},
          {{"Type", "bind"},
           {"Source", (p.staging() / "mod.jar").string()},
           {"Target", "/tmp/zelk-mod.jar"},
           {"ReadOnly", true},
           {"BindOptions", {{"NonRecursive", true}, {"Propagation", "rprivate"}}}}}}}}};
  EXPECT_EQ(*body, expected) << body->dump(2);
  EXPECT_EQ(mod_writer_program_text().find('\r'), std::string::npos);
}

TEST(ModWriterMounts, OnlyTheTwoPrivateBinds) {
  PreparedPublication p;
  // Builds a fresh container for each row, so one change cannot leak into the next. The mounts are
  // in the opposite order to the create body and the folder source ends in a slash; the accepted
  // row shows that the check tolerates both.
  auto good = [&] {
    engine::InspectedContainer c;
    c.restricted = true;
    c.user = "4321:4322";
    c.network_mode = "none";
    c.mounts = std::vector<engine::InspectMount>{
        {"bind", (p.staging() / "mod.jar").string(), "/tmp/zelk-mod.jar", "rprivate", false},
        {"bind", p.folder().string() + "/", "/data", "rprivate", true}};
    return c;
  };
  struct Case {
    std::string what;
    std::function<void(engine::InspectedContainer&)> change;
    bool accepted;
  };
  // Apart from the first, each row alters one property of an acceptable container, so a refusal
  // can be traced to it. An absent read-write flag or mount list is refused too, not taken as a
  // default.
  const Case cases[] = {
      {"as created", [](engine::InspectedContainer&) {}, true},
      {"not restricted", [](engine::InspectedContainer& c) { c.restricted = false; }, false},
      {"another user", [](engine::InspectedContainer& c) { c.user = "0:0"; }, false},
      {"a network", [](engine::InspectedContainer& c) { c.network_mode = "bridge"; }, false},
      {"/data read-only", [](engine::InspectedContainer& c) { (*c.mounts)[1].rw = false; }, false},
      {"staged file writable", [](engine::InspectedContainer& c) { (*c.mounts)[0].rw = true; }, false},
      {"no read-write flag", [](engine::InspectedContainer& c) { (*c.mounts)[1].rw.reset(); }, false},
      {"shared propagation", [](engine::InspectedContainer& c) { (*c.mounts)[1].propagation = "rshared"; }, false},
      {"a volume", [](engine::InspectedContainer& c) { (*c.mounts)[1].type = "volume"; }, false},
      {"another source", [](engine::InspectedContainer& c) { (*c.mounts)[1].source = "/srv"; }, false},
      {"a third mount",
       [](engine::InspectedContainer& c) {
         // The added bind has an ordinary type and propagation, so it is its presence beside the
         // two expected mounts that must be refused.
         c.mounts->push_back({"bind", std::string("/srv"), "/srv", std::string("rprivate"), true});
       },
       false},
      {"no mounts", [](engine::InspectedContainer& c) { c.mounts.reset(); }, false},
  };
  for (const Case& c : cases) {
    auto container = good();
    c.change(container);
    auto checked = check_mod_writer_mounts(*p.context, container);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.what;
    if (!checked) {
      EXPECT_EQ(checked.error().message, "隔离策略或容器实际挂载不符") << c.what;
    }
  }
}

TEST(ModCommitExchange, ReadyLines) {
  // The inode is compared only for Committed and the error only for Failed; the 0 and "" in other
  // rows are fillers.
  struct Case {
    std::string output;
    CommitOutcome::Kind kind;
    std::uint64_t inode;
    std::string error;
  };
  // 6 + 34 characters fill the 40 bytes that may be read, leaving the newline as byte 41. The line
  // is then judged without it, and 34 nines do not fit in 64 bits.
  const std::string forty_digits = "ready:" + std::string(34, '9') + "\n";
  // 18446744073709551615 is the largest 64-bit value, so one more overflows. The bad byte is
  // reported at index 6 because "ready:" occupies 0 to 5. "ready:12" without a newline is Ended,
  // not inode 12, since more digits could have followed.
  const Case cases[] = {
      {"ready:123\r\n", CommitOutcome::Kind::Committed, 123, ""},
      {"ready:+123\n", CommitOutcome::Kind::Committed, 123, ""},
      {"ready:18446744073709551615\n", CommitOutcome::Kind::Committed, 18446744073709551615u, ""},
      {"ready:18446744073709551616\n", CommitOutcome::Kind::Failed, 0, "number too large to fit in target type"},
      {"ready:-1\n", CommitOutcome::Kind::Failed, 0, "invalid digit found in string"},
      {"ready:\n", CommitOutcome::Kind::Failed, 0, "cannot parse integer from empty string"},
      {"ready:12a\n", CommitOutcome::Kind::Failed, 0, "invalid digit found in string"},
      {"hello\n", CommitOutcome::Kind::Failed, 0, "未收到匿名文件身份"},
      {"ready:\xff\n", CommitOutcome::Kind::Failed, 0, "invalid utf-8 sequence of 1 bytes from index 6"},
      {forty_digits, CommitOutcome::Kind::Failed, 0, "number too large to fit in target type"},
      {"", CommitOutcome::Kind::Ended, 0, ""},
      {"ready:12", CommitOutcome::Kind::Ended, 0, ""},
  };
  for (const Case& c : cases) {
    // A new publication per row is needed because a successful exchange moves the record on to
    // Committing.
    PreparedPublication p;
    ScriptedWriter writer(c.output);
    CommitOutcome outcome = p.exchange(writer);
    EXPECT_EQ(outcome.kind, c.kind) << c.output;
    // The commit line and the Committing record go together: a row that is not committed must have
    // sent nothing and left the record at Prepared.
    if (c.kind == CommitOutcome::Kind::Committed) {
      EXPECT_EQ(outcome.inode, c.inode) << c.output;
      EXPECT_EQ(writer.input, "commit\n") << c.output;
      EXPECT_EQ(p.record(), p.record_of(PublicationStatus::Committing)) << c.output;
    } else {
      EXPECT_EQ(writer.input, "") << c.output;
      EXPECT_EQ(p.record(), p.record_of(PublicationStatus::Prepared)) << c.output;
    }
    if (c.kind == CommitOutcome::Kind::Failed) {
      EXPECT_EQ(outcome.error.message, c.error) << c.output;
    }
    // Nothing past the first 40 bytes or the newline is consumed.
    EXPECT_LE(writer.consumed(), 40u) << c.output;
  }
}

TEST(ModCommitExchange, NothingIsSentWhenTheInstanceChanged) {
  PreparedPublication p;
  // Must be set before exchange(), which calls check(); the same text has to come back as the
  // outcome's error.
  p.refusal = "原 Docker 实例未确认已停止且无在途操作";
  ScriptedWriter writer("ready:77\r\nmore output");
  CommitOutcome outcome = p.exchange(writer);
  ASSERT_EQ(outcome.kind, CommitOutcome::Kind::Failed);
  EXPECT_EQ(outcome.error.message, "原 Docker 实例未确认已停止且无在途操作");
  EXPECT_EQ(writer.input, "");
  // "ready:77" with its carriage return and newline is 8 + 2 = 10 bytes, so "more output" is left
  // unread.
  EXPECT_EQ(writer.consumed(), 10u);
  EXPECT_EQ(p.record(), p.record_of(PublicationStatus::Prepared));
}

TEST(FinishModPublication, ByExitCode) {
  // The writer's link, done here by hand: the named file in the folder.
  auto link_candidate = [](PreparedPublication& p, std::string content) {
    vantreel::testing::write_file(p.folder() / "example-mod.jar", content, 0644);
    struct stat st{};
    ::stat((p.folder() / "example-mod.jar").c_str(), &st);
    // The inode a writer would have announced in its ready line for this file.
    return static_cast<std::uint64_t>(st.st_ino);
  };
  {
    PreparedPublication p;
    // Exit code 0 with matching inode and content publishes, and the record then carries the
    // identity of the named file as it is on disk.
    const std::uint64_t inode = link_candidate(p, p.jar);
    ASSERT_TRUE(finish_mod_publication(*p.context, p.request, inode, 0));
    EXPECT_EQ(p.record(), p.record_of(PublicationStatus::Published,
                                      *sorvane::stat_maintenance_object(p.folder() / "example-mod.jar")));
  }
  {
    PreparedPublication p;
    const std::uint64_t inode = link_candidate(p, p.jar);
    // With inode + 1 the named file is no longer the announced one, so exit code 0 alone does not
    // publish and the record stays Prepared.
    auto finished = finish_mod_publication(*p.context, p.request, inode + 1, 0);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message, "容器提交后文件身份已改变");
    EXPECT_EQ(p.record(), p.record_of(PublicationStatus::Prepared));
  }
  {
    PreparedPublication p;
    // Here the inode matches but the file is one byte too long, which shows that the content is
    // checked as well.
    const std::uint64_t inode = link_candidate(p, p.jar + "x");
    auto finished = finish_mod_publication(*p.context, p.request, inode, 0);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message, "容器提交后文件身份已改变");
  }
  {
    PreparedPublication p;
    // No file is linked and 5 is an arbitrary inode, so the exit code decides. For 73 the call
    // succeeds and the record becomes Rejected.
    ASSERT_TRUE(finish_mod_publication(*p.context, p.request, 5, 73));
    EXPECT_EQ(p.record(), p.record_of(PublicationStatus::Rejected));
  }
  {
    PreparedPublication p;
    // 74 also succeeds, but leaves the record at Prepared.
    ASSERT_TRUE(finish_mod_publication(*p.context, p.request, 5, 74));
    EXPECT_EQ(p.record(), p.record_of(PublicationStatus::Prepared));
  }
}

}  // namespace
}  // namespace vantreel::mod_writer
