// A directory bind-mounted under another path is the same directory: its
// scope is caught by identity although no path lies inside the other. Runs
// as root, in a child process with a private mount namespace.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "scratch.hpp"
#include "sorvane/leases.hpp"

namespace sorvane {
namespace {

namespace fs = std::filesystem;

// 0 when every check held; the number of the failing check otherwise.
int check_bind(const fs::path& root) {
  if (::unshare(CLONE_NEWNS) != 0) return 100;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 101;
  fs::create_directories(root / "srv/games/a");
  fs::create_directories(root / "mnt/elsewhere");
  if (::mount((root / "srv/games").c_str(), (root / "mnt/elsewhere").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return 102;
  }
  auto lease = resolve_maintenance_scope((root / "srv/games").string());
  auto bound = resolve_maintenance_scope((root / "mnt/elsewhere").string());
  auto bound_child = resolve_maintenance_scope((root / "mnt/elsewhere/a").string());
  auto unrelated = resolve_maintenance_scope((root / "mnt").string());
  if (!lease || !bound || !bound_child || !unrelated) return 1;
  if (bound->path == lease->path) return 2;
  if (!scopes_overlap(*lease, *bound) || !scopes_overlap(*bound, *lease)) return 3;
  if (!scope_leaves_equal(*lease, *bound)) return 4;
  if (!scopes_overlap(*lease, *bound_child)) return 5;
  // The parent of the bind target is not the leased directory's ancestor.
  if (scopes_overlap(*lease, *unrelated)) return 6;
  ::umount((root / "mnt/elsewhere").c_str());
  return 0;
}

TEST(ScopeOverlapRoot, ABindOfTheSameDirectoryElsewhereIsCaughtByIdentity) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  testing::Scratch dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(check_bind(dir.path()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace sorvane
