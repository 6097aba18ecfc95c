// The SteamCMD home and the claimed download directory of a helper run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "vantreel/steam_helper/host_dirs.hpp"
#include "vantreel_testing/leases.hpp"

namespace vantreel::steam_helper {
namespace {

namespace fs = std::filesystem;
using ScratchDir = vantreel::testing::TempDir;
using testing::LeaseSpec;
using testing::scope_of;
using testing::write_leases;

// Runs check_steamcmd_home and check_claimed_server_directory against real directories under a
// temporary state directory. SteamHome supplies the state paths and lays out a home for a request;
// ClaimedDirectory builds on it with an install target and a lease for the task that the requests
// name. Each test puts the disk into one state, calls the check, then changes that state for the
// next call, so the order of steps within a test matters. Refusals are compared with their message
// constants, which keeps one reason from passing for another.
constexpr std::string_view kTask = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kAccount = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Dereferences the parse result unchecked, so pass only literals known to be valid.
core::Uuid uuid(std::string_view text) { return *core::Uuid::parse(text); }

// The task is fixed but the nonce is new on each call, so two calls stand for two runs of one
// task. The account id and login name are set together or not at all.
RunRequest request(Stage stage, bool with_account = false) {
  RunRequest r{uuid(kTask), core::Uuid::v4(), std::nullopt, std::nullopt, std::move(stage)};
  if (with_account) {
    r.account_id = uuid(kAccount);
    r.login_name = "steamuser";
  }
  return r;
}

stage::Download download(bool root_layout) { return stage::Download{740, false, false, std::nullopt, root_layout}; }

class SteamHome : public ::testing::Test {
 protected:
  StatePaths paths() const { return StatePaths{dir.path(), dir / "vantreel-data", {}}; }
  // Follows the layout the check expects: accounts/<account id> when the request has an account,
  // otherwise transient/<nonce>.
  fs::path make_home(const RunRequest& r, mode_t mode = 0700) const {
    const auto home = r.account_id ? dir / "steam-deployment-data/accounts" / r.account_id->str()
                                   : dir / "steam-deployment-data/transient" / r.nonce.str();
    // Directories are created with a mode cut by the umask, so the chmod that follows is what
    // makes the mode exact.
    fs::create_directories(home);
    ::chmod(home.c_str(), mode);
    return home;
  }
  ScratchDir dir;
};

TEST_F(SteamHome, OneHomePerAnonymousRunAndOnePerAccount) {
  const RunRequest first = request(stage::Probe{});
  const RunRequest second = request(stage::Probe{});
  const RunRequest account = request(stage::Login{}, true);
  for (const RunRequest* r : {&first, &second, &account}) make_home(*r);
  auto a = check_steamcmd_home(paths(), first);
  auto b = check_steamcmd_home(paths(), second);
  // If a holds, the failure must be b's, so the message comes from whichever result has an error.
  ASSERT_TRUE(a && b) << (a ? b.error().message : a.error().message);
  EXPECT_NE(a->path, b->path);
  EXPECT_EQ(a->path, dir / "steam-deployment-data/transient" / first.nonce.str());
  EXPECT_TRUE(S_ISDIR(a->status.st_mode));

  // Another nonce and another stage, but the same account: the home depends on the account id
  // alone.
  RunRequest other_run = request(stage::Download{1, false, false, {}, false}, true);
  auto shared = check_steamcmd_home(paths(), other_run);
  auto mine = check_steamcmd_home(paths(), account);
  ASSERT_TRUE(shared && mine);
  EXPECT_EQ(shared->path, mine->path);
  EXPECT_EQ(mine->path, dir / "steam-deployment-data/accounts" / std::string(kAccount));
}

TEST_F(SteamHome, RefusesWhatIsNotAPrivateRealDirectory) {
  // No home is made for this run; the check reports that with a cause and does not create one.
  const RunRequest missing = request(stage::Probe{});
  auto absent = check_steamcmd_home(paths(), missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, kHomeNotReady);
  EXPECT_TRUE(absent.error().cause);

  const RunRequest shared = request(stage::Probe{});
  // Group read and search are enough for a refusal, even though the owner is right.
  make_home(shared, 0750);
  EXPECT_EQ(check_steamcmd_home(paths(), shared).error().message, kHomeOwnerOrMode);

  const RunRequest linked = request(stage::Probe{});
  // The link leads to a home that would pass by itself, so the refusal can come only from the
  // link. Making that home also creates the transient directory the link is placed in.
  const fs::path real = make_home(request(stage::Probe{}));
  fs::create_directory_symlink(real, dir / "steam-deployment-data/transient" / linked.nonce.str());
  EXPECT_EQ(check_steamcmd_home(paths(), linked).error().message, kHomeOwnerOrMode);

  // Only root can give a directory to another user, so other users skip this part.
  if (::geteuid() == 0) {
    const RunRequest foreign = request(stage::Probe{});
    const fs::path home = make_home(foreign);
    ASSERT_EQ(::chown(home.c_str(), 4242, 4242), 0);
    EXPECT_EQ(check_steamcmd_home(paths(), foreign).error().message, kHomeOwnerOrMode);
  }
}

TEST_F(SteamHome, RefusesAStateDirectoryReachedThroughALink) {
  const RunRequest r = request(stage::Probe{});
  make_home(r);
  ScratchDir other;
  const fs::path alias = other / "state";
  fs::create_directory_symlink(dir.path(), alias);
  // S itself is a symbolic link: its lstat owner is ours, but the canonical
  // path of the home differs.
  auto redirected = check_steamcmd_home(StatePaths{alias, alias / "vantreel-data", {}}, r);
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().message, kHomeRedirected);

  // A component between S and the home.
  const RunRequest through = request(stage::Probe{});
  // This directory has the right name, owner and mode, which leaves the redirected path as the one
  // thing to refuse.
  fs::create_directories(dir / "elsewhere" / through.nonce.str());
  ::chmod((dir / "elsewhere" / through.nonce.str()).c_str(), 0700);
  // The rename frees the name transient, so that the link can take its place.
  fs::rename(dir / "steam-deployment-data/transient", dir / "transient-real");
  fs::create_directory_symlink(dir / "elsewhere", dir / "steam-deployment-data/transient");
  EXPECT_EQ(check_steamcmd_home(paths(), through).error().message, kHomeRedirected);
}

class ClaimedDirectory : public SteamHome {
 protected:
  // The base class has already built dir, so the target exists before a test body takes its scope.
  ClaimedDirectory() { fs::create_directories(target()); }
  fs::path target() const { return dir / "instances/one"; }
  void lease(sorvane::Scope scope) const { write_leases(dir.path(), {LeaseSpec{std::string(kTask), {}, scope}}); }
};

TEST_F(ClaimedDirectory, OnlyADownloadReadsTheLeases) {
  // For these stages the result is a success that holds an empty optional: no directory is
  // claimed, and that is no error.
  for (const Stage& s : {Stage{stage::Probe{}}, Stage{stage::Login{}}, Stage{stage::VerifyLogin{}},
                         Stage{stage::InspectAppInfo{1}}}) {
    auto none = check_claimed_server_directory(paths(), request(s));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  EXPECT_FALSE(fs::exists(dir / "sorvane"));

  // With still no lease written, the download stage turns the same situation into a refusal.
  auto unclaimed = check_claimed_server_directory(paths(), request(download(false)));
  ASSERT_FALSE(unclaimed);
  EXPECT_EQ(unclaimed.error().message, kNoClaimedDirectory);
}

TEST_F(ClaimedDirectory, TheLeasedDirectoryMustStillBeTheSameObject) {
  sorvane::Scope recorded = scope_of(target());
  lease(recorded);
  auto same = check_claimed_server_directory(paths(), request(download(true)));
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(*same, target());

  sorvane::Scope other = recorded;
  // The directory on disk is untouched; altering the recorded leaf has the same effect as
  // replacing the directory after it was leased.
  other.leaf = "0:0:None";
  lease(other);
  EXPECT_EQ(check_claimed_server_directory(paths(), request(download(true))).error().message,
            kTargetIdentityChanged);

  // Leased before it existed: no identity to prove.
  sorvane::Scope planned = recorded;
  planned.leaf.reset();
  lease(planned);
  EXPECT_EQ(check_claimed_server_directory(paths(), request(download(true))).error().message,
            kTargetIdentityChanged);
}

TEST_F(ClaimedDirectory, ServerLayoutChecksTheServerChild) {
  lease(scope_of(target()));
  auto absent = check_claimed_server_directory(paths(), request(download(false)));
  ASSERT_TRUE(absent) << absent.error().message;
  // A missing server child is accepted, and the result is the leased directory itself, not its
  // server child.
  EXPECT_EQ(*absent, target());

  fs::create_directory(dir / "elsewhere");
  // The link's target is a real directory, so this passes only if the check looks at the link
  // without following it.
  fs::create_directory_symlink(dir / "elsewhere", target() / "server");
  EXPECT_EQ(check_claimed_server_directory(paths(), request(download(false))).error().message,
            kServerNotDirectory);
  // The root layout never looks at it.
  EXPECT_TRUE(check_claimed_server_directory(paths(), request(download(true))));

  // Removes the link, not the directory behind it, and frees the name for a real directory.
  fs::remove(target() / "server");
  fs::create_directory(target() / "server");
  EXPECT_TRUE(check_claimed_server_directory(paths(), request(download(false))));
}

}  // namespace
}  // namespace vantreel::steam_helper
