// The resourceWatch stream: three activities in one stream task, the first
// to finish deciding the outcome (the other two are cancelled where they
// stand): the input watcher, the sampling loop and the forwarder, which
// share only the latest-sample slot.
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "ombrel/stream.hpp"
#include "vantreel/resources/sampling.hpp"

namespace vantreel::resources {

namespace {

using ombrel::StreamError;
using ombrel::StreamErrorCode;
using ombrel::StreamOutcome;

StreamError to_stream_error(const ActionError& error) { return StreamError{stream_code_of(error.kind), error.message}; }

// One writer (the sampling loop) and one reader (the forwarder): the newest
// sample and a version counter; a sample replaced before it was read is
// dropped.
class LatestSample {
 public:
  void put(ResourceSample sample) {
    {
      std::lock_guard lock(m_);
      sample_ = std::move(sample);
      ++version_;
    }
    changed_.notify();
  }

  struct Taken {
    std::uint64_t version = 0;
    std::optional<ResourceSample> sample;
  };
  // A copy of the newest content and its version.
  Taken take() {
    std::lock_guard lock(m_);
    return Taken{version_, sample_};
  }

  // Returns once the version differs from `seen`.
  ombrel::Async<void> changed_since(std::uint64_t seen) {
    for (;;) {
      const auto epoch = changed_.epoch();
      {
        std::lock_guard lock(m_);
        if (version_ != seen) co_return;
      }
      co_await changed_.wait(epoch);
    }
  }

 private:
  std::mutex m_;
  std::optional<ResourceSample> sample_;
  std::uint64_t version_ = 0;
  ombrel::Notify changed_;
};

ombrel::Async<StreamOutcome> watch_input(ombrel::StreamContext stream) {
  auto input = co_await ombrel::receive_stream_input(stream);
  if (!input) co_return StreamOutcome{};
  co_return std::unexpected(StreamError{StreamErrorCode::InvalidArgument, std::string(kWatchInput)});
}

ombrel::Async<StreamOutcome> sampling_loop(std::shared_ptr<DockerContext> context, ResourceTarget target,
                                           ResourceIds ids, engine::EngineClient client,
                                           std::shared_ptr<LatestSample> slot) {
  for (;;) {
    auto sample = co_await sample_within_deadline(*context, target, ids, client);
    if (!sample) co_return std::unexpected(to_stream_error(sample.error()));
    slot->put(std::move(*sample));
    co_await ombrel::sleep_for(kWatchPause);
  }
}

// Sends the newest sample as each event; a newer sample that arrives while
// an event waits for the host's credit takes its place.
ombrel::Async<StreamOutcome> forward_samples(ombrel::StreamContext stream, std::shared_ptr<LatestSample> slot) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::uint64_t seen = 0;
  for (;;) {
    co_await slot->changed_since(seen);
    for (;;) {
      LatestSample::Taken taken = slot->take();
      seen = taken.version;
      if (!taken.sample) break;
      std::string text;
      try {
        text = serialize_resource_sample(*taken.sample);
      } catch (const std::exception& e) {
        co_return std::unexpected(StreamError{StreamErrorCode::Internal, e.what()});
      }
      ombrel::Bytes payload(text.begin(), text.end());
      auto first = co_await (ombrel::send_stream_event(stream, std::move(payload)) || slot->changed_since(seen));
      if (first.index() == 1) continue;
      StreamOutcome sent = std::get<0>(std::move(first));
      if (!sent) co_return sent;
      break;
    }
  }
}

}  // namespace

ombrel::Async<StreamOutcome> watch_resources(ombrel::Bytes payload, std::shared_ptr<DockerContext> context,
                                             ombrel::StreamContext stream) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto query = read_resource_query_record(text);
  if (!query) {
    co_return std::unexpected(
        StreamError{StreamErrorCode::InvalidArgument, fmt::format("{}{}", kWatchBadQuery, query.error())});
  }
  auto ids = parse_resource_ids(*query);
  if (!ids) co_return std::unexpected(to_stream_error(ids.error()));
  auto target = co_await bind_resource_sampling(*context, *ids);
  if (!target) co_return std::unexpected(to_stream_error(target.error()));
  auto client = engine::new_engine_client(target->engine.socket_path);
  if (!client) co_return std::unexpected(to_stream_error(map_resource_target_error(client.error())));
  auto slot = std::make_shared<LatestSample>();

  // Started in this order, which is also the order they are looked at.
  auto outcome = co_await (watch_input(stream) || sampling_loop(context, *target, *ids, *client, slot) ||
                           forward_samples(stream, slot));
  co_return std::visit([](StreamOutcome& o) { return std::move(o); }, outcome);
}

}  // namespace vantreel::resources
