/*
 * Pins the two steps that turn a JSON request into a Run: reading, which rejects a wrong shape
 * such as missing, extra or mistyped keys, and validation, which judges the values of what was
 * read. Each table case edits a fresh valid request and states at which step it must stop. Further
 * tests check that the values arrive in the Run, that the text reader refuses a repeated key, and
 * that a publication holds its two ids and nothing else.
 */
#include "vantreel/minecraft_helper/run_request.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vantreel::minecraft_helper {
namespace {

using core::json::Value;

// Seven bytes of prefix and 64 digits make 71 bytes, the length that the 70-byte and 72-byte cases
// miss by one on either side.
const std::string kImage = "sha256:" + std::string(64, 'a');

// This request must pass both steps as it stands, so that a refusal in a case can come only from
// what that case changed.
Value base_request() {
  return Value{{"taskId", "6f1c3c36-3f8e-4d53-9a52-0d6a3c1f2b10"},
               {"nonce", "0b4e2a4c-7d2e-4c8e-8f0b-3c1d2e4f5a60"},
               {"engineId", "ABCD:EFGH:1234"},
               {"expectedImageId", kImage},
               {"directory", "/srv/mc/one"},
               {"javaMajor", 17},
               {"stage", Value{{"kind", "probe"}}},
               {"timeoutSeconds", 600}};
}

// Gives the complete three-key shape of a fabric stage. Cases about a missing or an extra key
// cannot use it unchanged.
Value fabric_stage(std::string version, std::string loader) {
  return Value{{"kind", "fabric"}, {"minecraftVersion", std::move(version)}, {"loader", std::move(loader)}};
}

// Unreadable means the reader gives no Run at all. Refused means it gives a Run that the validator
// turns down, and Valid passes both.
enum class Expect { Valid, Refused, Unreadable };

struct Case {
  const char* name;
  // Edits the request in place, before it is read.
  std::function<void(Value&)> change;
  Expect expect;
};

TEST(MinecraftRunRequest, ReadsAndValidates) {
  // Limits are tested on both sides: a timeout of 14400 passes and 14401 does not, a fabric
  // version of 32 bytes passes and one of 33 does not. 4294967313 is 2^32 + 17, so a reader that
  // cut it to 32 bits would see the valid Java 17; the case demands that it be unreadable instead.
  // 120.0 is unreadable too, because a float does not stand in for an integer even when it is
  // whole.
  const Case cases[] = {
      {"probe as given", [](Value&) {}, Expect::Valid},
      {"nonce equal to task", [](Value& v) { v["nonce"] = v["taskId"]; }, Expect::Refused},
      {"nil task", [](Value& v) { v["taskId"] = "00000000-0000-0000-0000-000000000000"; }, Expect::Refused},
      {"nil nonce", [](Value& v) { v["nonce"] = "00000000-0000-0000-0000-000000000000"; }, Expect::Refused},
      {"upper-case UUID", [](Value& v) { v["nonce"] = "0B4E2A4C-7D2E-4C8E-8F0B-3C1D2E4F5A60"; }, Expect::Valid},
      {"empty engine id", [](Value& v) { v["engineId"] = ""; }, Expect::Refused},
      {"engine id with a space", [](Value& v) { v["engineId"] = "a b"; }, Expect::Refused},
      {"engine id of 257 bytes", [](Value& v) { v["engineId"] = std::string(257, 'e'); }, Expect::Refused},
      {"upper-case image digits", [](Value& v) { v["expectedImageId"] = "sha256:" + std::string(64, 'A'); },
       Expect::Refused},
      {"70-byte image id", [](Value& v) { v["expectedImageId"] = kImage.substr(0, 70); }, Expect::Refused},
      {"72-byte image id", [](Value& v) { v["expectedImageId"] = kImage + "a"; }, Expect::Refused},
      {"relative directory", [](Value& v) { v["directory"] = "srv/mc"; }, Expect::Refused},
      {"empty directory", [](Value& v) { v["directory"] = ""; }, Expect::Refused},
      {"java 18", [](Value& v) { v["javaMajor"] = 18; }, Expect::Refused},
      {"java 25", [](Value& v) { v["javaMajor"] = 25; }, Expect::Valid},
      {"java 8", [](Value& v) { v["javaMajor"] = 8; }, Expect::Valid},
      {"negative java", [](Value& v) { v["javaMajor"] = -17; }, Expect::Unreadable},
      {"java beyond u32", [](Value& v) { v["javaMajor"] = 4294967313ULL; }, Expect::Unreadable},
      {"timeout 0", [](Value& v) { v["timeoutSeconds"] = 0; }, Expect::Refused},
      {"timeout 14401", [](Value& v) { v["timeoutSeconds"] = 14401; }, Expect::Refused},
      {"timeout 14400", [](Value& v) { v["timeoutSeconds"] = 14400; }, Expect::Valid},
      {"timeout as float", [](Value& v) { v["timeoutSeconds"] = 120.0; }, Expect::Unreadable},
      {"forge 14400",
       [](Value& v) {
         // The upper limit of 14400 seconds holds for forge as it does for the probe stage of the
         // base request.
         v["stage"] = Value{{"kind", "forge"}};
         v["timeoutSeconds"] = 14400;
       },
       Expect::Valid},
      {"publishMod 120",
       [](Value& v) {
         // The neighbours 119 and 121 are refused in the next two cases, so no range around 120
         // passes for this stage.
         v["stage"] = Value{{"kind", "publishMod"}};
         v["timeoutSeconds"] = 120;
       },
       Expect::Valid},
      {"publishMod 119",
       [](Value& v) {
         // The shape is still correct. The tie between stage and timeout concerns values, so the
         // validator refuses it and not the reader.
         v["stage"] = Value{{"kind", "publishMod"}};
         v["timeoutSeconds"] = 119;
       },
       Expect::Refused},
      {"publishMod 121",
       [](Value& v) {
         v["stage"] = Value{{"kind", "publishMod"}};
         v["timeoutSeconds"] = 121;
       },
       Expect::Refused},
      {"fabric", [](Value& v) { v["stage"] = fabric_stage("1.20.1", "0.15.11"); }, Expect::Valid},
      {"fabric version with a letter first", [](Value& v) { v["stage"] = fabric_stage("v1.20", "0.15.11"); },
       Expect::Refused},
      {"fabric loader with a space", [](Value& v) { v["stage"] = fabric_stage("1.20.1", "0.15 11"); },
       Expect::Refused},
      {"fabric version of 33 bytes", [](Value& v) { v["stage"] = fabric_stage("1" + std::string(32, 'a'), "0.1"); },
       Expect::Refused},
      {"fabric version of 32 bytes", [](Value& v) { v["stage"] = fabric_stage("1" + std::string(31, 'a'), "0.1"); },
       Expect::Valid},
      {"fabric with one more key",
       [](Value& v) {
         v["stage"] = fabric_stage("1.20.1", "0.15.11");
         // An extra key makes a fabric stage unreadable, whereas the later probe case carries the
         // same extra key and stays valid.
         v["stage"]["extra"] = 1;
       },
       Expect::Unreadable},
      {"fabric without loader", [](Value& v) { v["stage"] = Value{{"kind", "fabric"}, {"minecraftVersion", "1.2"}}; },
       Expect::Unreadable},
      {"probe with one more key", [](Value& v) { v["stage"]["extra"] = 1; }, Expect::Valid},
      {"unknown kind", [](Value& v) { v["stage"] = Value{{"kind", "quilt"}}; }, Expect::Unreadable},
      {"stage without kind", [](Value& v) { v["stage"] = Value::object(); }, Expect::Unreadable},
      {"unknown key", [](Value& v) { v["claim2"] = "x"; }, Expect::Unreadable},
      {"recoverPublication beside the run", [](Value& v) { v["recoverPublication"] = Value::object(); },
       Expect::Unreadable},
      {"missing key", [](Value& v) { v.erase("directory"); }, Expect::Unreadable},
      {"mistyped key", [](Value& v) { v["directory"] = 5; }, Expect::Unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case keeps one edit from leaking into the next.
    Value request = base_request();
    c.change(request);
    auto run = read_minecraft_run(request);
    if (c.expect == Expect::Unreadable) {
      // There is no Run to validate here, so the case ends with this check.
      EXPECT_FALSE(run.has_value());
      continue;
    }
    // A failed ASSERT leaves the whole test, so an empty result is never dereferenced below, but
    // the cases after it do not run either.
    ASSERT_TRUE(run.has_value()) << run.error();
    // One comparison serves both remaining outcomes: Valid needs true from the validator, Refused
    // needs false.
    EXPECT_EQ(is_valid_minecraft_run(*run), c.expect == Expect::Valid);
  }
}

TEST(MinecraftRunRequest, CarriesFabricVersions) {
  Value request = base_request();
  request["stage"] = fabric_stage("1.20.1", "0.15.11");
  auto run = read_minecraft_run(request);
  ASSERT_TRUE(run.has_value()) << run.error();
  // Comparing whole stages checks the kind as well as both texts, and swapped version and loader
  // would fail.
  EXPECT_EQ(run->stage, Stage(stage::Fabric{"1.20.1", "0.15.11"}));
  EXPECT_EQ(run->java_major, 17u);
  EXPECT_EQ(run->timeout_seconds, 600u);
}

// Once parsed, an object holds one value per key, so a repeat can only be noticed while the text
// itself is being read.
TEST(MinecraftRunRequest, TextRefusesRepeatedKeys) {
  const std::string text = base_request().dump();
  // The unedited text has to pass first, otherwise the refusal below would prove nothing about the
  // repeated key.
  ASSERT_TRUE(read_minecraft_run_text(text).has_value());
  std::string repeated = text;
  // Position 1 is just behind the opening brace, so the text now starts with a javaMajor of 8
  // while the original 17 follows later. Both are valid Java versions, which leaves the repetition
  // as the only ground for refusal.
  repeated.insert(1, "\"javaMajor\":8,");
  EXPECT_FALSE(read_minecraft_run_text(repeated).has_value());
}

TEST(MinecraftRunRequest, ReadsPublication) {
  const Value good{{"taskId", "6f1c3c36-3f8e-4d53-9a52-0d6a3c1f2b10"}, {"nonce", "0b4e2a4c-7d2e-4c8e-8f0b-3c1d2e4f5a60"}};
  auto publication = read_publication(good);
  ASSERT_TRUE(publication.has_value()) << publication.error();
  EXPECT_EQ(publication->nonce.str(), "0b4e2a4c-7d2e-4c8e-8f0b-3c1d2e4f5a60");
  Value extra = good;
  extra["claim"] = "mc-helper-publish";
  EXPECT_FALSE(read_publication(extra).has_value());
  // One id alone is not enough, and the next check passes a plain string where an object is
  // needed.
  EXPECT_FALSE(read_publication(Value{{"taskId", good["taskId"]}}).has_value());
  EXPECT_FALSE(read_publication(Value("x")).has_value());
}

}  // namespace
}  // namespace vantreel::minecraft_helper
