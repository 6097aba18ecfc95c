// An in-process bridge stream with the test playing the caller: it injects
// the caller's packets and collects what the plugin sends, granting one
// credit for each data or event packet, as a host would.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ombrel/async.hpp"
#include "ombrel/bridge.hpp"
#include "ombrel/frames.hpp"
#include "ombrel/layers.hpp"

namespace vantreel::testing {

using ombrel::Async;
using ombrel::BridgePacket;
using ombrel::Value;
namespace bp = ombrel::bridge_packet;

struct CallerBridge {
  CallerBridge()
      : runtime(1), wake(std::make_shared<ombrel::Notify>()), layer(ombrel::new_bridge_registry(true, {runtime.workers(), wake})) {
    auto accepted = layer->accept_bridge_stream(1);
    EXPECT_TRUE(accepted && *accepted);
    if (accepted && *accepted) stream = **accepted;
  }

  void from_caller(BridgePacket packet) {
    auto handled = layer->handle_bridge_packet(ombrel::BridgeSide::Provider, 1, std::move(packet));
    ASSERT_TRUE(handled) << handled.error().alternate();
  }
  void caller_data(std::string_view bytes) {
    auto packet = ombrel::make_bridge_data_packet(bytes);
    ASSERT_TRUE(packet);
    from_caller(std::move(*packet));
  }
  void caller_event(Value value) { from_caller(bp::Event{std::move(value)}); }

  // Takes the plugin's frames: data and event packets are kept (and
  // credited), credits are counted.
  void drain() {
    while (auto frame = layer->next_bridge_frame()) {
      auto* packet = std::get_if<ombrel::plugin::BridgePacketFrame>(&*frame);
      if (packet == nullptr) continue;
      if (std::holds_alternative<bp::Credit>(packet->packet)) {
        ++credits_back;
        continue;
      }
      const bool counted = std::holds_alternative<bp::Data>(packet->packet) || std::holds_alternative<bp::Event>(packet->packet);
      sent.push_back(std::move(packet->packet));
      if (counted) (void)layer->handle_bridge_packet(ombrel::BridgeSide::Provider, 1, bp::Credit{});
    }
  }

  Async<void> play_caller() {
    for (;;) {
      const auto seen = wake->epoch();
      drain();
      co_await wake->wait(seen);
    }
  }

  // Runs `body` on the main routine while the caller is played.
  template <class T>
  T run(std::function<Async<T>()> body) {
    std::optional<T> out;
    auto status = runtime.block_on([&]() -> Async<ombrel::Status> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto work = body();
      auto caller = play_caller();
      auto first = co_await (std::move(work) || std::move(caller));
      if (first.index() == 0) out.emplace(std::move(std::get<0>(first)));
      co_return ombrel::Status{};
    });
    EXPECT_TRUE(status) << status.error().alternate();
    drain();
    EXPECT_TRUE(out);
    return std::move(*out);
  }

  // The bytes of the data packets sent, in order, and their sizes.
  std::string data_sent(std::vector<std::size_t>* sizes = nullptr) const {
    std::string out;
    for (const auto& packet : sent) {
      auto* data = std::get_if<bp::Data>(&packet);
      if (data == nullptr) continue;
      auto bytes = ombrel::decode_bridge_data(data->data);
      EXPECT_TRUE(bytes);
      if (!bytes) continue;
      if (sizes) sizes->push_back(bytes->size());
      out.append(bytes->begin(), bytes->end());
    }
    return out;
  }
  std::vector<Value> events_sent() const {
    std::vector<Value> out;
    for (const auto& packet : sent) {
      if (auto* event = std::get_if<bp::Event>(&packet)) out.push_back(event->value);
    }
    return out;
  }

  ombrel::Runtime runtime;
  std::shared_ptr<ombrel::Notify> wake;
  std::unique_ptr<ombrel::BridgeLayer> layer;
  ombrel::BridgeStream stream;
  std::vector<BridgePacket> sent;
  unsigned credits_back = 0;
};

}  // namespace vantreel::testing
