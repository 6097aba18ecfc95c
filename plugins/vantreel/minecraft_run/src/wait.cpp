/*
 * Waits for a running helper to end by racing a reader of its streams against a timer, and answers
 * with the WaitEnd of whichever finishes first. The reader takes helper output and caller packets
 * from one HelperStreamSelect, which lives in the waiting coroutine's frame and is passed by
 * reference. Both branches must therefore have ended before that frame closes the streams and
 * returns.
 */
#include "vantreel/minecraft_run/wait.hpp"

#include <exception>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vantreel/minecraft_run/run.hpp"

namespace vantreel::minecraft_run {
namespace asio = boost::asio;
namespace {

using helper_control::CallerPacket;
using helper_control::HelperStreamSelect;
namespace caller_packet = helper_control::caller_packet;
namespace selected = helper_control::selected;

// Only the JSON boolean true under "cancel" counts. {"cancel": false}, {"cancel": 1} and a data
// packet all give false, while further members beside "cancel" are ignored.
bool is_cancel(const CallerPacket& packet) {
  const auto* event = std::get_if<caller_packet::Event>(&packet);
  if (event == nullptr || !event->value.is_object()) return false;
  const auto cancel = event->value.find("cancel");
  return cancel != event->value.end() && cancel->is_boolean() && cancel->get<bool>();
}

WaitEnd lost_caller() { return wait_end::Failed{helper_control::fail(kLostCaller)}; }

// Reads both streams until the output ends, the caller cancels or either
// side fails. Helper output is dropped.
ombrel::Async<WaitEnd> watch_streams(HelperStreamSelect& streams) {
  for (;;) {
    selected::HelperRead* read = nullptr;
    selected::CallerRead* packet = nullptr;
    helper_control::Selected next = co_await streams.select();
    read = std::get_if<selected::HelperRead>(&next);
    packet = std::get_if<selected::CallerRead>(&next);
    if (read != nullptr) {
      if (!read->read) {
        co_return WaitEnd(wait_end::Failed{helper_control::fail(read->read.error().message())});
      }
      // A read of zero bytes is the end of the output and is taken as the helper's exit.
      if (*read->read == 0) co_return WaitEnd(wait_end::Exited{});
      streams.wipe_chunk();
      continue;
    }
    if (packet != nullptr) {
      if (!packet->packet) {
        co_return WaitEnd(wait_end::Failed{helper_control::wrap(kLostCaller, std::move(packet->packet.error()))});
      }
      if (is_cancel(*packet->packet)) co_return WaitEnd(wait_end::Cancelled{});
      // A packet that is not a cancel ends the wait as a failure too; it is not skipped.
      co_return lost_caller();
    }
    co_return WaitEnd(wait_end::Failed{helper_control::fail(helper_control::kNoBranch)});
  }
}

ombrel::Async<WaitEnd> expire_after(std::chrono::seconds timeout) {
  co_await ombrel::sleep_for(timeout);
  co_return WaitEnd(wait_end::TimedOut{});
}

}  // namespace

ombrel::Async<WaitEnd> wait_publish_or_cancel(ombrel::BridgeStream caller,
                                              std::shared_ptr<helper_control::HelperStreamIo> helper,
                                              std::chrono::seconds timeout) {
  HelperStreamSelect streams(std::move(caller), std::move(helper));
  auto ex = co_await asio::this_coro::executor;
  auto watching = asio::co_spawn(ex, watch_streams(streams), asio::deferred);
  auto expiring = asio::co_spawn(ex, expire_after(timeout), asio::deferred);
  // The deferred branches start here. wait_for_one cancels the loser, but the group resumes only
  // once both have completed, so nothing uses streams when it is closed below.
  auto results = co_await asio::experimental::make_parallel_group(std::move(watching), std::move(expiring))
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_await streams.close();
  // Element 0 is the completion order; 1 and 2 are the watcher's exception and value, 3 and 4 the
  // timer's. The loser's exception is ignored, as it is normally just its cancellation.
  const std::size_t first = std::get<0>(results)[0];
  if (first == 0) {
    if (std::get<1>(results)) std::rethrow_exception(std::get<1>(results));
    co_return std::move(std::get<2>(results));
  }
  if (std::get<3>(results)) std::rethrow_exception(std::get<3>(results));
  co_return std::move(std::get<4>(results));
}

}  // namespace vantreel::minecraft_run
