/*
 * Reads and writes the host records as JSON through per-type codecs, with special codecs for
 * ports, limits, counts, CPU lists and path strings. These take the current event from r.value(),
 * return false when there is none, check it, store the result in out and then advance, so out
 * stays unwritten when a value is refused. The record readers accept text or a parsed value, while
 * the writers append to a string, return text or build a Value.
 */
#include "vantreel/records/host_records.hpp"

#include <algorithm>
#include <cmath>

namespace vantreel {

using core::json::Emitter;
using core::json::Event;
using core::json::EventKind;
using core::json::Reader;

namespace {

// A JSON number as a double: integers to the nearest double.
bool number_as_double(const Event& e, double& out) {
  // Above 2^53 an integer may land on a neighbouring double: 9007199254740993 becomes
  // 9007199254740992. The caller compares against 4294967295, far below that point, so rounding
  // cannot carry a number into range.
  switch (e.kind) {
    case EventKind::U64:
      out = static_cast<double>(e.u);
      return true;
    case EventKind::I64:
      out = static_cast<double>(e.i);
      return true;
    case EventKind::F64:
      out = e.d;
      return true;
    default:
      return false;
  }
}

// NaN fails the first comparison and infinity the second; 2.5 fails because trunc gives 2, while
// -0.0 passes as zero. Callers rely on this test before casting, since converting an out-of-range
// double to an integer is undefined.
bool whole_in_range(double d, double max) { return d >= 0 && d <= max && d == std::trunc(d); }

}  // namespace

bool PortNumberCodec::read(Reader& r, std::uint16_t& out) {
  const Event* e = r.value();
  if (e == nullptr) return false;
  switch (e->kind) {
    case EventKind::U64:
      // The range is tested before the narrowing cast, which would turn 65536 into 0 and 65537
      // into 1.
      if (e->u < 1 || e->u > 65535) return r.invalid_value(*e, expecting);
      out = static_cast<std::uint16_t>(e->u);
      break;
    // A signed event is refused whatever its value, as a bad value rather than a bad type.
    case EventKind::I64:
      return r.invalid_value(*e, expecting);
    case EventKind::F64:
      // Written as a negated acceptance so that NaN, which fails every comparison here, is refused
      // too. 8080.0 reads as 8080; 80.5 does not.
      if (!(e->d >= 1 && e->d <= 65535 && e->d == std::trunc(e->d))) return r.invalid_value(*e, expecting);
      out = static_cast<std::uint16_t>(e->d);
      break;
    default:
      return r.invalid_type(*e, expecting);
  }
  r.advance();
  return true;
}

bool LimitNumberCodec::read(Reader& r, std::uint32_t& out) {
  const Event* e = r.value();
  if (e == nullptr) return false;
  double d = 0;
  if (!number_as_double(*e, d)) return r.invalid_type(*e, expecting);
  // Negative, fractional and oversized numbers share this one fault, whereas something that is not
  // a number gets the type fault above. Zero is within range.
  if (!whole_in_range(d, 4294967295.0)) return r.fail(*e, kLimitNumberFault);
  out = static_cast<std::uint32_t>(d);
  r.advance();
  return true;
}

std::expected<std::uint64_t, std::string> parse_decimal_count(std::string_view text) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so longer text cannot be a
  // plain count. Leading zeros use up that length as well. Signs, spaces and an empty string are
  // syntax faults.
  if (text.empty() || text.size() > 20 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(std::string(kLimitCountSyntaxFault));
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, because unsigned arithmetic would wrap silently. With
    // value 1844674407370955161, digit 5 gives a bound of 1844674407370955161 and passes; digit 6
    // lowers the bound to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected(std::string(kLimitCountRangeFault));
    value = value * 10 + digit;
  }
  return value;
}

bool LimitCountCodec::read(Reader& r, std::uint64_t& out) {
  const Event* e = r.value();
  if (e == nullptr) return false;
  // Counts travel as decimal strings, since many JSON consumers hold numbers as doubles and lose
  // exactness above 2^53. A bare JSON number is therefore a type fault.
  if (e->kind != EventKind::String) return r.invalid_type(*e, expecting);
  auto value = parse_decimal_count(e->text());
  if (!value) return r.fail(*e, value.error());
  out = *value;
  r.advance();
  return true;
}

bool CpuCoresCodec::read(Reader& r, std::optional<std::vector<std::uint16_t>>& out) {
  const Event* e = r.value();
  if (e == nullptr) return false;
  // A null is refused here even though out is optional; a successful read leaves it holding a
  // list, possibly an empty one.
  if (e->kind != EventKind::BeginArray) return r.invalid_type(*e, expecting);
  r.advance();
  std::vector<double> numbers;
  while (!r.at_close()) {
    double d = 0;
    if (!core::json::Codec<double>::read(r, d)) return false;
    numbers.push_back(d);
  }
  // The closing bracket stays the current event until the checks are done, because range and
  // duplicate faults are reported against it rather than against the offending element.
  const Event* close = r.value();
  if (close == nullptr) return false;
  // The whole list is read before its numbers are judged.
  std::vector<std::uint16_t> cores;
  cores.reserve(numbers.size());
  for (double d : numbers) {
    if (!whole_in_range(d, 65535.0)) return r.fail(*close, kCpuNumberFault);
    cores.push_back(static_cast<std::uint16_t>(d));
  }
  // Sorting brings equal numbers together for the adjacent search: [3,1,3] becomes [1,3,3] and is
  // refused. It also means that the stored list is ascending, not in the order submitted.
  std::sort(cores.begin(), cores.end());
  if (std::adjacent_find(cores.begin(), cores.end()) != cores.end()) return r.fail(*close, kCpuDuplicateFault);
  r.advance();
  out = std::move(cores);
  return true;
}

void CpuCoresCodec::write(Emitter& w, const std::optional<std::vector<std::uint16_t>>& v) {
  // No list is written as null and an empty list as [], which keeps the two states distinct in the
  // output.
  if (!v) {
    w.null();
    return;
  }
  w.begin_array();
  for (auto core : *v) w.u64(core);
  w.end_array();
}

bool PathStringCodec::read(Reader& r, std::string& out) {
  const Event* e = r.value();
  if (e == nullptr) return false;
  if (e->kind != EventKind::String) return r.invalid_type(*e, expecting);
  // The text is taken as it is; an empty string passes, and no path rules are applied here.
  out.assign(e->text());
  r.advance();
  return true;
}

// ---- Readers ---------------------------------------------------------------

core::json::ReadResult<Instance> read_instance_record(std::string_view text) {
  return core::json::read_text<Instance>(text);
}
core::json::ReadResult<Config> read_config_record(std::string_view text) { return core::json::read_text<Config>(text); }
core::json::ReadResult<Port> read_port_record(std::string_view text) { return core::json::read_text<Port>(text); }
core::json::ReadResult<Mount> read_mount_record(std::string_view text) { return core::json::read_text<Mount>(text); }
core::json::ReadResult<ResourceLimits> read_resource_limits_record(std::string_view text) {
  return core::json::read_text<ResourceLimits>(text);
}
core::json::ReadResult<Run> read_run_record(std::string_view text) { return core::json::read_text<Run>(text); }
core::json::ReadResult<ResourceQuery> read_resource_query_record(std::string_view text) {
  return core::json::read_text<ResourceQuery>(text);
}
core::json::ReadResult<Settings> read_settings_record(std::string_view text) {
  return core::json::read_text<Settings>(text);
}

core::json::ReadResult<Instance> read_instance_value(const Value& value) {
  return core::json::read_value<Instance>(value);
}
core::json::ReadResult<Config> read_config_value(const Value& value) { return core::json::read_value<Config>(value); }
core::json::ReadResult<Port> read_port_value(const Value& value) { return core::json::read_value<Port>(value); }
core::json::ReadResult<Mount> read_mount_value(const Value& value) { return core::json::read_value<Mount>(value); }
core::json::ReadResult<ResourceLimits> read_resource_limits_value(const Value& value) {
  return core::json::read_value<ResourceLimits>(value);
}
core::json::ReadResult<Run> read_run_value(const Value& value) { return core::json::read_value<Run>(value); }
core::json::ReadResult<ResourceQuery> read_resource_query_value(const Value& value) {
  return core::json::read_value<ResourceQuery>(value);
}

core::json::ReadResult<std::vector<std::uint16_t>> read_cpu_cores(const Value& value) {
  auto cores = core::json::read_value<std::optional<std::vector<std::uint16_t>>, CpuCoresCodec>(value);
  if (!cores) return std::unexpected(cores.error());
  // The first dereference opens the read result and the second the optional. The second is valid
  // because CpuCoresCodec fills the optional on every successful read and refuses null.
  return std::move(**cores);
}

core::json::ReadResult<std::optional<std::uint64_t>> read_limit_count_value(const Value& value) {
  return core::json::read_value<std::optional<std::uint64_t>, core::json::OptionalOf<LimitCountCodec>>(value);
}

// ---- Writers ---------------------------------------------------------------

namespace {
template <class T>
void append_text(const T& v, std::string& out) {
  core::json::TextEmitter w(out);
  core::json::Codec<T>::write(w, v);
}
}  // namespace

void write_instance_json(const Instance& v, std::string& out) { append_text(v, out); }
void write_config_json(const Config& v, std::string& out) { append_text(v, out); }
void write_run_json(const Run& v, std::string& out) { append_text(v, out); }
void write_port_json(const Port& v, std::string& out) { append_text(v, out); }
void write_mount_json(const Mount& v, std::string& out) { append_text(v, out); }
void write_instance_state(InstanceState v, std::string& out) { append_text(v, out); }
std::string serialize_resource_limits(const ResourceLimits& v) { return core::json::write_text(v); }
std::string write_engine_settings(const Settings& v) { return core::json::write_text(v); }

Value instance_to_json_value(const Instance& v) { return core::json::write_value(v); }
Value config_to_json_value(const Config& v) { return core::json::write_value(v); }
Value run_to_json_value(const std::optional<Run>& v) { return core::json::write_value(v); }
Value port_to_json_value(const Port& v) { return core::json::write_value(v); }
Value mount_to_json_value(const Mount& v) { return core::json::write_value(v); }
Value resource_limits_to_json_value(const ResourceLimits& v) { return core::json::write_value(v); }
Value instance_state_to_json_value(InstanceState v) { return core::json::write_value(v); }

void write_instance_fields(const Instance& v, Value& object) {
  Value members = instance_to_json_value(v);
  // Members with other keys survive the merge and those with the same key are overwritten. A
  // target that is not an object is replaced by an empty one first, which discards what it held.
  if (!object.is_object()) object = Value::object();
  for (auto it = members.begin(); it != members.end(); ++it) object[it.key()] = std::move(it.value());
}

std::string_view instance_state_name(InstanceState v) { return core::json::enum_name(v); }

}  // namespace vantreel
