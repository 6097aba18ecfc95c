// The action catalogue against a transcription of the schemas made apart
// from the builder (golden/actions.json), byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core/json_write.hpp"
#include "vantreel/worker/catalogue.hpp"

namespace {

using namespace vantreel;

std::string catalogue_text(const std::vector<CatalogueEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"name":)" + core::json::dump_compact(entries[i].name) + R"(,"inputSchema":)" +
           core::json::dump_compact(entries[i].input_schema) + R"(,"outputSchema":)" +
           core::json::dump_compact(entries[i].output_schema) + "}";
  }
  return out + "]";
}

std::string golden() {
  std::ifstream in(std::string(VANTREEL_GOLDEN_DIR) + "/actions.json", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Catalogue, MatchesTheGoldenBytes) {
  const auto entries = build_action_catalogue();
  const std::string expected = golden();
  ASSERT_FALSE(expected.empty());
  const std::string actual = catalogue_text(entries);
  if (actual != expected) {
    // Name the first action that differs.
    auto golden_value = core::json::Value::parse(expected);
    for (std::size_t i = 0; i < entries.size() && i < golden_value.size(); ++i) {
      EXPECT_EQ(core::json::dump_compact(entries[i].input_schema), core::json::dump_compact(golden_value[i]["inputSchema"]))
          << entries[i].name;
      EXPECT_EQ(core::json::dump_compact(entries[i].output_schema),
                core::json::dump_compact(golden_value[i]["outputSchema"]))
          << entries[i].name;
    }
  }
  EXPECT_EQ(actual, expected);
}

TEST(Catalogue, OrderNamesAndAsyncActions) {
  const auto entries = build_action_catalogue();
  const char* order[] = {"instance.list",        "instance.get",           "instance.events.get",
                         "instance.events.save", "instance.save",          "instance.delete",
                         "instance.start",       "instance.stop",          "instance.kill",
                         "instance.forceStop",   "instance.restart",       "instance.deleteKeepData",
                         "instance.deleteOwned", "instance.resources.get", "instance.operation",
                         "engine.probe",         "image.pull",             "image.remove",
                         "image.list"};
  ASSERT_EQ(entries.size(), std::size(order));
  std::set<std::string> names;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, order[i]);
    EXPECT_TRUE(entries[i].input_schema.is_object() && entries[i].output_schema.is_object());
    names.insert(entries[i].name);
  }
  EXPECT_EQ(names.size(), entries.size());
  std::set<std::string_view> async;
  for (auto name : kAsyncActions) {
    EXPECT_TRUE(names.contains(std::string(name))) << name;
    async.insert(name);
  }
  EXPECT_EQ(async.size(), kAsyncActions.size());
  // Two builds are equal member for member.
  EXPECT_EQ(catalogue_text(build_action_catalogue()), catalogue_text(entries));
}

TEST(Catalogue, StrictObjectSchemaBytes) {
  EXPECT_EQ(core::json::dump_compact(object_schema({}, core::json::Value::object())),
            R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
  const auto entries = build_action_catalogue();
  EXPECT_EQ(core::json::dump_compact(entries[1].input_schema),
            R"({"additionalProperties":false,"properties":{"instanceId":{"format":"uuid","type":"string"}},)"
            R"("required":["instanceId"],"type":"object"})");
}

}  // namespace
