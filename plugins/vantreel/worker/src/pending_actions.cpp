// The rows of the actions whose areas are not in place yet: their schemas
// and parameter readers are the real ones, their handlers answer that the
// operation is not available. An area that carries an action out declares
// the row itself, beside its handler, and the row leaves this file.
#include "vantreel/worker/pending_actions.hpp"

#include "vantreel/records/action_params.hpp"
#include "vantreel/records/schemas.hpp"

namespace vantreel {
namespace {

using namespace schema;

constexpr std::string_view kNotAvailable = "Docker 插件尚未提供此操作";

ActionReply not_available() { co_return std::unexpected(ActionError::unavailable(std::string(kNotAvailable))); }

ActionReply handle_instance_force_stop(ActionEnv&, Target) { return not_available(); }

// ---- Schemas of one action

Value force_stop_output() {
  Value v = object_schema({"accepted"}, obj({{"accepted", obj({{"const", true}})}}));
  return v;
}

ActionSchemas instance_force_stop_schemas() {
  const Fragments& f = fragments();
  return {f.target_input, force_stop_output()};
}

}  // namespace

// ---- The lifecycle (force stop)

constexpr ActionRow kInstanceForceStopAction =
    action_row<read_force_stop_input, handle_instance_force_stop>("instance.forceStop", ActionMode::Call, instance_force_stop_schemas);

}  // namespace vantreel
