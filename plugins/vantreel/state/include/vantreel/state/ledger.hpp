// The ledger records of state.json: which Engine the plugin is bound to,
// every saved instance with its container binding, and every lifecycle
// operation with its phase and, once known, its outcome.
//
// The plugin's own records use snake_case keys (`Binding` camelCase); the
// agent's Instance and Run records and the event records are embedded
// unchanged. Every record here ignores keys it does not define (they are
// dropped at the next save), refuses a duplicate key, and may be given as an
// array of its fields in declaration order. Written, the text is compact,
// members in declaration order and maps in ascending key order, so the same
// content always gives the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json_codecs.hpp"
#include "core/json_record.hpp"
#include "core/uuid.hpp"
#include "vantreel/state/event_records.hpp"
#include "vantreel/records/action_error.hpp"
#include "vantreel/records/host_records.hpp"

namespace vantreel {

// The Engine the plugin's containers live on.
struct EngineBinding {
  std::string socket_path;
  std::string id;
  bool operator==(const EngineBinding&) const = default;
};

// The container binding of an instance's current definition.
struct Binding {
  core::Uuid nonce;            // value of the create label
  std::string digest;          // configuration digest
  std::optional<std::string> container_id;
  bool resource_unverified = false;
  bool operator==(const Binding&) const = default;
};

// A console stop in flight.
struct CommandStop {
  std::string container_id;
  core::Uuid run_id;
  std::int64_t deadline_ms = 0;
  bool forced = false;
  bool operator==(const CommandStop&) const = default;
};

// The steps of an operation in flight.
struct PhaseCreating {
  bool operator==(const PhaseCreating&) const = default;
};
struct PhaseStarting {
  std::optional<std::string> before;  // start time before the start request
  bool operator==(const PhaseStarting&) const = default;
};
struct PhaseStopping {
  std::string started_at;
  std::optional<CommandStop> command;
  std::optional<core::Uuid> kill_run_id;
  bool operator==(const PhaseStopping&) const = default;
};
struct PhaseStopUnconfirmed {
  std::string container_id;
  bool operator==(const PhaseStopUnconfirmed&) const = default;
};
struct PhaseRemoving {
  bool delete_instance = false;
  std::string container_id;
  bool operator==(const PhaseRemoving&) const = default;
};
using Phase = std::variant<PhaseCreating, PhaseStarting, PhaseStopping, PhaseStopUnconfirmed, PhaseRemoving>;

// A settled outcome: {"Ok": any JSON value} or {"Err": the failure in its
// stored form, "struct Fault"}.
using Outcome = std::variant<core::json::Value, ActionError>;

struct Operation {
  core::Uuid instance_id;
  std::string digest;               // request digest
  std::optional<Phase> phase;       // not none: pending
  std::optional<Outcome> result;    // the settled outcome
  // When the current phase was entered (Unix milliseconds); none without a
  // phase, and in ledgers written before the time was kept.
  std::optional<std::int64_t> phase_entered_ms = std::nullopt;

  bool pending() const { return phase.has_value(); }
  bool operator==(const Operation&) const = default;
};

struct Entry {
  Instance instance;
  std::optional<Binding> binding;
  std::map<core::Uuid, Run> history;  // superseded runs by run id
  EventPolicy events;
  EventRuntimeState event_state;
  std::optional<core::Uuid> manual_stop_run_id;
  std::optional<core::Uuid> last_handled_crash_run_id;
  bool operator==(const Entry&) const = default;
};

inline constexpr std::uint32_t kLedgerVersion = 1;

// The root of state.json.
struct Data {
  std::uint32_t version = kLedgerVersion;
  std::optional<EngineBinding> engine;
  bool retiring = false;
  std::map<core::Uuid, Entry> instances;
  std::map<std::string, Operation> operations;  // by host task id
  std::optional<std::string> last_autostart_boot_id;
  bool operator==(const Data&) const = default;
};

// Replaces the operation's phase; a phase is stamped with `now_ms` as the
// moment it was entered, no phase clears the stamp with it.
void set_operation_phase(Operation& operation, std::optional<Phase> phase, std::int64_t now_ms);

// The refusal of anything that would change an instance while the ledger
// records the plugin as retiring.
inline constexpr std::string_view kRetiringRefusal = "Docker 插件正在退役，不能修改实例";

// The compact text of a ledger. Fails only on a socket path that is not
// valid UTF-8: "path contains invalid UTF-8 characters".
std::expected<std::string, std::string> write_ledger_text(const Data& data);
// Reads a whole ledger text (one JSON value, whitespace around it allowed);
// the error is the reader's.
core::json::ReadResult<Data> read_ledger_text(std::string_view text);

// The fields of a ledger that stand beside its instances and operations.
struct LedgerHead {
  std::uint32_t version = kLedgerVersion;
  std::optional<EngineBinding> engine;
  bool retiring = false;
  core::json::Passed instances;
  core::json::Passed operations;
  std::optional<std::string> last_autostart_boot_id;
};

// Reads a ledger text as read_ledger_text does, with every check and the
// same outcome, keeping only its head: each instance and operation is read
// in turn into one place and let go, so that a large ledger costs no more
// memory than one of its entries.
core::json::ReadResult<LedgerHead> read_ledger_head(std::string_view text);

// Whether the ledger still records anything the plugin owns on the Engine:
// an Engine binding, an instance binding, or an operation with a phase.
bool has_owner_records(const Data& data);

}  // namespace vantreel

template <>
struct core::json::Record<vantreel::EngineBinding> {
  using T = vantreel::EngineBinding;
  static constexpr std::string_view expecting = "struct EngineBinding";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&T::socket_path>("socket_path"), field<&T::id>("id"));
};

template <>
struct core::json::Record<vantreel::Binding> {
  using T = vantreel::Binding;
  static constexpr std::string_view expecting = "struct Binding";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(
      field<&T::nonce>("nonce"), field<&T::digest>("digest"), field<&T::container_id>("containerId"),
      field<&T::resource_unverified>("resourceUnverified").defaulted().omit_when(is_false));
};

template <>
struct core::json::Record<vantreel::CommandStop> {
  using T = vantreel::CommandStop;
  static constexpr std::string_view expecting = "struct CommandStop";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&T::container_id>("container_id"),
                                                 field<&T::run_id>("run_id"),
                                                 field<&T::deadline_ms>("deadline_ms"), field<&T::forced>("forced"));
};

template <>
struct core::json::Record<vantreel::PhaseCreating> {
  static constexpr std::string_view expecting = "unit variant Phase::Creating";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::tuple<>{};
};
template <>
struct core::json::Record<vantreel::PhaseStarting> {
  using T = vantreel::PhaseStarting;
  static constexpr std::string_view expecting = "struct variant Phase::Starting";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&T::before>("before"));
};
template <>
struct core::json::Record<vantreel::PhaseStopping> {
  using T = vantreel::PhaseStopping;
  static constexpr std::string_view expecting = "struct variant Phase::Stopping";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&T::started_at>("started_at"),
                                                 field<&T::command>("command").omit_when(is_none),
                                                 field<&T::kill_run_id>("kill_run_id").omit_when(is_none));
};
template <>
struct core::json::Record<vantreel::PhaseStopUnconfirmed> {
  using T = vantreel::PhaseStopUnconfirmed;
  static constexpr std::string_view expecting = "struct variant Phase::StopUnconfirmed";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&T::container_id>("container_id"));
};
template <>
struct core::json::Record<vantreel::PhaseRemoving> {
  using T = vantreel::PhaseRemoving;
  static constexpr std::string_view expecting = "struct variant Phase::Removing";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields =
      std::make_tuple(field<&T::delete_instance>("delete_instance"), field<&T::container_id>("container_id"));
};
template <>
struct core::json::External<vantreel::Phase> {
  static constexpr std::string_view expecting = "enum Phase";
  static constexpr std::array<std::string_view, 5> names{"Creating", "Starting", "Stopping", "StopUnconfirmed",
                                                         "Removing"};
};

template <>
struct core::json::External<vantreel::Outcome> {
  static constexpr std::string_view expecting = "enum Result";
  static constexpr std::array<std::string_view, 2> names{"Ok", "Err"};
};

template <>
struct core::json::Record<vantreel::Operation> {
  using T = vantreel::Operation;
  static constexpr std::string_view expecting = "struct Operation";
  static constexpr Unknown unknown = Unknown::Skip;
  // The phase time was added last: an array of the first four fields still
  // reads, and a shorter one is refused with the length it always named.
  static constexpr std::size_t array_length = 4;
  static constexpr auto fields = std::make_tuple(
      field<&T::instance_id>("instance_id"), field<&T::digest>("digest"), field<&T::phase>("phase"),
      field<&T::result>("result"), field<&T::phase_entered_ms>("phase_entered_ms").defaulted().omit_when(is_none));
};

template <>
struct core::json::Record<vantreel::Entry> {
  using T = vantreel::Entry;
  static constexpr std::string_view expecting = "struct Entry";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(
      field<&T::instance>("instance"), field<&T::binding>("binding"),
      field<&T::history, core::json::UuidMapCodec<vantreel::Run>>("history"), field<&T::events>("events").defaulted(),
      field<&T::event_state>("event_state").defaulted(),
      field<&T::manual_stop_run_id>("manual_stop_run_id").omit_when(is_none),
      field<&T::last_handled_crash_run_id>("last_handled_crash_run_id").omit_when(is_none));
};

template <>
struct core::json::Record<vantreel::Data> {
  using T = vantreel::Data;
  static constexpr std::string_view expecting = "struct Data";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(
      field<&T::version>("version"), field<&T::engine>("engine"), field<&T::retiring>("retiring"),
      field<&T::instances, core::json::UuidMapCodec<vantreel::Entry>>("instances"), field<&T::operations>("operations"),
      field<&T::last_autostart_boot_id>("last_autostart_boot_id").omit_when(is_none));
};

// The same fields, read the same way; the two maps are only checked.
template <>
struct core::json::Record<vantreel::LedgerHead> {
  using T = vantreel::LedgerHead;
  static constexpr std::string_view expecting = Record<vantreel::Data>::expecting;
  static constexpr Unknown unknown = Record<vantreel::Data>::unknown;
  static constexpr auto fields = std::make_tuple(
      field<&T::version>("version"), field<&T::engine>("engine"), field<&T::retiring>("retiring"),
      field<&T::instances, core::json::PassedUuidMapCodec<vantreel::Entry>>("instances"),
      field<&T::operations, core::json::PassedMapCodec<vantreel::Operation>>("operations"),
      field<&T::last_autostart_boot_id>("last_autostart_boot_id").omit_when(is_none));
};
