// The start-up checks of the declaration, in their order.
#include <gtest/gtest.h>

#include "ombrel/plugin.hpp"

namespace {

using namespace ombrel;

// Takes the names by value so that each can be moved into its descriptor. Only the first field is
// set; the rest keep their defaults, which is enough for the start-up checks.
PluginBuilder builder_with(std::vector<std::string> actions) {
  PluginBuilder b;
  for (auto& a : actions) b.actions.push_back(ActionDescriptor{std::move(a)});
  return b;
}

TEST(Declaration, StartupChecksFirstFailureWins) {
  struct Case {
    const char* name;
    // Absent and empty differ: an empty list still demands task protocol 1, as the second case
    // shows, while an absent one demands nothing.
    std::optional<std::vector<std::string>> async;
    std::vector<std::string> cooperative;
    std::vector<StreamMethod> methods;
    host::Hello hello;
    std::string failure;  // empty: passes
  };
  // The copies below each change a single protocol, so a failure can be traced to it. Fields left
  // out of a braced Hello, as in the first case, are zero, meaning undeclared.
  const host::Hello all{1, 1, 1, 1, 1, 1, 1};
  host::Hello no_tasks = all;
  no_tasks.task_protocol = 0;
  host::Hello tasks_two = all;
  tasks_two.task_protocol = 2;
  host::Hello no_streams = all;
  no_streams.stream_protocol = 0;
  using M = StreamMethod;
  // Several rows hold two faults to pin the order: async actions, then cooperative ones, then
  // streams. Within a list the walk goes entry by entry: for a, z, a the unknown z is reported
  // before the second a is reached.
  const Case cases[] = {
      {"nothing declared", std::nullopt, {}, {}, host::Hello{1}, ""},
      {"empty async list, no task protocol", std::vector<std::string>{}, {}, {}, no_tasks,
       "宿主任务协议不兼容：需要版本 1，实际版本 0（0 表示未声明）"},
      {"task protocol 2", std::vector<std::string>{"a"}, {}, {}, tasks_two,
       "宿主任务协议不兼容：需要版本 1，实际版本 2（0 表示未声明）"},
      {"unregistered before a later duplicate", std::vector<std::string>{"a", "z", "a"}, {}, {}, all, "异步动作未注册：z"},
      {"duplicate", std::vector<std::string>{"a", "b", "a"}, {}, {}, all, "重复声明异步动作：a"},
      {"cooperative without async list", std::nullopt, {"a"}, {}, all, "协作取消动作必须是不重复的异步动作：a"},
      {"cooperative not async", std::vector<std::string>{"a"}, {"b"}, {}, all, "协作取消动作必须是不重复的异步动作：b"},
      {"cooperative twice", std::vector<std::string>{"a"}, {"a", "a"}, {}, all,
       "协作取消动作必须是不重复的异步动作：a"},
      {"async failure wins over cooperative", std::vector<std::string>{"z"}, {"q"}, {}, all, "异步动作未注册：z"},
      {"streams without protocol", std::nullopt, {}, {M::TerminalAttach}, no_streams,
       "宿主流协议不兼容：需要版本 1，实际版本 0（0 表示未声明）"},
      {"stream method twice", std::nullopt, {}, {M::TerminalAttach, M::TerminalAttach}, all, "重复声明流方法"},
      {"stream method twice without protocol", std::nullopt, {}, {M::TerminalAttach, M::TerminalAttach}, no_streams,
       "宿主流协议不兼容：需要版本 1，实际版本 0（0 表示未声明）"},
      {"cooperative failure wins over streams", std::nullopt, {"a"}, {M::TerminalAttach, M::TerminalAttach}, all,
       "协作取消动作必须是不重复的异步动作：a"},
      {"everything valid", std::vector<std::string>{"a", "b"}, {"b"}, {M::TerminalAttach, M::ResourceWatch}, all, ""},
  };
  for (const auto& c : cases) {
    // Registers a, b and c, so z is an unknown action, while b in the cooperative rows is
    // registered and fails only for not being in the async list.
    PluginBuilder b = builder_with({"a", "b", "c"});
    b.async_actions = c.async;
    b.cooperative_actions = c.cooperative;
    // An empty method list leaves streaming undeclared, so those rows never need the stream
    // protocol. The checks pass without a handler, hence the null.
    if (!c.methods.empty()) b.streaming = StreamDeclaration{c.methods, nullptr};
    auto r = run_startup_checks(b, c.hello);
    EXPECT_EQ(r ? std::string() : r.error(), c.failure) << c.name;
  }
}

TEST(Declaration, CooperativeListDroppedWithoutCancelProtocol) {
  PluginBuilder b = builder_with({"a"});
  b.async_actions = std::vector<std::string>{"a"};
  b.cooperative_actions = {"a"};
  // Leaves the cancel protocol at 0. The checks still succeed, but return an empty cooperative
  // list instead of refusing the plugin.
  host::Hello hello{1, 1};
  EXPECT_EQ(*run_startup_checks(b, hello), std::vector<std::string>{});
  hello.task_cancel_protocol = 1;
  EXPECT_EQ(*run_startup_checks(b, hello), std::vector<std::string>{"a"});
}

TEST(Declaration, BuilderOperationsAndLookup) {
  PluginBuilder b;
  b.bridge = BridgeDeclaration{{BridgeDescriptor{"p", "imp", 1, {"i"}}}, {}, nullptr};
  b = plugin_builder_set_bridge_providers(std::move(b), {BridgeDescriptor{"me", "c1", 1, {"check"}}}, nullptr);
  // Names c1 again on purpose: merging would give three exports, replacing gives two. The import
  // set at the start must survive both calls.
  b = plugin_builder_set_bridge_providers(
      std::move(b), {BridgeDescriptor{"me", "c1", 1, {"check"}}, BridgeDescriptor{"me", "c2", 1, {"run"}}}, nullptr);
  ASSERT_EQ(b.bridge->imports.size(), 1u) << "imports are kept";
  EXPECT_EQ(b.bridge->exports.size(), 2u) << "exports are replaced";
  EXPECT_TRUE(find_declared_name(b.bridge->exports, "run"));
  EXPECT_TRUE(find_declared_name(b.bridge->exports, "check"));
  // The lookup matches the names inside a descriptor's list, such as "run", and not the
  // descriptor's own "c2". The name "i" belongs to an import, so a search of the exports must miss
  // it.
  EXPECT_FALSE(find_declared_name(b.bridge->exports, "c2"));
  EXPECT_FALSE(find_declared_name(b.bridge->exports, "i"));
}

}  // namespace
