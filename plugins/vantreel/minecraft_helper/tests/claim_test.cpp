/*
 * Checks claim names, the comparison of a claim file with its request, and the JSON equality
 * beneath it. The fixture creates a staging directory for one fixed task in a temporary directory;
 * the tests write claim files there and pass a request through the reader and then the claim
 * check. The JSON equality tests need no files.
 */
#include "vantreel/minecraft_helper/claim.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vantreel_testing/temp_dir.hpp"

namespace vantreel::minecraft_helper {
namespace {

using core::json::Value;
using testing::TempDir;
using testing::write_file;

// The taskId here must stay the same as the directory name in staging(), or the check would look
// in another place.
Value request(std::string_view kind = "forge") {
  return Value{{"taskId", "6f1c3c36-3f8e-4d53-9a52-0d6a3c1f2b10"},
               {"nonce", "0b4e2a4c-7d2e-4c8e-8f0b-3c1d2e4f5a60"},
               {"engineId", "ENGINE"},
               {"expectedImageId", "sha256:" + std::string(64, 'b')},
               {"directory", "/srv/mc/one"},
               {"javaMajor", 17},
               {"stage", Value{{"kind", kind}}},
               {"timeoutSeconds", 120}};
}

class ClaimCheck : public ::testing::Test {
 protected:
  ClaimCheck() {
    // The members are constructed before this body runs, so dir_ already has a path.
    paths_.state_dir = dir_.path();
    std::filesystem::create_directories(staging());
  }
  std::filesystem::path staging() const {
    // The path is spelled out instead of taken from staging_dir, so a change of the layout on disk
    // fails these tests.
    return dir_.path() / "minecraft-deployment-data" / "staging" / "6f1c3c36-3f8e-4d53-9a52-0d6a3c1f2b10";
  }
  std::expected<void, std::string> check(const Value& params, const std::optional<Value>& claim) {
    // The run is parsed from the same params that are compared, so the params must have a readable
    // shape in each case.
    auto run = read_minecraft_run(params);
    EXPECT_TRUE(run.has_value());
    return check_minecraft_run_claim(paths_, *run, params, claim);
  }
  TempDir dir_;
  StatePaths paths_;
};

TEST_F(ClaimCheck, ClaimNames) {
  struct Case {
    std::string claim;
    bool valid;
  };
  const Case cases[] = {
      {"mc-helper-", false},
      {"mc-helper-a", true},
      {"mc-helper-" + std::string(24, 'z'), true},
      {"mc-helper-" + std::string(25, 'z'), false},
      {"mc-helper-Forge2", true},
      {"mc-helper-for-ge", false},
      {"mc-helper-forge.1", false},
      {"mc-helper-../x", false},
      {"MC-helper-forge", false},
      {"mc-helper-forgé", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claim);
    EXPECT_EQ(is_valid_claim_name(c.claim), c.valid);
    // An accepted name also needs its file to pass the whole check. A refused name is turned away
    // before a file is looked for.
    if (c.valid) {
      write_file(staging() / c.claim, request().dump());
      EXPECT_TRUE(check(request(), Value(c.claim)).has_value());
    } else {
      EXPECT_FALSE(check(request(), Value(c.claim)).has_value());
    }
  }
  // A claim that is absent, a number or an array is refused before its name is examined, even when
  // the array holds a valid name.
  EXPECT_FALSE(check(request(), std::nullopt).has_value());
  EXPECT_FALSE(check(request(), Value(5)).has_value());
  EXPECT_FALSE(check(request(), Value::array({"mc-helper-a"})).has_value());
}

TEST_F(ClaimCheck, FileMustHoldTheRequestExactly) {
  struct Case {
    const char* name;
    std::function<void(Value&)> change;
    bool accepted;
  };
  // Each change alters the stored copy only, while the request stays the same. The upper-case
  // nonce is refused because strings are compared as text, and the stage note because the
  // comparison sees keys that a forge stage ignores.
  const Case cases[] = {
      {"the same object", [](Value&) {}, true},
      {"120.0 for 120", [](Value& v) { v["timeoutSeconds"] = 120.0; }, false},
      {"one member more", [](Value& v) { v["extra"] = true; }, false},
      {"one member less", [](Value& v) { v.erase("directory"); }, false},
      {"another directory", [](Value& v) { v["directory"] = "/srv/mc/two"; }, false},
      {"another type", [](Value& v) { v["javaMajor"] = "17"; }, false},
      {"upper-case UUID text", [](Value& v) { v["nonce"] = "0B4E2A4C-7D2E-4C8E-8F0B-3C1D2E4F5A60"; }, false},
      {"a member inside the stage", [](Value& v) { v["stage"]["note"] = 1; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one change from leaking into the next.
    Value stored = request();
    c.change(stored);
    write_file(staging() / "mc-helper-forge", stored.dump());
    EXPECT_EQ(check(request(), Value("mc-helper-forge")).has_value(), c.accepted);
  }
  // Key order does not matter.
  write_file(staging() / "mc-helper-forge",
             R"({"timeoutSeconds":120,"stage":{"kind":"forge"},"javaMajor":17,"directory":"/srv/mc/one",)"
             R"("expectedImageId":"sha256:)" + std::string(64, 'b') +
                 R"(","engineId":"ENGINE","nonce":"0b4e2a4c-7d2e-4c8e-8f0b-3c1d2e4f5a60",)"
                 R"("taskId":"6f1c3c36-3f8e-4d53-9a52-0d6a3c1f2b10"})");
  EXPECT_TRUE(check(request(), Value("mc-helper-forge")).has_value());
}

TEST_F(ClaimCheck, FileMustBePrivateSmallAndAnObject) {
  const Value claim("mc-helper-forge");
  const auto file = staging() / "mc-helper-forge";
  EXPECT_FALSE(check(request(), claim).has_value()) << "absent";

  write_file(file, request().dump(), 0640);
  EXPECT_FALSE(check(request(), claim).has_value()) << "group-readable";

  // This is valid JSON, so the refusal rests on its being an array.
  write_file(file, "[1,2]");
  EXPECT_FALSE(check(request(), claim).has_value()) << "not an object";

  Value padded = request();
  // JSON allows trailing spaces, so the text still holds the same object and only its size is
  // wrong.
  write_file(file, padded.dump() + std::string(8192, ' '));
  EXPECT_FALSE(check(request(), claim).has_value()) << "over 8192 bytes";

  // The name must be free before a link can take it. The link's target holds the right request,
  // which leaves the link itself as the reason for refusal.
  std::filesystem::remove(file);
  write_file(staging() / "real", request().dump());
  std::filesystem::create_symlink(staging() / "real", file);
  EXPECT_FALSE(check(request(), claim).has_value()) << "symbolic link";
}

TEST_F(ClaimCheck, PublicationUsesItsOwnClaim) {
  // Both files hold the same matching request, so the two results differ only through the claim
  // name.
  write_file(staging() / "mc-helper-forge", request("publishMod").dump());
  write_file(staging() / "mc-helper-publish", request("publishMod").dump());
  EXPECT_FALSE(check(request("publishMod"), Value("mc-helper-forge")).has_value());
  EXPECT_TRUE(check(request("publishMod"), Value("mc-helper-publish")).has_value());
}

TEST(SameJsonValue, NumbersKeepTheirKind) {
  // The first value is stored signed and the second unsigned, which takes the mixed branch of the
  // comparison.
  EXPECT_TRUE(same_json_value(Value(120), Value(120u)));
  EXPECT_FALSE(same_json_value(Value(120), Value(120.0)));
  EXPECT_TRUE(same_json_value(Value(1.5), Value(1.5)));
  // Cast to 64 unsigned bits, -1 is exactly this number, so the case fails if the sign test is
  // lost.
  EXPECT_FALSE(same_json_value(Value(-1), Value(18446744073709551615ULL)));
  EXPECT_FALSE(same_json_value(Value::array({1, 2}), Value::array({2, 1})));
  EXPECT_FALSE(same_json_value(Value(nullptr), Value(false)));
}

}  // namespace
}  // namespace vantreel::minecraft_helper
