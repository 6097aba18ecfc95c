// A provider on the test Engine, and Minecraft helper requests staged for
// it as the node agent stages them: the request in its claim file, the
// installer beside it, an instance directory outside the node state.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/uuid.hpp"
#include "vantreel_testing/provider.hpp"

namespace vantreel::testing {

inline constexpr std::string_view kProjectImage = "registry.zelk.io/zelk/minecraft-project:2026.1";
inline constexpr std::string_view kFaultsImage = "zelk-test/minecraft-java-faults:latest";

// The image id of a reference on the test Engine (empty when absent).
std::string image_id_of(std::string_view reference);

struct Request {
  core::Uuid task = core::Uuid::v4();
  core::Uuid nonce = core::Uuid::v4();
  Value params;  // the Run keys
  std::string claim = "mc-helper-probe";
};

class MinecraftRun : public ::testing::Test {
 protected:
  explicit MinecraftRun(std::string name = "mc-run") : provider_(VANTREEL_BINARY, {.name = std::move(name)}) {}
  void SetUp() override;
  void TearDown() override;

  // A request of `stage` (an object with "kind"), Java `major`, staged in its
  // claim file; the directory is the fixture's instance directory.
  Request stage_request(Value stage, unsigned major = 17, std::uint64_t timeout = 120);
  // Writes the claim file of `request` holding `stored` (the request itself
  // when none).
  void write_claim(const Request& request, const std::optional<Value>& stored = std::nullopt);
  // Stages an installer (a shell script) for the request's task.
  void write_installer(const Request& request, std::string_view script);
  // The bridge call of the request (with its claim).
  ombrel::testing::BridgeCall open_run(const Request& request);
  // The call's one answer event, or its close.
  struct Outcome {
    std::optional<Value> answer;
    std::optional<std::string> code;
    std::string message;
  };
  Outcome finish(ombrel::testing::BridgeCall& call, std::chrono::seconds timeout = std::chrono::seconds(60));
  Outcome run(const Request& request) {
    auto call = open_run(request);
    return finish(call);
  }
  // The phase of the request's journal ("" while there is none).
  std::string journal_phase(const Request& request) const;
  bool wait_phase(const Request& request, std::string_view phase,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) const;
  // Containers labelled with this node's Minecraft node label.
  std::string helper_containers() const;

  std::filesystem::path instance() const { return provider_.top() / "instance"; }

  Provider provider_;
  std::string engine_id_;
  std::string image_id_;
};

}  // namespace vantreel::testing
