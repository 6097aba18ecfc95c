/*
 * Opens the ledger for a starting worker and settles a leftover retiring flag first. The lock is
 * taken before the load and handed back with the data, so what was read stays guarded.
 */
#include "vantreel/state/worker_start.hpp"

#include <algorithm>

#include "vantreel/state/owner_marker.hpp"

namespace vantreel {

bool has_owner_records(const Data& data) {
  if (data.engine) return true;
  if (std::ranges::any_of(data.instances, [](const auto& item) { return item.second.binding.has_value(); })) {
    return true;
  }
  return std::ranges::any_of(data.operations, [](const auto& item) { return item.second.pending(); });
}

ActionResult<StartLedger> open_start_ledger(const DockerContext& context) {
  auto lock = acquire_operations_lock(context.paths);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto data = load_state(context.paths.data_dir);
  if (!data) return std::unexpected(std::move(data.error()));
  if (data->retiring) {
    // A present marker means retirement is still running. An absent one permits a start only if no
    // owner records remain.
    auto marker = read_owner_marker(context.paths);
    if (!marker) return std::unexpected(ActionError::internal(std::move(marker.error().message)));
    if (*marker) return std::unexpected(ActionError::unavailable("Docker 插件尚在退役中"));
    if (has_owner_records(*data)) {
      return std::unexpected(ActionError::unavailable("退役标记缺失但仍有 Docker 所有者记录"));
    }
    // The cleared flag must reach disk before the start is granted; a failed save refuses it.
    data->retiring = false;
    if (auto saved = save_state(*lock, *data); !saved) return std::unexpected(std::move(saved.error()));
  }
  return StartLedger{std::move(*lock), std::move(*data)};
}

}  // namespace vantreel
