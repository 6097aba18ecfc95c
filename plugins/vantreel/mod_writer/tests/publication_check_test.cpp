// The proof that an interrupted publication never went beyond "prepared".
#include <gtest/gtest.h>

#include "vantreel_testing/publication.hpp"

namespace vantreel::mod_writer {
namespace {

namespace fs = std::filesystem;
using testing::StagedPublication;

// 64 hexadecimal digits, the length of a full Docker container id. The journal and the inspected
// container share it; the mismatch case uses 64 times 'f', so only the value differs and not the
// length.
constexpr std::string_view kContainer = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A staging as it looks when the publication stopped between creating the container and starting
// it. Journal, container and record agree with one another by default, and each case breaks one of
// those agreements before check_record() runs.
struct PreparedLeftBehind : StagedPublication {
  PreparedLeftBehind() {
    journal.node = core::Uuid::v4();
    journal.task_id = request.task_id;
    journal.nonce = request.nonce;
    journal.minecraft = true;
    journal.engine_id = request.engine_id;
    journal.image = request.expected_image_id;
    journal.container = std::string(kContainer);
    // Starting is the phase in which the journal alone cannot tell whether the container ran, so
    // the container's own state has to settle it.
    journal.phase = helper_journal::HelperPhase::Starting;
    container.id = std::string(kContainer);
    container.state.status = "created";
    // Docker reports this zero time for a container that has never been started; a real date
    // contradicts the "created" status.
    container.state.started_at = "0001-01-01T00:00:00Z";
    record_text = publication_record_text(request.task_id, request.nonce, PublicationStatus::Prepared, std::nullopt);
  }
  // The files are written only here, so changes made to the members beforehand reach the disk. The
  // journal and the container are passed directly and never stored.
  FileResult<void> check_record() {
    write();
    // No preparation runs in this fixture, so an empty record_text leaves publication.json absent,
    // which is the "no record" case.
    if (record_text) vantreel::testing::write_file(staging() / "publication.json", *record_text, 0600);
    return verify_minecraft_publication_record(state(), journal, container);
  }
  helper_journal::Journal journal;
  engine::InspectedContainer container;
  std::optional<std::string> record_text;
};

// The refusals fall into groups: a container not proved unstarted, a file that is absent, and
// files that are present but disagree. Each group of absent files has its own message, while
// disagreements share one.
TEST(VerifyMinecraftPublicationRecord, AcceptsOnlyTheExactPreparedRecord) {
  struct Case {
    std::string what;
    std::function<void(PreparedLeftBehind&)> change;
    std::string message;
  };
  const std::string unproven = "原任务、占用或未提交凭据无法核实";
  const Case cases[] = {
      {"prepared, never started", [](PreparedLeftBehind&) {}, ""},
      {"journal already started",
       [](PreparedLeftBehind& p) { p.journal.phase = helper_journal::HelperPhase::Started; }, "未证实原容器从未启动"},
      {"stop attempted", [](PreparedLeftBehind& p) { p.journal.stop_attempted = true; }, "未证实原容器从未启动"},
      {"container ran", [](PreparedLeftBehind& p) { p.container.state.status = "exited"; }, "未证实原容器从未启动"},
      {"container has a start time",
       [](PreparedLeftBehind& p) { p.container.state.started_at = "2026-01-01T00:00:00Z"; }, "未证实原容器从未启动"},
      {"another container",
       [](PreparedLeftBehind& p) { p.container.id = std::string(64, 'f'); }, "未证实原容器从未启动"},
      {"a Steam journal", [](PreparedLeftBehind& p) { p.journal.minecraft = false; }, "未证实原容器从未启动"},
      {"no claim", [](PreparedLeftBehind& p) { p.claim = nullptr; }, "原认领缺失"},
      {"no record", [](PreparedLeftBehind& p) { p.record_text.reset(); }, "原提交凭据缺失"},
      {"no install record", [](PreparedLeftBehind& p) { p.install = nullptr; }, "原安装记录缺失"},
      {"no lease", [](PreparedLeftBehind& p) { p.lease = nullptr; }, "原租约缺失"},
      {"committing",
       [](PreparedLeftBehind& p) {
         // Task and nonce still match, so the status alone must refuse. Once "committing" is
         // recorded, the file may already have been given its name.
         p.record_text = publication_record_text(p.request.task_id, p.request.nonce, PublicationStatus::Committing,
                                                 std::nullopt);
       },
       unproven},
      {"record of another nonce",
       [](PreparedLeftBehind& p) {
         // The status is the accepted one, but a fresh nonce ties the record to a different
         // publication of the same task.
         p.record_text =
             publication_record_text(p.request.task_id, core::Uuid::v4(), PublicationStatus::Prepared, std::nullopt);
       },
       unproven},
      {"claim of another stage", [&](PreparedLeftBehind& p) { p.claim["stage"]["kind"] = "probe"; }, unproven},
      {"claim with an invalid timeout", [&](PreparedLeftBehind& p) { p.claim["timeoutSeconds"] = 121; }, unproven},
      {"claim of another engine", [&](PreparedLeftBehind& p) { p.journal.engine_id = "OTHER"; }, unproven},
      {"lease without instance", [&](PreparedLeftBehind& p) { p.lease.erase("instance"); }, unproven},
      {"install record naming another instance",
       [&](PreparedLeftBehind& p) { p.install["target"]["instanceId"] = core::Uuid::v4().str(); }, unproven},
      {"install record with a proof", [&](PreparedLeftBehind& p) { p.install["proof"] = "done"; }, unproven},
      {"root differing from the lease scope",
       [&](PreparedLeftBehind& p) { p.install["root"]["leaf"] = nullptr; }, unproven},
  };
  for (const Case& c : cases) {
    PreparedLeftBehind left;
    // The change must precede check_record(), which writes the members out and then verifies them.
    c.change(left);
    FileResult<void> checked = left.check_record();
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << c.what << ": " << checked.error().full_text();
    } else {
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ(checked.error().message, c.message) << c.what;
    }
  }
}

}  // namespace
}  // namespace vantreel::mod_writer
