// A configuration record for the loader's tests, shaped like a plugin's:
// one required path, refused when it is not absolute.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/json_read.hpp"
#include "core/json_record.hpp"
#include "ombrel/config.hpp"

namespace ombrel::testing {

struct TestSettings {
  std::string socket_path;
};

inline std::expected<void, std::string> validate_test_settings(const TestSettings& s) {
  if (s.socket_path.empty() || s.socket_path.front() != '/') return std::unexpected(std::string("socketPath 必须是绝对路径"));
  return {};
}

inline std::shared_ptr<const TestSettings> test_defaults(std::string path = "/var/run/docker.sock") {
  return std::make_shared<const TestSettings>(TestSettings{std::move(path)});
}

inline const TestSettings& as_settings(const ConfigValue& v) { return *static_cast<const TestSettings*>(v.get()); }

}  // namespace ombrel::testing

template <>
struct core::json::Record<ombrel::testing::TestSettings> {
  static constexpr std::string_view expecting = "struct Settings";
  static constexpr auto fields = std::make_tuple(field<&ombrel::testing::TestSettings::socket_path>("socketPath"));
};
