// engine.probe: the probe area's probe under its three-second bound; the
// answer is always a status object.
#include "vantreel/probe/engine_probe.hpp"
#include "vantreel/worker/handlers.hpp"

namespace vantreel {

ActionReply handle_engine_probe(ActionEnv& env, Empty) {
  Value status = co_await run_engine_probe(env.context);
  co_return status;
}

}  // namespace vantreel
