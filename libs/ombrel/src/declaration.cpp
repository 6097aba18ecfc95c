// The declaration's builder operations and start-up checks.
#include <set>

#include <fmt/format.h>

#include "ombrel/plugin.hpp"

namespace ombrel {

// Creates the bridge only when absent, so settings already made on it, such as its imports,
// survive; exports and handler are replaced on each call.
PluginBuilder plugin_builder_set_bridge_providers(PluginBuilder builder, std::vector<BridgeDescriptor> exports,
                                                  BridgeHandler handler) {
  if (!builder.bridge) builder.bridge.emplace();
  builder.bridge->exports = std::move(exports);
  builder.bridge->handler = std::move(handler);
  return builder;
}

PluginBuilder plugin_builder_set_start_hook(PluginBuilder builder, Hook hook) {
  builder.start_hook = std::move(hook);
  return builder;
}

// Accepts the list only if each name matches a registered action and occurs once. An unregistered
// name is reported before a repeat is looked for, and an empty list passes.
CheckOutcome check_async_actions(const std::vector<std::string>& async_actions,
                                 const std::vector<ActionDescriptor>& actions) {
  // Holds views into async_actions, not copies, so that vector must stay unchanged while the set
  // is in use.
  std::set<std::string_view> met;
  for (const auto& name : async_actions) {
    bool declared = false;
    for (const auto& a : actions) {
      if (a.name == name) {
        declared = true;
        break;
      }
    }
    if (!declared) return std::unexpected("异步动作未注册：" + name);
    if (!met.insert(name).second) return std::unexpected("重复声明异步动作：" + name);
  }
  return {};
}

CheckOutcome check_cooperative_actions(CheckOutcome previous, const std::vector<std::string>& cooperative,
                                       const std::vector<std::string>& async_actions) {
  // An earlier failure passes through untouched, so the chain of checks reports the first problem
  // found.
  if (!previous) return previous;
  std::set<std::string_view> met;
  for (const auto& name : cooperative) {
    bool is_async = false;
    for (const auto& a : async_actions) {
      if (a == name) {
        is_async = true;
        break;
      }
    }
    // The insert runs only for names that are async. With async {a, b}, cooperative {a, a} fails
    // at the second a, and {c} fails at once.
    if (!is_async || !met.insert(name).second) {
      return std::unexpected("协作取消动作必须是不重复的异步动作：" + name);
    }
  }
  return {};
}

CheckOutcome check_stream_declarations(CheckOutcome previous, const std::vector<StreamMethod>& methods,
                                       std::uint32_t stream_protocol) {
  if (!previous) return previous;
  // A plugin without stream methods passes under any host stream version, including 0.
  if (methods.empty()) return {};
  if (stream_protocol != 1) {
    return std::unexpected(
        fmt::format("宿主流协议不兼容：需要版本 {}，实际版本 {}（0 表示未声明）", 1, stream_protocol));
  }
  std::set<StreamMethod> met;
  for (auto m : methods) {
    if (!met.insert(m).second) return std::unexpected(std::string("重复声明流方法"));
  }
  return {};
}

std::expected<std::vector<std::string>, std::string> run_startup_checks(const PluginBuilder& builder,
                                                                       const host::Hello& hello) {
  static const std::vector<std::string> kNone;
  // Both branches are const lvalues, so this binds to the builder's list or the static empty one
  // without copying.
  const auto& async_list = builder.async_actions ? *builder.async_actions : kNone;
  CheckOutcome outcome;
  // Declaring async actions, even as an empty list, requires task protocol 1; without a
  // declaration the host's version is ignored.
  if (builder.async_actions && hello.task_protocol != 1) {
    outcome = std::unexpected(
        fmt::format("宿主任务协议不兼容：需要版本 {}，实际版本 {}（0 表示未声明）", 1, hello.task_protocol));
  } else {
    outcome = check_async_actions(async_list, builder.actions);
  }
  outcome = check_cooperative_actions(std::move(outcome), builder.cooperative_actions, async_list);
  std::vector<std::string> cooperative = builder.cooperative_actions;
  // The declarations were still checked in full above; a host without cancel protocol 1 just gets
  // an empty list. The run loop then expects no task generation on calls to these actions.
  if (hello.task_cancel_protocol != 1) cooperative.clear();
  static const std::vector<StreamMethod> kNoMethods;
  outcome = check_stream_declarations(std::move(outcome), builder.streaming ? builder.streaming->methods : kNoMethods,
                                      hello.stream_protocol);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return cooperative;
}

// Exact match against the operations of every descriptor; the run loop ends with an error when an
// incoming bridge call gets false here.
bool find_declared_name(const std::vector<BridgeDescriptor>& exports, std::string_view operation) {
  for (const auto& d : exports) {
    for (const auto& op : d.operations) {
      if (op == operation) return true;
    }
  }
  return false;
}

}  // namespace ombrel
