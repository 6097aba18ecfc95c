// The helper journal: its text, its claim, its files and the scans.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "vantreel/helper_journal/journal.hpp"
#include "vantreel_testing/temp_dir.hpp"

namespace vantreel::helper_journal {
namespace {

namespace fs = std::filesystem;
using vantreel::testing::read_file;
using ScratchDir = vantreel::testing::TempDir;
using vantreel::testing::write_file;

// The parse result is dereferenced unchecked, so the text must be a valid UUID.
core::Uuid uuid(std::string_view text) { return *core::Uuid::parse(text); }

const core::Uuid kNode = uuid("9b2c5f3e-8d41-4c7a-a1e2-3f4b5c6d7e8f");
const core::Uuid kTask = uuid("11111111-2222-4333-8444-555555555555");
const core::Uuid kAccount = uuid("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
const std::string kImage = "sha256:" + std::string(64, 'a');
const std::string kContainer(64, 'c');

// A Steam journal with account, container and start time empty and no stop attempted. Tests change
// only the fields they are about.
Journal journal(std::string_view nonce, HelperPhase phase) {
  Journal j;
  j.node = kNode;
  j.task_id = kTask;
  j.nonce = uuid(nonce);
  j.engine_id = "ENGINE-1";
  j.image = kImage;
  j.phase = phase;
  return j;
}

// The state directory is the scratch directory itself, so the helper directories appear directly
// below it.
StatePaths paths_of(const ScratchDir& dir) { return StatePaths{dir.path(), dir / "vantreel-data", {}}; }

// lstat looks at the entry itself instead of following a symlink. The mask drops the file type and
// keeps the permission, set-id and sticky bits.
mode_t mode_of(const fs::path& path) {
  // Zeroed, so a failed lstat yields mode 0 and the comparison with 0700 or 0600 fails.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(HelperJournalText, WritesKeysInOrderWithNullsAndMinecraftOnlyWhenTrue) {
  Journal steam = journal("01234567-89ab-4cde-8f01-23456789abcd", HelperPhase::Creating);
  // Comparing the whole text pins the key order, the nulls and the absence of `minecraft` between
  // `accountId` and `engineId`.
  EXPECT_EQ(write_journal_text(steam),
            R"({"node":"9b2c5f3e-8d41-4c7a-a1e2-3f4b5c6d7e8f","taskId":"11111111-2222-4333-8444-555555555555",)"
            R"("nonce":"01234567-89ab-4cde-8f01-23456789abcd","accountId":null,"engineId":"ENGINE-1",)"
            R"("image":")" + kImage + R"(","container":null,"startedAt":null,"phase":"creating","stopAttempted":false})");

  Journal minecraft = steam;
  minecraft.minecraft = true;
  // The text format does not tie the fields to each other, so a Minecraft journal with an account
  // is fine here; it shows where `minecraft` lands when both are written.
  minecraft.account_id = kAccount;
  minecraft.container = kContainer;
  minecraft.started_at = "2024-05-01T10:00:00.123456789Z";
  minecraft.phase = HelperPhase::Stopping;
  minecraft.stop_attempted = true;
  const std::string text = write_journal_text(minecraft);
  EXPECT_NE(text.find(R"("accountId":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","minecraft":true,"engineId")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("phase":"stopping","stopAttempted":true})"), std::string::npos) << text;

  // Equality covers every field, so a value lost or altered on the way through the text shows up
  // here.
  for (const Journal& j : {steam, minecraft}) {
    auto back = read_journal_text(write_journal_text(j));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, j);
  }
}

TEST(HelperJournalText, EveryPhaseByItsName) {
  // The names are spelled out instead of taken from the name table, so an enum and a table that no
  // longer share one order would fail the test.
  const std::array<std::pair<HelperPhase, std::string_view>, 7> phases{{
      {HelperPhase::Creating, "creating"},
      {HelperPhase::Created, "created"},
      {HelperPhase::Starting, "starting"},
      {HelperPhase::Started, "started"},
      {HelperPhase::Stopping, "stopping"},
      {HelperPhase::Removing, "removing"},
      {HelperPhase::Cleaned, "cleaned"},
  }};
  for (const auto& p : phases) {
    const Journal j = journal("01234567-89ab-4cde-8f01-23456789abcd", p.first);
    const std::string text = write_journal_text(j);
    EXPECT_NE(text.find("\"phase\":\"" + std::string(p.second) + "\""), std::string::npos) << text;
    auto back = read_journal_text(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->phase, p.first);
  }
}

// The required fields up to the nonce. The text ends in a comma, so something must always follow
// it.
constexpr std::string_view kHead =
    R"("node":"9b2c5f3e-8d41-4c7a-a1e2-3f4b5c6d7e8f","taskId":"11111111-2222-4333-8444-555555555555",)"
    R"("nonce":"01234567-89ab-4cde-8f01-23456789abcd",)";
constexpr std::string_view kTail = R"("engineId":"E","image":"I","phase":"created","stopAttempted":false)";

// A non-empty `middle` must end with a comma, because the tail follows directly. Passing another
// tail leaves out a required key or changes its value.
std::string object(std::string_view middle, std::string_view tail = kTail) {
  return "{" + std::string(kHead) + std::string(middle) + std::string(tail) + "}";
}

// The writer puts the optional values out as null, but the reader also accepts a text without
// those keys.
TEST(HelperJournalText, AbsentAndNullOptionalsReadTheSame) {
  auto absent = read_journal_text(object(""));
  auto nulls = read_journal_text(object(R"("accountId":null,"container":null,"startedAt":null,)"));
  ASSERT_TRUE(absent) << absent.error();
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(*absent, *nulls);
  EXPECT_FALSE(absent->minecraft);
  EXPECT_FALSE(absent->account_id);
  // Written back, a Steam journal still carries no `minecraft`.
  EXPECT_EQ(write_journal_text(*absent).find("minecraft"), std::string::npos);
}

TEST(HelperJournalText, RefusesUnknownDuplicateMissingAndBadValues) {
  // The message lists the keys in record order, including `minecraft`, although the writer usually
  // omits it.
  const std::string expected_keys =
      "expected one of `node`, `taskId`, `nonce`, `accountId`, `minecraft`, `engineId`, `image`, `container`, "
      "`startedAt`, `phase`, `stopAttempted`";
  // Only the start of the message is compared, so text after the prefix does not matter.
  struct Case {
    std::string text;
    std::string error_prefix;
  };
  // The unknown key is refused even with a null value. In the duplicate case `image` comes once
  // from the middle as "J" and again from the default tail as "I". The missing-field cases each
  // drop one key from the tail.
  const Case cases[] = {
      {object(R"("acountId":null,)"), "unknown field `acountId`, " + expected_keys},
      {object(R"("image":"J",)"), "duplicate field `image`"},
      {object("", R"("engineId":"E","image":"I","stopAttempted":false)"), "missing field `phase`"},
      {object("", R"("engineId":"E","image":"I","phase":"created")"), "missing field `stopAttempted`"},
      {object("", R"("image":"I","phase":"created","stopAttempted":false)"), "missing field `engineId`"},
      {object("", R"("engineId":"E","image":"I","phase":"done","stopAttempted":false)"),
       "unknown variant `done`, expected one of `creating`, `created`, `starting`, `started`, `stopping`, `removing`, "
       "`cleaned`"},
      {object(R"("accountId":"not-a-uuid",)"), "UUID parsing failed"},
  };
  for (const Case& c : cases) {
    auto read = read_journal_text(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().starts_with(c.error_prefix)) << read.error();
  }
}

TEST(HelperJournalClaim, MakesPrivateFilesAndRefusesASecondClaim) {
  ScratchDir dir;
  const auto nonce = uuid("01234567-89ab-4cde-8f01-23456789abcd");
  {
    // Lives until the inner block ends; the claim after the block depends on that release.
    auto first = claim_helper_journal(paths_of(dir), kSteamHelperDir, nonce);
    ASSERT_TRUE(first) << first.error().full_text();
    EXPECT_EQ(first->dir(), dir / "steam-docker-helpers");
    EXPECT_EQ(first->journal_path(), dir / "steam-docker-helpers" / (nonce.str() + ".json"));
    EXPECT_EQ(mode_of(dir / "steam-docker-helpers"), 0700u);
    EXPECT_EQ(mode_of(first->dir() / (nonce.str() + ".lock")), 0600u);
    // Claiming creates the lock file but no journal, so a nonce can be locked before anything is
    // recorded for it.
    EXPECT_FALSE(fs::exists(first->journal_path()));

    // Refused even within one process: a flock belongs to the open file description, and each
    // claim opens the lock file anew.
    auto second = claim_helper_journal(paths_of(dir), kSteamHelperDir, nonce);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, kClaimHeld);
    EXPECT_TRUE(second.error().cause);
    // Another nonce is free.
    EXPECT_TRUE(claim_helper_journal(paths_of(dir), kSteamHelperDir, uuid("01234567-89ab-4cde-8f01-23456789abce")));
  }
  EXPECT_TRUE(claim_helper_journal(paths_of(dir), kSteamHelperDir, nonce));
  // Dropping the claim releases the lock but leaves its file in place.
  EXPECT_TRUE(fs::exists(dir / "steam-docker-helpers" / (nonce.str() + ".lock")));
}

TEST(HelperJournalClaim, ExcludesAnotherProcess) {
  ScratchDir dir;
  const auto nonce = uuid("01234567-89ab-4cde-8f01-23456789abcd");
  // The child reports its result through `ready`; the parent lets it go through `release`.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The claim is taken after the fork, so the child has its own open lock file. A descriptor
    // inherited from the parent would share the parent's lock instead of competing with it.
    auto claim = claim_helper_journal(paths_of(dir), kMinecraftHelperDir, nonce);
    const char verdict = claim ? 'y' : 'n';
    (void)!::write(ready[1], &verdict, 1);
    // This read blocks and keeps the claim alive until the parent writes. The child then leaves
    // through _exit, which runs no destructors, so it does not remove the scratch directory the
    // parent still uses; the kernel closes the descriptor and thereby frees the lock.
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  // Waiting for the verdict makes sure the child holds the lock before the parent tries.
  char verdict = 0;
  ASSERT_EQ(::read(ready[0], &verdict, 1), 1);
  ASSERT_EQ(verdict, 'y');
  auto refused = claim_helper_journal(paths_of(dir), kMinecraftHelperDir, nonce);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kClaimHeld);
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  // The lock goes away with the child's exit, so the parent must reap it before claiming again;
  // otherwise the last claim could come too early.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(claim_helper_journal(paths_of(dir), kMinecraftHelperDir, nonce));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST(HelperJournalClaim, RefusesADirectoryThatIsNotPrivate) {
  ScratchDir dir;
  // The directory already exists when the claim is made, so its mode is checked and not set. A
  // separate chmod gives exactly 0750 whatever the umask is; group access alone is enough for a
  // refusal.
  fs::create_directory(dir / "steam-docker-helpers");
  ::chmod((dir / "steam-docker-helpers").c_str(), 0750);
  auto claim = claim_helper_journal(paths_of(dir), kSteamHelperDir, kTask);
  ASSERT_FALSE(claim);
  EXPECT_TRUE(claim.error().message.starts_with("Docker 私有目录类型或权限不正确：")) << claim.error().message;
}

TEST(HelperJournalFile, SavesAndLoadsThroughTheClaim) {
  ScratchDir dir;
  Journal j = journal("01234567-89ab-4cde-8f01-23456789abcd", HelperPhase::Creating);
  auto claim = claim_helper_journal(paths_of(dir), kSteamHelperDir, j.nonce);
  ASSERT_TRUE(claim);
  // Before the first save the load succeeds with an empty optional, which is different from a
  // failed load.
  auto none = load_helper_journal(claim->journal_path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(save_helper_journal(*claim, j));
  // The second save goes over an existing journal and must replace its content completely.
  j.phase = HelperPhase::Created;
  j.container = kContainer;
  ASSERT_TRUE(save_helper_journal(*claim, j));
  EXPECT_EQ(read_file(claim->journal_path()), write_journal_text(j));
  EXPECT_EQ(mode_of(claim->journal_path()), 0600u);
  auto loaded = load_helper_journal(claim->journal_path());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, j);
  // Only the journal and its lock remain.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(claim->dir())) names.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{j.nonce.str() + ".json", j.nonce.str() + ".lock"}));
}

TEST(HelperJournalFile, ReadsUpToItsLimitAndRefusesTheRest) {
  ScratchDir dir;
  const std::string text = write_journal_text(journal("01234567-89ab-4cde-8f01-23456789abcd", HelperPhase::Started));
  const auto path = dir / "j.json";
  // JSON allows trailing whitespace, so padding with spaces brings the file to exactly 8192 bytes
  // and leaves the journal valid.
  write_file(path, text + std::string(kJournalLimit - text.size(), ' '));
  EXPECT_TRUE(load_helper_journal(path));
  // One space more makes 8193 bytes, the smallest size that is refused.
  write_file(path, text + std::string(kJournalLimit + 1 - text.size(), ' '));
  auto over = load_helper_journal(path);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, kFileOverLimit);

  // The content is valid and within the limit; only the group read bit makes this fail, and as a
  // read error, not a parse error.
  write_file(path, text, 0640);
  auto shared = load_helper_journal(path);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().message, "无法读取 " + path.string());

  // Well-formed JSON without the required fields: the read succeeds, the parse fails, and the
  // parser's message becomes the cause.
  write_file(path, "{}");
  auto broken = load_helper_journal(path);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "无法解析 " + path.string());
  EXPECT_TRUE(broken.error().cause);
}

// Writes journals straight into the directories without a claim, so tests can use file names and
// contents that a claim would not produce. GoogleTest builds a new fixture, and with it a new
// scratch directory, for each test.
class HelperJournalScan : public ::testing::Test {
 protected:
  void put(std::string_view dir_name, std::string_view file_name, const Journal& j) {
    fs::create_directories(dir / dir_name);
    ::chmod((dir / dir_name).c_str(), 0700);
    write_file(dir / dir_name / file_name, write_journal_text(j));
  }
  // Putting a journal with the same nonce again overwrites the file; tests use this to move a
  // journal to another phase.
  void put(const Journal& j) { put(kSteamHelperDir, j.nonce.str() + ".json", j); }

  ScratchDir dir;
};

TEST_F(HelperJournalScan, MissingOrEmptyDirectoryHasNothing) {
  // Comparing a result with a plain value is true only if the call succeeded, so an error would
  // fail these checks too.
  EXPECT_EQ(scan_helper_journals(dir.path(), kMinecraftHelperDir), false);
  EXPECT_EQ(scan_steam_helper_journals(dir.path(), std::nullopt), false);
  EXPECT_EQ(scan_steam_helper_journals_matching(dir.path(), "ENGINE-1", kImage), false);
  EXPECT_EQ(list_steam_helper_journals_of_task(dir.path(), kNode, kTask), std::vector<core::Uuid>{});
  fs::create_directory(dir / kSteamHelperDir);
  EXPECT_EQ(scan_steam_helper_journals(dir.path(), std::nullopt), false);
}

TEST_F(HelperJournalScan, CountsOnlyUnfinishedJournals) {
  put(journal("00000000-0000-4000-8000-000000000001", HelperPhase::Cleaned));
  put(journal("00000000-0000-4000-8000-000000000002", HelperPhase::Cleaned));
  EXPECT_EQ(scan_helper_journals(dir.path(), kSteamHelperDir), false);
  EXPECT_EQ(scan_steam_helper_journals(dir.path(), std::nullopt), false);
  // One unfinished journal among cleaned ones is enough to turn the answer to true.
  put(journal("00000000-0000-4000-8000-000000000003", HelperPhase::Stopping));
  EXPECT_EQ(scan_helper_journals(dir.path(), kSteamHelperDir), true);
  EXPECT_EQ(scan_steam_helper_journals(dir.path(), std::nullopt), true);
  // The Minecraft directory is another one.
  EXPECT_EQ(scan_helper_journals(dir.path(), kMinecraftHelperDir), false);
}

TEST_F(HelperJournalScan, AccountScanIgnoresOtherAccountsAndAnonymousJournals) {
  Journal other = journal("00000000-0000-4000-8000-000000000001", HelperPhase::Started);
  other.account_id = uuid("ffffffff-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  put(other);
  put(journal("00000000-0000-4000-8000-000000000002", HelperPhase::Creating));  // anonymous
  // The account's only journal is cleaned, while the two unfinished ones belong to another account
  // and to nobody. So the account scan says false and the scan without an account says true.
  Journal mine = journal("00000000-0000-4000-8000-000000000003", HelperPhase::Cleaned);
  mine.account_id = kAccount;
  put(mine);
  EXPECT_EQ(scan_steam_helper_journals(dir.path(), kAccount), false);
  EXPECT_EQ(scan_steam_helper_journals(dir.path(), std::nullopt), true);
  mine.phase = HelperPhase::Removing;
  put(mine);
  EXPECT_EQ(scan_steam_helper_journals(dir.path(), kAccount), true);
}

TEST_F(HelperJournalScan, MatchingScanSeesOnlyCreatingOnTheSameEngineAndImage) {
  // Unfinished, but past Creating, so the engine and image match without the journal counting.
  Journal j = journal("00000000-0000-4000-8000-000000000001", HelperPhase::Created);
  put(j);
  EXPECT_EQ(scan_steam_helper_journals_matching(dir.path(), "ENGINE-1", kImage), false);
  j.phase = HelperPhase::Creating;
  put(j);
  EXPECT_EQ(scan_steam_helper_journals_matching(dir.path(), "ENGINE-1", kImage), true);
  EXPECT_EQ(scan_steam_helper_journals_matching(dir.path(), "ENGINE-2", kImage), false);
  EXPECT_EQ(scan_steam_helper_journals_matching(dir.path(), "ENGINE-1", "sha256:" + std::string(64, 'b')), false);
}

TEST_F(HelperJournalScan, ReadsOnlyJsonNamesAndFailsOnWhatItCannotRead) {
  const Journal busy = journal("00000000-0000-4000-8000-000000000001", HelperPhase::Started);
  // The extension is compared with case, and only the last one counts: "x.json.bak" has ".bak". A
  // name whose only dot is the leading one, like the .tmp- file, has none.
  put(kSteamHelperDir, "x.JSON", busy);
  put(kSteamHelperDir, "x.json.bak", busy);
  put(kSteamHelperDir, ".tmp-00000000-0000-4000-8000-000000000009", busy);
  write_file(dir / kSteamHelperDir / "y.lock", "");
  // The journals are all in phase Started, so reading even one of them would make this true.
  EXPECT_EQ(scan_steam_helper_journals(dir.path(), std::nullopt), false);

  // The walk goes by name and not by entry type, so this directory is opened as a journal and
  // fails as unreadable.
  fs::create_directory(dir / kSteamHelperDir / "sub.json");
  auto sub = scan_steam_helper_journals(dir.path(), std::nullopt);
  ASSERT_FALSE(sub);
  EXPECT_TRUE(sub.error().message.starts_with("无法读取 ")) << sub.error().message;
  // Removed so that bad.json is the only entry that can fail; otherwise the message would depend
  // on the listing order.
  fs::remove(dir / kSteamHelperDir / "sub.json");

  write_file(dir / kSteamHelperDir / "bad.json", R"({"nod":1})");
  const std::string expected = "无法解析 " + (dir / kSteamHelperDir / "bad.json").string();
  auto bad = scan_helper_journals(dir.path(), kSteamHelperDir);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, expected);
  EXPECT_EQ(scan_steam_helper_journals(dir.path(), kAccount).error().message, expected);
  // Neither argument matches anything, yet the scan fails: a journal is parsed before it is
  // compared.
  EXPECT_EQ(scan_steam_helper_journals_matching(dir.path(), "E", "I").error().message, expected);
}

TEST_F(HelperJournalScan, FailsWhenTheDirectoryCannotBeListed) {
  // opendir then fails with ENOTDIR, which is not the missing directory that counts as empty.
  write_file(dir / kSteamHelperDir, "not a directory");
  auto listed = scan_steam_helper_journals(dir.path(), std::nullopt);
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().message.find("os error"), std::string::npos) << listed.error().message;
}

TEST_F(HelperJournalScan, TaskListingGivesUnfinishedNoncesOfTheTask) {
  put(journal("00000000-0000-4000-8000-000000000001", HelperPhase::Started));
  put(journal("00000000-0000-4000-8000-000000000002", HelperPhase::Cleaned));
  Journal other_task = journal("00000000-0000-4000-8000-000000000003", HelperPhase::Started);
  other_task.task_id = uuid("99999999-2222-4333-8444-555555555555");
  // The foreign node would fail the listing if the task matched; the task comparison comes first
  // and skips it.
  other_task.node = uuid("88888888-2222-4333-8444-555555555555");  // not ours, but not asked for
  put(other_task);
  auto listed = list_steam_helper_journals_of_task(dir.path(), kNode, kTask);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(*listed, std::vector<core::Uuid>{uuid("00000000-0000-4000-8000-000000000001")});
}

TEST_F(HelperJournalScan, TaskListingRefusesJournalsThatAreNotOurs) {
  struct Case {
    std::string what;
    std::function<void(Journal&)> change;
    // The default name is formed after `change` has run, so the nil nonce journal is stored under
    // its own nil name and only the nil check can refuse it.
    std::string file_name;  // empty: "<nonce>.json"
  };
  const Case cases[] = {
      {"another node", [](Journal& j) { j.node = uuid("88888888-2222-4333-8444-555555555555"); }, ""},
      {"a Minecraft journal", [](Journal& j) { j.minecraft = true; }, ""},
      {"the nil nonce", [](Journal& j) { j.nonce = core::Uuid{}; }, ""},
      {"another file name", [](Journal&) {}, "copy.json"},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so the refused journal of one case cannot cause the failure
    // of the next.
    ScratchDir scratch;
    // Cleaned on purpose: a foreign journal must fail the listing even when its nonce would not
    // have been returned.
    Journal j = journal("00000000-0000-4000-8000-000000000001", HelperPhase::Cleaned);
    c.change(j);
    fs::create_directory(scratch / kSteamHelperDir);
    ::chmod((scratch / kSteamHelperDir).c_str(), 0700);
    write_file(scratch / kSteamHelperDir / (c.file_name.empty() ? j.nonce.str() + ".json" : c.file_name),
               write_journal_text(j));
    auto listed = list_steam_helper_journals_of_task(scratch.path(), kNode, kTask);
    ASSERT_FALSE(listed) << c.what;
    EXPECT_EQ(listed.error().message, kForeignJournal) << c.what;
  }
}

TEST_F(HelperJournalScan, ACopyUnderAnotherNameFailsTheTaskListingButCountsInTheScans) {
  const Journal j = journal("00000000-0000-4000-8000-000000000001", HelperPhase::Creating);
  put(j);
  // The same nonce is now stored twice. The listing does not stop at the good file, so it meets
  // the copy in either listing order and refuses its name. The scans do not compare names, so both
  // files count there.
  put(kSteamHelperDir, "copy.json", j);
  auto listed = list_steam_helper_journals_of_task(dir.path(), kNode, kTask);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, kForeignJournal);
  EXPECT_EQ(scan_steam_helper_journals(dir.path(), std::nullopt), true);
  EXPECT_EQ(scan_steam_helper_journals_matching(dir.path(), "ENGINE-1", kImage), true);
  EXPECT_EQ(scan_helper_journals(dir.path(), kSteamHelperDir), true);
}

}  // namespace
}  // namespace vantreel::helper_journal
