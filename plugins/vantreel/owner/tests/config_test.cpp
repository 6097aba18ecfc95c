// The owner-mode configuration file: where it is and how it is read.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "owner_fixture.hpp"
#include "vantreel/owner/owner.hpp"

namespace vantreel::owner {
namespace {

namespace fs = std::filesystem;
using testing::Node;
using testing::write_file;

// The expected name is written out rather than computed, so a change to the hashed id or to the
// hex form fails here instead of silently moving the file.
TEST(OwnerConfig, IsNamedAfterTheDigestOfThePluginId) {
  EXPECT_EQ(owner_config_path("/srv/node"),
            "/srv/node/plugin-config/ba627af4cce66dadd01f38875e5297116e0a163735ab45d5b9784874e44a8460.json");
}

TEST(OwnerConfig, ReadsTheSocketPathOrRefusesTheFile) {
  Node node;
  const fs::path dir = node.dir();
  const std::string small = R"({"socketPath":"/run/engine.sock"})";
  // Padded with whitespace after the record to exactly the limit.
  const std::string at_limit = small + std::string(kOwnerConfigLimit - small.size(), ' ');
  write_file(dir / "plain.json", small);
  write_file(dir / "at-limit.json", at_limit);
  // One space more makes 262145 bytes of JSON that is still valid, so only the size can cause the
  // refusal.
  write_file(dir / "over-limit.json", at_limit + " ");
  write_file(dir / "broken.json", R"({"socketPath":)");
  // Well-formed JSON with a usable socketPath: the refusal must come from the extra key.
  write_file(dir / "unknown-key.json", R"({"socketPath":"/a","socket":"/b"})");
  write_file(dir / "world-readable.json", small, 0644);
  fs::create_symlink(dir / "plain.json", dir / "link.json");
  // The FIFO made next has no writer, so a plain blocking open for reading would hang the test
  // instead of failing it.
  fs::create_directory(dir / "directory.json");
  ::mkfifo((dir / "fifo.json").c_str(), 0600);
  // A regular file used as a directory below. The lookup through it fails with ENOTDIR rather than
  // ENOENT, so the default socket must not be returned.
  write_file(dir / "file", "");

  struct Case {
    const char* name;
    fs::path path;
    std::string socket;  // or, when empty, the error
    std::string message;
    // Set where the system's or parser's text is expected beneath the message; refusals by size or
    // type carry none.
    bool has_cause = false;
  };
  const Case cases[] = {
      {"absent", dir / "absent.json", "/var/run/docker.sock", ""},
      {"plain", dir / "plain.json", "/run/engine.sock", ""},
      {"other modes are not the plugin's concern", dir / "world-readable.json", "/run/engine.sock", ""},
      {"exactly at the limit", dir / "at-limit.json", "/run/engine.sock", ""},
      {"a symbolic link to a regular file", dir / "link.json", "/run/engine.sock", ""},
      {"one byte over the limit", dir / "over-limit.json", "", std::string(kConfigTooLarge)},
      {"a directory", dir / "directory.json", "", std::string(kConfigNotRegular)},
      {"a FIFO", dir / "fifo.json", "", std::string(kConfigNotRegular)},
      {"not JSON", dir / "broken.json", "", std::string(kConfigNotJson), true},
      {"not a Settings record", dir / "unknown-key.json", "", std::string(kConfigNotJson), true},
      {"a lookup through a file", dir / "file" / "x.json", "", std::string(kConfigMetadataFailed), true},
  };
  for (const Case& c : cases) {
    auto read = read_owner_socket_path(c.path);
    // An empty message marks a case that must succeed. The ASSERT lines leave the test before a
    // result of the wrong kind is used.
    if (c.message.empty()) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().full_text();
      EXPECT_EQ(*read, c.socket) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().message, c.message) << c.name;
      EXPECT_EQ(read.error().cause.has_value(), c.has_cause) << c.name;
    }
  }
}

}  // namespace
}  // namespace vantreel::owner
