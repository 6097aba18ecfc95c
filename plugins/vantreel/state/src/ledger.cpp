#include "vantreel/state/ledger.hpp"

#include <algorithm>
#include <utility>

#include "core/utf8.hpp"
#include "vantreel/state/private_files.hpp"

namespace vantreel {

std::expected<std::string, std::string> write_ledger_text(const Data& data) {
  // Every other text of the ledger came from JSON and is valid UTF-8; the
  // socket path came from the configuration but is held as a path.
  if (data.engine && !core::is_valid_utf8(data.engine->socket_path)) {
    return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  }
  return core::json::write_text(data);
}

core::json::ReadResult<Data> read_ledger_text(std::string_view text) { return core::json::read_text<Data>(text); }

core::json::ReadResult<LedgerHead> read_ledger_head(std::string_view text) {
  return core::json::read_text<LedgerHead>(text);
}

void set_operation_phase(Operation& operation, std::optional<Phase> phase, std::int64_t now_ms) {
  operation.phase_entered_ms = phase ? std::optional<std::int64_t>(now_ms) : std::nullopt;
  operation.phase = std::move(phase);
}

bool has_owner_records(const Data& data) {
  if (data.engine) return true;
  if (std::ranges::any_of(data.instances, [](const auto& item) { return item.second.binding.has_value(); })) {
    return true;
  }
  return std::ranges::any_of(data.operations, [](const auto& item) { return item.second.pending(); });
}

}  // namespace vantreel
