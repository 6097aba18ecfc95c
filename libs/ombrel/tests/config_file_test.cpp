// The configuration file: path rules, the default file, the file checks and
// the pretty writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config_test_record.hpp"
#include "ombrel/config.hpp"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using testing::as_settings;
using testing::TestSettings;

// Checks how a configuration file is located, loaded, created and written. The path rules are
// tested through one environment variable, while the loading tests give load_plugin_config_file a
// path inside a TempDir, defaults and a ConfigRecord, then compare the loaded value or the error
// text. Where the file is missing, they also look at what the loader leaves on disk: directories,
// content, mode and staging files. Two tests swap the record's writer, one to force a failure and
// one to let a second writer in at a fixed moment. The last tests cover the pretty writer and the
// snapshot.
constexpr std::string_view kDefaultText = "{\n  \"socketPath\": \"/var/run/docker.sock\"\n}";

// Gives a test its own new directory and deletes the whole tree when it goes out of scope, also
// when an ASSERT has returned early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable, null-terminated
    // buffer; after the call tmpl holds the real directory name.
    std::string tmpl = (fs::temp_directory_path() / "ombrel-config-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    // With an error_code, remove_all reports a file system error instead of throwing it; an
    // exception leaving a destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Binary mode keeps the bytes as given, and the length of the view decides how much is written, so
// content with a NUL inside arrives whole. The stream closes on return, before a loader opens the
// file.
void write_file(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// A missing or unreadable file gives an empty string, not an error; callers notice it when their
// comparison fails.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Names of staging files left in `dir`.
std::vector<std::string> staging_files(const fs::path& dir) {
  std::vector<std::string> out;
  // A parent that was never made, or that is a regular file as in parent_is_a_file, counts as
  // having no staging files. Without this check directory_iterator would throw.
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    // The prefix must match the names the loader gives its staging files; with any other prefix
    // the emptiness checks would pass without proving anything.
    if (name.starts_with(".tmp")) out.push_back(name);
  }
  return out;
}

ConfigRecord test_record() { return make_config_record<TestSettings>(testing::validate_test_settings); }

// A JSON text of exactly `size` bytes holding socketPath "/x".
std::string padded_settings(std::size_t size) {
  // These 20 bytes are the smallest size allowed: a smaller one would wrap the unsigned
  // subtraction below and ask for a huge append. For 262,144 the padding is 262,124 spaces, which
  // JSON allows after a value, so nothing but the size can cause a refusal.
  std::string text = "{\"socketPath\": \"/x\"}";
  text.append(size - text.size(), ' ');
  return text;
}

// ---- plugin_config_path ------------------------------------------------------

class EnvGuard {
 public:
  EnvGuard() {
    // The value is copied because the pointer from getenv may go stale once the variable changes.
    // An empty saved_ means the variable was unset, which is not the same as set to an empty
    // string.
    if (const char* v = std::getenv("ZELK_PLUGIN_CONFIG_PATH")) saved_ = v;
  }
  ~EnvGuard() {
    if (saved_) {
      ::setenv("ZELK_PLUGIN_CONFIG_PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("ZELK_PLUGIN_CONFIG_PATH");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// The environment belongs to the whole process, so the guard must exist before the loop changes
// the variable. Each row then sets or unsets it anew and does not depend on the row before.
TEST(PluginConfigPath, Rules) {
  EnvGuard guard;
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> error;  // none: accepted, returned unchanged
  };
  const std::string invalid(config_text::kPathInvalid);
  // What counts is whether a last name remains. "/etc/zelk/config.json/." still names config.json
  // once the ending is ignored, but "/." names nothing and "/etc/zelk/.." ends in a parent step. A
  // ".." in the middle is accepted. A set but empty variable gets the invalid-path text, not the
  // unset one.
  const Case cases[] = {
      {std::nullopt, std::string(config_text::kPathUnset)},
      {"", invalid},
      {"config.json", invalid},
      {"./config.json", invalid},
      {"/", invalid},
      {"//", invalid},
      {"/.", invalid},
      {"/etc/..", invalid},
      {"/etc/zelk/..", invalid},
      {"/etc/zelk/../", invalid},
      {"/etc/zelk/config.json", std::nullopt},
      {"/etc/zelk/config.json/", std::nullopt},
      {"/etc/zelk/config.json/.", std::nullopt},
      {"/etc//zelk/config.json", std::nullopt},
      {"/etc/zelk/../config.json", std::nullopt},
      {"/c", std::nullopt},
      {std::string("/etc/\xff\xfe.json"), std::nullopt},  // bytes, not text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value) {
      ::setenv("ZELK_PLUGIN_CONFIG_PATH", c.value->c_str(), 1);
    } else {
      ::unsetenv("ZELK_PLUGIN_CONFIG_PATH");
    }
    auto path = plugin_config_path();
    if (c.error) {
      ASSERT_FALSE(path.has_value());
      EXPECT_EQ(path.error(), *c.error);
    } else {
      ASSERT_TRUE(path.has_value()) << path.error();
      // Compares with the raw input, so the path may not be tidied: "/etc//zelk/config.json" has
      // to come back with both slashes.
      EXPECT_EQ(*path, *c.value);
    }
  }
}

// ---- Loading the file ------------------------------------------------------------

struct FileCase {
  // Becomes the last part of the test's name, so it must be unique among the rows and hold just
  // letters, digits and underscores.
  std::string name;
  // Lays out the directory; returns the configuration path to load.
  std::function<fs::path(const fs::path& dir)> setup;
  // A row sets either this or error. Outcome looks at error first and reads socket_path only
  // without one, so a row with neither would dereference an empty optional.
  std::optional<std::string> socket_path;  // expected value on success
  std::optional<std::string> error;        // expected error text
};

// Building the table touches no disk: each setup runs later, inside its own test and directory.
// Lines and columns in the expected messages count from 1.
std::vector<FileCase> file_cases() {
  return {
      {"existing_file", [](const fs::path& d) {
         write_file(d / "c.json", "{\"socketPath\": \"/run/other.sock\"}");
         return d / "c.json";
       },
       "/run/other.sock", std::nullopt},
      {"surrounding_whitespace", [](const fs::path& d) {
         write_file(d / "c.json", " \n\t{\"socketPath\": \"/a\"}\r\n ");
         return d / "c.json";
       },
       "/a", std::nullopt},
      {"symlink_to_regular_file", [](const fs::path& d) {
         write_file(d / "real.json", "{\"socketPath\": \"/linked\"}");
         fs::create_symlink(d / "real.json", d / "c.json");
         return d / "c.json";
       },
       "/linked", std::nullopt},
      {"directory_in_its_place", [](const fs::path& d) {
         fs::create_directory(d / "c.json");
         return d / "c.json";
       },
       std::nullopt, "插件配置打开失败：配置必须是常规文件"},
      {"named_pipe", [](const fs::path& d) {
         ::mkfifo((d / "c.json").c_str(), 0600);
         // Opening a pipe for reading normally waits for a writer, and none comes here. A loader
         // that opened it in the plain blocking way would hang the test instead of reporting the
         // file type.
         return d / "c.json";
       },
       std::nullopt, "插件配置打开失败：配置必须是常规文件"},
      {"symlink_to_directory", [](const fs::path& d) {
         fs::create_directory(d / "sub");
         fs::create_symlink(d / "sub", d / "c.json");
         return d / "c.json";
       },
       std::nullopt, "插件配置打开失败：配置必须是常规文件"},
      {"parent_is_a_file", [](const fs::path& d) {
         write_file(d / "file", "x");
         // The open fails because a parent is not a directory, which differs from a file that is
         // not there: it must be reported, not answered by creating a default file.
         return d / "file" / "c.json";
       },
       std::nullopt, "插件配置打开失败：Not a directory"},
      {"exactly_256_KiB", [](const fs::path& d) {
         // 256 * 1024 = 262,144 bytes is still accepted, so the limit is inclusive; the next row
         // is one byte longer and is refused.
         write_file(d / "c.json", padded_settings(262'144));
         return d / "c.json";
       },
       "/x", std::nullopt},
      {"one_byte_over_256_KiB", [](const fs::path& d) {
         write_file(d / "c.json", padded_settings(262'145));
         return d / "c.json";
       },
       std::nullopt, "插件配置超过 256 KiB"},
      {"far_over_256_KiB", [](const fs::path& d) {
         write_file(d / "c.json", padded_settings(3'000'000));
         return d / "c.json";
       },
       std::nullopt, "插件配置超过 256 KiB"},
      {"invalid_utf8", [](const fs::path& d) {
         // 0xC3 announces a two-byte character, but 0x28 is a plain "(" and not a continuation
         // byte.
         write_file(d / "c.json", "{\"socketPath\": \"/a\xc3\x28\"}");
         return d / "c.json";
       },
       std::nullopt, "插件配置不是有效的 UTF-8"},
      {"utf8_surrogate", [](const fs::path& d) {
         // ED A0 80 has the shape of a three-byte character but would decode to U+D800, a
         // surrogate, which UTF-8 forbids.
         write_file(d / "c.json", "{\"socketPath\": \"/a\xed\xa0\x80\"}");
         return d / "c.json";
       },
       std::nullopt, "插件配置不是有效的 UTF-8"},
      {"utf8_overlong", [](const fs::path& d) {
         // C0 AF is a two-byte spelling of "/", which UTF-8 requires to be written as one byte.
         write_file(d / "c.json", "{\"socketPath\": \"/a\xc0\xaf\"}");
         return d / "c.json";
       },
       std::nullopt, "插件配置不是有效的 UTF-8"},
      {"utf8_truncated_at_end", [](const fs::path& d) {
         // E4 opens a three-byte character and the file ends after two. The JSON before it is
         // complete, so the expected text shows that a bad encoding is reported ahead of trailing
         // junk.
         write_file(d / "c.json", "{\"socketPath\": \"/a\"}\xe4\xb8");
         return d / "c.json";
       },
       std::nullopt, "插件配置不是有效的 UTF-8"},
      {"valid_multibyte_utf8", [](const fs::path& d) {
         write_file(d / "c.json", "{\"socketPath\": \"/运行/docker\xf0\x9f\x90\xb3.sock\"}");
         return d / "c.json";
       },
       "/运行/docker\xf0\x9f\x90\xb3.sock", std::nullopt},
      {"syntax_error_on_third_line", [](const fs::path& d) {
         // On the third line four spaces and "/a" with its quotes take columns 1 to 8, a space is
         // column 9 and the stray x is column 10.
         write_file(d / "c.json", "{\n  \"socketPath\":\n    \"/a\" x\n}");
         return d / "c.json";
       },
       std::nullopt, "插件配置 JSON 格式或字段类型无效（第 3 行，第 10 列）"},
      {"empty_file", [](const fs::path& d) {
         write_file(d / "c.json", "");
         return d / "c.json";
       },
       std::nullopt, "插件配置 JSON 格式或字段类型无效（第 1 行，第 1 列）"},
      {"trailing_value", [](const fs::path& d) {
         write_file(d / "c.json", "{\"socketPath\": \"/a\"}\n{}");
         return d / "c.json";
       },
       std::nullopt, "插件配置 JSON 格式或字段类型无效（第 2 行，第 1 列）"},
      {"junk_after_a_nul", [](const fs::path& d) {
         // The length 25 covers 20 bytes of JSON, the NUL and four bytes of junk. Without it the
         // view would stop at the NUL and the file would be valid. The error points at the NUL,
         // column 21.
         write_file(d / "c.json", std::string_view("{\"socketPath\": \"/a\"}\0junk", 25));
         return d / "c.json";
       },
       std::nullopt, "插件配置 JSON 格式或字段类型无效（第 1 行，第 21 列）"},
      {"missing_field", [](const fs::path& d) {
         // A missing field has no place of its own, so the position is that of the closing brace,
         // where the object ends without it.
         write_file(d / "c.json", "{\n}");
         return d / "c.json";
       },
       std::nullopt, "插件配置 JSON 格式或字段类型无效（第 2 行，第 1 列）"},
      {"unknown_field", [](const fs::path& d) {
         // The position is the end of the unknown key: "other" with its quotes fills columns 22 to
         // 28.
         write_file(d / "c.json", "{\"socketPath\": \"/a\", \"other\": 1}");
         return d / "c.json";
       },
       std::nullopt, "插件配置 JSON 格式或字段类型无效（第 1 行，第 28 列）"},
      {"wrong_type", [](const fs::path& d) {
         write_file(d / "c.json", "{\"socketPath\": 5}");
         return d / "c.json";
       },
       std::nullopt, "插件配置 JSON 格式或字段类型无效（第 1 行，第 16 列）"},
      {"wrong_type_before_line_feed", [](const fs::path& d) {
         // The 5 is in column 17 of the third line. The position must stay on it and not slip past
         // the line feed to the fourth line.
         write_file(d / "c.json", "{\n\n  \"socketPath\": 5\n}");
         return d / "c.json";
       },
       std::nullopt, "插件配置 JSON 格式或字段类型无效（第 3 行，第 17 列）"},
      {"refused_by_validator", [](const fs::path& d) {
         // Well-formed JSON of the right type, refused by the validator alone for its relative
         // path, so the message carries no position.
         write_file(d / "c.json", "{\"socketPath\": \"relative.sock\"}");
         return d / "c.json";
       },
       std::nullopt, "插件配置字段校验失败"},
  };
}

class LoadFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(LoadFile, Outcome) {
  const FileCase& c = GetParam();
  TempDir dir;
  const fs::path path = c.setup(dir.path());
  auto loaded = load_plugin_config_file(path.string(), testing::test_defaults(), test_record());
  if (c.error) {
    // The streamed text is evaluated only if the assertion fails, which here means that a value
    // exists, so dereferencing loaded is valid at that point.
    ASSERT_FALSE(loaded.has_value()) << as_settings(*loaded).socket_path;
    EXPECT_EQ(loaded.error(), *c.error);
  } else {
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(as_settings(*loaded).socket_path, *c.socket_path);
  }
  // No row leaves the path simply missing, so the loader has no default file to stage, whatever
  // the outcome.
  EXPECT_TRUE(staging_files(path.parent_path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadFile, ::testing::ValuesIn(file_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- The default file ---------------------------------------------------------------

TEST(DefaultFile, CreatedWithDirectoriesAndReadBack) {
  TempDir dir;
  const fs::path path = dir.path() / "a" / "b" / "config.json";
  auto loaded = load_plugin_config_file(path.string(), testing::test_defaults(), test_record());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(as_settings(*loaded).socket_path, "/var/run/docker.sock");
  // An exact comparison: two spaces of indent and no line feed after the closing brace.
  EXPECT_EQ(read_file(path), kDefaultText);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits; reading and
  // writing by the owner must be all that is set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(staging_files(path.parent_path()).empty());

  // Loading again reads the published file, unchanged.
  auto again = load_plugin_config_file(path.string(), testing::test_defaults("/other"), test_record());
  ASSERT_TRUE(again.has_value()) << again.error();
  // The second call brings "/other" as its default, so seeing the first path again proves that the
  // value came from the file.
  EXPECT_EQ(as_settings(*again).socket_path, "/var/run/docker.sock");
}

TEST(DefaultFile, TrailingSlashOfPathIsIgnoredForTheParent) {
  TempDir dir;
  // The last name is judged without the trailing "/", but the path is used as
  // given: a regular file cannot be opened with a trailing slash.
  const fs::path path = dir.path() / "new" / "config.json";
  auto loaded = load_plugin_config_file(path.string() + "/", testing::test_defaults(), test_record());
  ASSERT_FALSE(loaded.has_value());
  // The directory stays although the load fails: the parent is made before the path with its
  // trailing slash turns out to be unusable.
  EXPECT_TRUE(fs::is_directory(dir.path() / "new"));
  EXPECT_TRUE(staging_files(dir.path() / "new").empty());
}

TEST(DefaultFile, InvalidDefaultsWriteNothing) {
  TempDir dir;
  const fs::path path = dir.path() / "sub" / "config.json";
  auto loaded = load_plugin_config_file(path.string(), testing::test_defaults("relative"), test_record());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), "插件配置字段校验失败");
  // The absent parent shows that the defaults are validated before a directory is made, so refused
  // defaults leave no trace.
  EXPECT_FALSE(fs::exists(dir.path() / "sub"));
}

TEST(DefaultFile, OversizedDefaultsWriteNothing) {
  TempDir dir;
  const fs::path path = dir.path() / "sub" / "config.json";
  // The pretty text adds 22 bytes around the path.
  auto just_fits = load_plugin_config_file(path.string(), testing::test_defaults("/" + std::string(262'144 - 23, 'a')),
                                           test_record());
  ASSERT_TRUE(just_fits.has_value()) << just_fits.error();
  EXPECT_EQ(fs::file_size(path), 262'144u);

  const fs::path other = dir.path() / "sub2" / "config.json";
  auto too_big = load_plugin_config_file(other.string(), testing::test_defaults("/" + std::string(262'144 - 22, 'a')),
                                         test_record());
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), "插件默认配置超过 256 KiB");
  EXPECT_FALSE(fs::exists(dir.path() / "sub2"));
}

TEST(DefaultFile, UnencodableDefaults) {
  TempDir dir;
  ConfigRecord record = test_record();
  // A writer that fails. Its own text "no" is not part of the expected error, which is a fixed
  // message.
  record.write = [](const void*) -> std::expected<std::string, std::string> { return std::unexpected("no"); };
  auto loaded = load_plugin_config_file((dir.path() / "c.json").string(), testing::test_defaults(), record);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), "无法编码插件默认配置");
  EXPECT_FALSE(fs::exists(dir.path() / "c.json"));
}

TEST(DefaultFile, DirectoryCreationFails) {
  TempDir dir;
  // A dangling link: the file is not found through it, and no directory can
  // be made in its place.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  const fs::path path = dir.path() / "dangling" / "sub" / "c.json";
  auto loaded = load_plugin_config_file(path.string(), testing::test_defaults(), test_record());
  ASSERT_FALSE(loaded.has_value());
  // Only the prefix is compared, as the reason after it is not fixed by this test. The check below
  // makes sure nothing was created through the link.
  EXPECT_TRUE(loaded.error().starts_with("插件配置创建目录失败：")) << loaded.error();
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

// Another writer publishes its file after the loader found none and before
// it publishes the defaults: the other file is loaded and no staging file
// stays behind. The record's writer runs between the two, so it plays the
// other writer.
TEST(DefaultFile, FileAppearingConcurrentlyIsNotReplaced) {
  TempDir dir;
  const fs::path path = dir.path() / "config.json";
  ConfigRecord record = test_record();
  // Keeps the real writer before the field is replaced. The new function must call this copy;
  // calling record.write would call itself without end.
  auto write_defaults = record.write;
  record.write = [&](const void* value) {
    write_file(path, "{\"socketPath\": \"/other/writer.sock\"}");
    return write_defaults(value);
  };
  auto loaded = load_plugin_config_file(path.string(), testing::test_defaults(), record);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(as_settings(*loaded).socket_path, "/other/writer.sock");
  // The other writer's text is on one line, unlike the pretty layout, so overwriting it with the
  // defaults would show here.
  EXPECT_EQ(read_file(path), "{\"socketPath\": \"/other/writer.sock\"}");
  EXPECT_TRUE(staging_files(dir.path()).empty());
}

// Many loaders creating the same missing file at once: exactly one file is
// published and every loader reads it.
TEST(DefaultFile, ConcurrentLoadersAgree) {
  // Which loader publishes first depends on scheduling, so the race is run 20 times, each time in
  // a new directory.
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    const fs::path path = dir.path() / "x" / "config.json";
    constexpr int kLoaders = 8;
    // Sized up front: each thread writes its own element and the vector is not resized afterwards,
    // so no lock is needed. The joins below make the results visible to the test.
    std::vector<std::string> seen(kLoaders);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kLoaders; ++i) {
      // i is copied because the loop changes it while the thread runs. The rest is shared by
      // reference and outlives the threads thanks to the joins.
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        // Spins until all eight threads have arrived, so that their loads overlap and do not run
        // one after another as the threads start.
        while (ready.load() < kLoaders) {
        }
        auto loaded =
            load_plugin_config_file(path.string(), testing::test_defaults("/loader/" + std::to_string(i)), test_record());
        seen[i] = loaded ? as_settings(*loaded).socket_path : "error: " + loaded.error();
      });
    }
    for (auto& t : threads) t.join();
    const std::string published = read_file(path);
    for (const auto& s : seen) {
      EXPECT_TRUE(s.starts_with("/loader/")) << s;
      // Each loader brings a different default, such as "/loader/3", so all can match the
      // published text only if they read the same file. The added quotes make the match cover the
      // whole JSON string.
      EXPECT_NE(published.find("\"" + s + "\""), std::string::npos) << s << " vs " << published;
    }
    EXPECT_TRUE(staging_files(path.parent_path()).empty());
  }
}

// ---- Pretty writer --------------------------------------------------------------------

TEST(PrettyJson, LayoutOfNestedValues) {
  // The input mixes key order and nesting on purpose: the expected text has the keys sorted, each
  // element on its own line, two more spaces per level, and empty arrays and objects closed on the
  // same line.
  const auto value = core::json::Value::parse(R"({"b":[1,{"c":[]},{}, -2, 1.5, true, null],"a":"x\"y","d":{}})");
  const std::string text = detail::write_pretty_json([&](core::json::Emitter& w) { w.value(value); });
  EXPECT_EQ(text,
            "{\n"
            "  \"a\": \"x\\\"y\",\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": []\n"
            "    },\n"
            "    {},\n"
            "    -2,\n"
            "    1.5,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"d\": {}\n"
            "}");
  // A bare value at the top gets no indent and no line feed.
  EXPECT_EQ(detail::write_pretty_json([&](core::json::Emitter& w) { w.value(core::json::Value(7)); }), "7");
}

// ---- Snapshot ---------------------------------------------------------------------------

TEST(ConfigSnapshot, ReplaceKeepsOldValueForItsReaders) {
  ConfigSnapshot<TestSettings> snapshot(testing::test_defaults("/old"));
  // held keeps the value that was current at this read. Replacing changes what later reads return,
  // not what held points to, so a reader can go on using it.
  auto held = read_config_snapshot(snapshot);
  replace_config_snapshot(snapshot, testing::test_defaults("/new"));
  EXPECT_EQ(held->socket_path, "/old");
  EXPECT_EQ(read_config_snapshot(snapshot)->socket_path, "/new");
  // Copies share one cell.
  ConfigSnapshot<TestSettings> copy = snapshot;
  copy.replace(testing::test_defaults("/third"));
  EXPECT_EQ(snapshot.read()->socket_path, "/third");
}

}  // namespace
}  // namespace ombrel
