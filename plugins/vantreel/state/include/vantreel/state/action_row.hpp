// One host action as the area that carries it out declares it: its name,
// whether it arrives as a host persistent task, its JSON Schemas, its
// parameter reader and its handler. worker/ gathers the rows into the one
// table that the catalogue, the ready frame and the dispatcher read.
//
// An area declares a row in its public header and defines it beside its
// handler:
//
//   // images/include/vantreel/images/actions.hpp
//   extern const ActionRow kImageListAction;
//
//   // images/src/list.cpp
//   ActionReply handle_image_list(ActionEnv& env, Empty params);
//   ActionSchemas image_list_schemas();
//   constexpr ActionRow kImageListAction =
//       action_row<read_empty_params, handle_image_list>("image.list", ActionMode::Call, image_list_schemas);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/json_events.hpp"
#include "ombrel/async.hpp"
#include "ombrel/tasks.hpp"
#include "vantreel/records/action_error.hpp"
#include "vantreel/state/context.hpp"

namespace vantreel {

// The parts of the worker state that areas of later tiers own (the stop-
// control slot of lifecycle/): the worker makes each once and hands them to
// every call; the area that owns a part finds it by its type. Nothing here
// names them.
class WorkerParts {
 public:
  template <class Part>
  void add(std::shared_ptr<Part> part) {
    parts_.emplace_back(std::type_index(typeid(Part)), std::move(part));
  }
  // The part of type `Part`, or null when the worker has none.
  template <class Part>
  std::shared_ptr<Part> find() const {
    for (const auto& [type, part] : parts_) {
      if (type == std::type_index(typeid(Part))) return std::static_pointer_cast<Part>(part);
    }
    return nullptr;
  }

 private:
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> parts_;
};

// What a handler gets beside its parameter record.
struct ActionEnv {
  std::shared_ptr<DockerContext> context;
  std::string request_id;
  std::optional<std::string> task_id;  // present for a host persistent task
  ombrel::TaskHandle tasks;            // task requests and progress to the host
  std::shared_ptr<const WorkerParts> parts = nullptr;  // null outside a worker
};

using ActionReply = ombrel::Async<ActionResult<core::json::Value>>;

// Call: an ordinary call. HostTask: the action must arrive as a host
// persistent task (it then always has env.task_id), and no other way.
enum class ActionMode { Call, HostTask };

struct ActionSchemas {
  core::json::Value input;   // a JSON object
  core::json::Value output;  // a JSON object
};

struct ActionRow {
  std::string_view name;
  ActionMode mode = ActionMode::Call;
  ActionSchemas (*schemas)() = nullptr;
  // Reads the parameter record from the call's input, then runs the handler.
  ActionReply (*run)(ActionEnv& env, core::json::Value input) = nullptr;
};

namespace detail {

inline ActionReply refuse_action(ActionError error) { co_return std::unexpected(std::move(error)); }

template <auto Reader, auto Handler>
ActionReply read_then_handle(ActionEnv& env, core::json::Value input) {
  auto params = Reader(input);
  if (!params) return refuse_action(std::move(params.error()));
  return Handler(env, std::move(*params));
}

}  // namespace detail

// The row of a handler `ActionReply(ActionEnv&, Params)` whose parameter
// record `Reader` (`ActionResult<Params>(const Value&)`) reads; a refused
// read is the call's failure and the handler does not run.
template <auto Reader, auto Handler>
constexpr ActionRow action_row(std::string_view name, ActionMode mode, ActionSchemas (*schemas)()) {
  return ActionRow{name, mode, schemas, &detail::read_then_handle<Reader, Handler>};
}

}  // namespace vantreel
