// A large ledger for the benchmark programs: saved instances without a
// container and settled delete receipts of instances that are gone.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "core/uuid.hpp"
#include "vantreel/state/ledger.hpp"

namespace vantreel::testing {

// `instances` saved instances, then `receipts` settled deletes under the
// task ids "task-00000000", "task-00000001", ...
inline Data bench_ledger(std::size_t instances, std::size_t receipts) {
  Data data;
  for (std::size_t i = 0; i < instances; ++i) {
    const core::Uuid id = core::Uuid::v4();
    Entry e;
    e.instance.instance_id = id;
    e.instance.name = "server-" + std::to_string(i);
    e.instance.revision = 3;
    e.instance.config.image = "registry.example/game/server:1.0";
    e.instance.config.args = {"--port", "27015"};
    data.instances[id] = e;
  }
  for (std::size_t i = 0; i < receipts; ++i) {
    const core::Uuid id = core::Uuid::v4();
    core::json::Value receipt = core::json::Value::object();
    receipt["deleted"] = true;
    receipt["instanceId"] = id.str();
    char task[32];
    std::snprintf(task, sizeof task, "task-%08zu", i);
    data.operations[task] = Operation{id, std::string(64, 'a'), std::nullopt, Outcome(receipt)};
  }
  return data;
}

}  // namespace vantreel::testing
