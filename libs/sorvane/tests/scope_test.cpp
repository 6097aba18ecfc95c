// Object identities, the resolution of a directory into a scope, and the
// overlap rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "scratch.hpp"
#include "sorvane/leases.hpp"

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using testing::Scratch;

TEST(ObjectIdentity, WritesTheBirthTimeAsADuration) {
  struct Case {
    std::optional<BirthTime> born;
    std::string_view text;
  };
  // The cases sit on the unit borders: 999 ns stays in ns, 1'000 becomes 1µs, and a whole second
  // drops the point. One nanosecond after a full second needs eight zeros before its digit, which
  // the starting divisor of 100'000'000 supplies. Zero is written as 0ns, unlike a birth time that
  // is not known.
  const Case cases[] = {
      {std::nullopt, "8:97:None"},
      {BirthTime{100, 250'000'000}, "8:97:Some(100.25s)"},
      {BirthTime{1, 0}, "8:97:Some(1s)"},
      {BirthTime{1'700'000'000, 1}, "8:97:Some(1700000000.000000001s)"},
      {BirthTime{5, 123'456'789}, "8:97:Some(5.123456789s)"},
      {BirthTime{0, 500'000'000}, "8:97:Some(500ms)"},
      {BirthTime{0, 1'500'000}, "8:97:Some(1.5ms)"},
      {BirthTime{0, 1'000}, "8:97:Some(1\u00b5s)"},
      {BirthTime{0, 2'050}, "8:97:Some(2.05\u00b5s)"},
      {BirthTime{0, 999}, "8:97:Some(999ns)"},
      {BirthTime{0, 0}, "8:97:Some(0ns)"},
  };
  for (const Case& c : cases) EXPECT_EQ(object_identity_text(8, 97, c.born), c.text);
}

TEST(ObjectIdentity, NamesDeviceAndInodeOfTheObjectFollowingLinks) {
  Scratch dir;
  fs::create_directory(dir / "d");
  fs::create_directory_symlink(dir / "d", dir / "link");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "d").c_str(), &st), 0);
  auto identity = stat_maintenance_object(dir / "d");
  ASSERT_TRUE(identity);
  // Only device and inode are compared, as the birth time part depends on the file system. st_dev
  // has to equal the number that makedev builds from the two statx halves.
  EXPECT_TRUE(identity->starts_with(std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":")) << *identity;
  // Links are followed, so the link yields the identity of the directory behind it.
  EXPECT_EQ(stat_maintenance_object(dir / "link"), identity);
  auto missing = stat_maintenance_object(dir / "absent");
  ASSERT_FALSE(missing);
  // The system's description is the message itself here, with no text of the library in front.
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST(ScopeResolution, ExistingDirectoryCarriesItsLeafAndEveryAncestor) {
  Scratch dir;
  fs::create_directories(dir / "srv/games");
  auto scope = resolve_maintenance_scope((dir / "srv/games").string());
  ASSERT_TRUE(scope) << scope.error().full_text();
  // Scope paths are fully resolved, so this equality needs a scratch path without symbolic links
  // in it.
  EXPECT_EQ(scope->path, (dir / "srv/games").string());
  ASSERT_TRUE(scope->leaf);
  EXPECT_EQ(scope->ancestry.front(), *scope->leaf);
  EXPECT_EQ(scope->ancestry[1], *stat_maintenance_object(dir / "srv"));
  EXPECT_EQ(scope->ancestry.back(), *stat_maintenance_object("/"));
  // Counts the names below the root. For a path such as /tmp/x/srv/games that is 4, and the root
  // itself makes the ancestry 5 long.
  std::size_t depth = 0;
  for (fs::path p = dir / "srv/games"; p != p.root_path(); p = p.parent_path()) ++depth;
  EXPECT_EQ(scope->ancestry.size(), depth + 1);

  // The same directory written other ways, or through a symbolic link.
  fs::create_directory_symlink(dir / "srv", dir / "alias");
  for (const std::string& other : {(dir / "srv/games/").string(), dir.path().string() + "//srv/./games",
                                   (dir / "alias/games").string()}) {
    // Compares whole scopes, so leaf and ancestry must agree as well as the path.
    EXPECT_EQ(resolve_maintenance_scope(other), scope) << other;
  }
}

TEST(ScopeResolution, MissingTailKeepsItsNamesWithoutALeaf) {
  Scratch dir;
  fs::create_directory(dir / "srv");
  fs::create_directory_symlink(dir / "srv", dir / "alias");
  // realpath fails for alias/new/deeper and alias/new and then succeeds for alias. The link is
  // therefore resolved to srv, and the two missing names are appended as written.
  auto scope = resolve_maintenance_scope((dir / "alias/new/deeper").string());
  ASSERT_TRUE(scope) << scope.error().full_text();
  EXPECT_EQ(scope->path, (dir / "srv/new/deeper").string());
  EXPECT_FALSE(scope->leaf);
  // The closest existing directory heads the ancestry, although it is not the leaf.
  EXPECT_EQ(scope->ancestry.front(), *stat_maintenance_object(dir / "srv"));
}

TEST(ScopeResolution, Refusals) {
  auto relative = resolve_maintenance_scope("srv/games");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message, kNotAbsolute);

  // The walk up stops at a ".." component.
  auto dotdot = resolve_maintenance_scope("/no-such-directory-here/../x");
  ASSERT_FALSE(dotdot);
  // The plain system text appears here, not kResolveFailed, because the error was ENOENT and the
  // walk merely could not go on.
  EXPECT_EQ(dotdot.error().message, "No such file or directory (os error 2)");

  Scratch dir;
  testing::write_file(dir / "file", "x");
  // A regular file in the middle of a path gives ENOTDIR, not ENOENT, so the first realpath
  // failure ends the resolution.
  auto through_file = resolve_maintenance_scope((dir / "file/x").string());
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().message, kResolveFailed);
  EXPECT_TRUE(through_file.error().cause);
}

TEST(ScopeOverlap, ByPathAndByIdentity) {
  Scratch dir;
  for (const char* d : {"srv/games/a", "srv/gamesx", "other"}) fs::create_directories(dir / d);
  // Dereferences without a check, so it suits only paths that resolve; missing tails are fine.
  auto scope = [&](std::string_view rel) { return *resolve_maintenance_scope((dir / rel).string()); };
  const Scope lease = scope("srv/games");
  struct Case {
    std::string what;
    Scope other;
    bool overlaps;
  };
  // The parent is caught because its leaf appears in the lease's ancestry. The missing child has
  // no leaf, but its ancestry begins with the leased directory. "gamesx" shares characters with
  // "games" but not a whole component, so neither rule applies.
  const Case cases[] = {
      {"the directory itself", scope("srv/games"), true},
      {"a child", scope("srv/games/a"), true},
      {"the parent", scope("srv"), true},
      {"a sibling sharing a name prefix", scope("srv/gamesx"), false},
      {"elsewhere", scope("other"), false},
      {"a child that does not exist yet", scope("srv/games/new/deep"), true},
      // Plain paths without identities: the path rules alone.
      {"path child", Scope{lease.path + "/a", std::nullopt, {}}, true},
      {"path parent", Scope{(dir / "srv").string(), std::nullopt, {}}, true},
      {"path sibling", Scope{lease.path + "x", std::nullopt, {}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scopes_overlap(lease, c.other), c.overlaps) << c.what;
    // Overlap has to hold in both directions, so each pair is also tried with its sides swapped.
    EXPECT_EQ(scopes_overlap(c.other, lease), c.overlaps) << c.what;
  }

  // Literal scopes as the node agent may have written them before the
  // directories existed.
  const Scope games{"/srv/games", std::nullopt, {}};
  EXPECT_TRUE(scopes_overlap(games, Scope{"/srv/games/a", std::nullopt, {}}));
  EXPECT_TRUE(scopes_overlap(games, Scope{"/srv", std::nullopt, {}}));
  EXPECT_FALSE(scopes_overlap(games, Scope{"/srv/gamesx", std::nullopt, {}}));
}

TEST(ScopeOverlap, ADirectoryCreatedLaterIsFoundByIdentityOnceItExists) {
  Scratch dir;
  fs::create_directory(dir / "srv");
  // Resolved before the directory exists, so its ancestry starts at srv.
  const Scope planned = *resolve_maintenance_scope((dir / "srv/games").string());
  EXPECT_FALSE(planned.leaf);
  fs::create_directory(dir / "srv/games");
  const Scope now = *resolve_maintenance_scope((dir / "srv/games").string());
  EXPECT_TRUE(now.leaf);
  // planned has no leaf, and the new directory is not in its ancestry; the two equal paths are
  // what makes these scopes overlap.
  EXPECT_TRUE(scopes_overlap(planned, now));
  // A missing leaf on either side makes the comparison false, even for equal paths.
  EXPECT_FALSE(scope_leaves_equal(planned, now));
  EXPECT_TRUE(scope_leaves_equal(now, now));
}

}  // namespace
}  // namespace sorvane
