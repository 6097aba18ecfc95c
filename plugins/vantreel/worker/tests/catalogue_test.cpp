// The action table's order, and the catalogue against a transcription of
// the schemas made apart from the builders (golden/actions.json), byte for
// byte.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core/json_write.hpp"
#include "vantreel/records/schemas.hpp"
#include "vantreel/worker/catalogue.hpp"
#include "vantreel/worker/encoded_actions.hpp"
#include "vantreel/worker/registration.hpp"

namespace vantreel::worker {
namespace {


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

// The 19 names in catalogue order, and the host tasks in the order the
// ready frame lists them.
TEST(ActionTable, OrderNamesAndHostTasks) {
  const char* order[] = {"instance.list",        "instance.get",           "instance.events.get",
                         "instance.events.save", "instance.save",          "instance.delete",
                         "instance.start",       "instance.stop",          "instance.kill",
                         "instance.forceStop",   "instance.restart",       "instance.deleteKeepData",
                         "instance.deleteOwned", "instance.resources.get", "instance.operation",
                         "engine.probe",         "image.pull",             "image.remove",
                         "image.list"};
  const std::vector<std::string> host_tasks{"image.pull",       "image.remove",    "instance.start",
                                            "instance.stop",    "instance.kill",   "instance.restart",
                                            "instance.delete",  "instance.deleteKeepData",
                                            "instance.deleteOwned"};
  const auto table = action_table();
  ASSERT_EQ(table.size(), std::size(order));
  std::set<std::string_view> names;
  std::set<unsigned> places;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const ActionTableLine& line = table[i];
    EXPECT_EQ(line.row->name, order[i]);
    names.insert(line.row->name);
    // A host task has its own place in the list of asynchronous actions, a
    // call has none.
    EXPECT_EQ(line.row->mode == ActionMode::HostTask, line.host_task_order != 0) << line.row->name;
    if (line.host_task_order != 0) {
      EXPECT_TRUE(places.insert(line.host_task_order).second) << line.row->name;
    }
    EXPECT_EQ(find_action_row(table, line.row->name), line.row);
  }
  EXPECT_EQ(names.size(), table.size());
  EXPECT_EQ(host_task_action_names(), host_tasks);
  EXPECT_EQ(find_action_row(table, "instance.lis"), nullptr);

  const auto entries = build_action_catalogue();
  ASSERT_EQ(entries.size(), table.size());
  for (const auto& entry : entries) {
    EXPECT_TRUE(entry.input_schema.is_object() && entry.output_schema.is_object()) << entry.name;
  }
  // Two builds are equal member for member.
  EXPECT_EQ(catalogue_text(build_action_catalogue()), catalogue_text(entries));
}

// The text the build encoded for the ready frame is the golden list,
// byte for byte, and the worker definition hands it to the kit with the
// names in the same order.
TEST(Catalogue, ActionsEncodedAtBuildAreTheGoldenList) {
  EXPECT_EQ(encoded_actions(), golden());
  EXPECT_EQ(encoded_actions(), core::json::write_text(collect_action_descriptors()));
  const auto builder = build_worker_definition("/nonexistent");
  ASSERT_TRUE(builder.encoded_actions.has_value());
  EXPECT_EQ(builder.encoded_actions->data(), encoded_actions().data());
  std::vector<std::string> names;
  for (const auto& a : builder.actions) names.push_back(a.name);
  std::vector<std::string> listed;
  for (const auto& a : core::json::Value::parse(encoded_actions())) listed.push_back(a["name"]);
  EXPECT_EQ(names, listed);
}

TEST(Catalogue, StrictObjectSchemaBytes) {
  EXPECT_EQ(core::json::dump_compact(schema::object_schema({}, core::json::Value::object())),
            R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
  const auto entries = build_action_catalogue();
  EXPECT_EQ(core::json::dump_compact(entries[1].input_schema),
            R"({"additionalProperties":false,"properties":{"instanceId":{"format":"uuid","type":"string"}},)"
            R"("required":["instanceId"],"type":"object"})");
}

}  // namespace
}  // namespace vantreel::worker
