/*
 * Binds the two request structs to JSON through specialisations of core::json::Record, which
 * core::json::read_value uses for the type it is asked to read. The two readers at the end add no
 * logic: key names, field order and strictness all come from these tables.
 */
#include "vantreel/lease_check/check_request.hpp"

namespace core::json {

namespace lc = vantreel::lease_check;

template <>
struct Record<lc::MinecraftCheck> {
  using T = lc::MinecraftCheck;
  static constexpr std::string_view expecting = "struct MinecraftCheck";
  static constexpr Unknown unknown = Unknown::Reject;
  // An entry's position here matters for array input, so a new field inserted in the middle would
  // shift the meaning of the values after it.
  static constexpr auto fields =
      std::make_tuple(field<&T::mode>("mode"), field<&T::program>("program"), field<&T::args>("args"),
                      field<&T::environment_id>("environmentId"), field<&T::engine_id>("engineId"));
};
template <>
struct Record<lc::CheckRequest> {
  using T = lc::CheckRequest;
  static constexpr std::string_view expecting = "struct CheckRequest";
  // A leftover `directoryLayout` counts as an unknown key and fails the read.
  static constexpr Unknown unknown = Unknown::Reject;
  static constexpr auto fields =
      std::make_tuple(field<&T::task_id>("taskId"), field<&T::instance_id>("instanceId"),
                      field<&T::revision>("revision"), field<&T::minecraft>("minecraft"));
};

}  // namespace core::json

namespace vantreel::lease_check {

core::json::ReadResult<CheckRequest> read_check_request(const core::json::Value& value) {
  return core::json::read_value<CheckRequest>(value);
}
core::json::ReadResult<MinecraftCheck> read_minecraft_check(const core::json::Value& value) {
  return core::json::read_value<MinecraftCheck>(value);
}

}  // namespace vantreel::lease_check
