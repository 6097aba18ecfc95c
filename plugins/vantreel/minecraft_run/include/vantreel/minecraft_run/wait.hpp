// The bounded wait of a running Minecraft helper: its output is read and
// dropped until it ends, while the caller may cancel; the deadline bounds
// only the wait.
#pragma once

#include <chrono>
#include <variant>

#include "ombrel/async.hpp"
#include "ombrel/layers.hpp"
#include "vantreel/helper_control/failure.hpp"
#include "vantreel/helper_control/relay.hpp"

namespace vantreel::minecraft_run {

namespace wait_end {
struct Exited {};     // the helper's output ended
struct Cancelled {};  // the caller sent {"cancel": true}
struct TimedOut {};   // the deadline passed first
struct Failed {
  helper_control::HelperFailure cause;
};
}  // namespace wait_end
using WaitEnd = std::variant<wait_end::Exited, wait_end::Cancelled, wait_end::TimedOut, wait_end::Failed>;

// Only an event whose value holds "cancel": true is a cancel; any other
// packet, the caller's end or a failure of its stream is a lost caller.
ombrel::Async<WaitEnd> wait_publish_or_cancel(ombrel::BridgeStream caller,
                                              std::shared_ptr<helper_control::HelperStreamIo> helper,
                                              std::chrono::seconds timeout);

}  // namespace vantreel::minecraft_run
