// engine.probe: the probe under its three-second bound; the answer is always
// a status object.
#include "vantreel/probe/actions.hpp"
#include "vantreel/probe/engine_probe.hpp"
#include "vantreel/records/action_params.hpp"
#include "vantreel/records/schemas.hpp"

namespace vantreel::probe {
namespace {

using namespace schema;

// Passes no deadline, so the default of three seconds applies. Failures are already status objects
// by now, which is why there is no error path here.
ActionReply handle_engine_probe(ActionEnv& env, Empty) {
  Value status = co_await run_engine_probe(env.context);
  co_return status;
}

// Only `ready` and `status` are required, since a not-ready answer carries no Engine fields.
// `reason`, `version` and `architecture` are answered without being listed, so the object has to
// stay open.
Value probe_output() {
  const Fragments& f = fragments();
  Value v = open_object_schema({"ready", "status"},
                                          obj({{"ready", type_of("boolean")},
                                               {"status", type_of("string")},
                                               {"engineId", f.engine_id},
                                               {"registryMirrors", array_of(type_of("string"))},
                                               {"linuxAmd64", type_of("boolean")}}));
  return v;
}

ActionSchemas engine_probe_schemas() { return {fragments().empty_input, probe_output()}; }

}  // namespace

// A namespace-scope constexpr has internal linkage by default; the extern declaration in
// actions.hpp, included above, is what makes this row visible to other sources.
constexpr ActionRow kEngineProbeAction =
    action_row<read_empty_params, handle_engine_probe>("engine.probe", ActionMode::Call, engine_probe_schemas);

}  // namespace vantreel::probe
