// The plugin's typed configuration: one JSON record in the file named by
// ZELK_PLUGIN_CONFIG_PATH, loaded once at start-up (the defaults are written
// there when the file does not exist) and published in a ConfigSnapshot that
// the plugin reads whenever it needs its settings.
//
// This header is free of Asio: plugins include it to declare their record.
// The asynchronous side (the configuration hook, the loads on the blocking
// pool, the reload layer the run loop drives) is in ombrel/config_reload.hpp.
//
// The loader knows the record only through ConfigRecord: read from JSON text,
// written as pretty JSON, checked by the plugin's validator. Values are
// immutable and handled through shared pointers; a published value is never
// changed, only replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_read.hpp"
#include "core/json_record.hpp"
#include "core/json_write.hpp"
#include "core/sys_error.hpp"

namespace ombrel {

// The user-facing texts of loading and reloading.
namespace config_text {
inline constexpr std::string_view kTwoReloadHooks = "不能同时注册两个插件重载钩子";
inline constexpr std::string_view kPathUnset = "宿主未提供插件配置文件位置";
inline constexpr std::string_view kPathInvalid = "宿主未提供有效的绝对配置文件路径";
inline constexpr std::string_view kLoadBusy = "上一次插件配置读取仍在结束";
inline constexpr std::string_view kLoadAborted = "插件配置读取或校验异常终止";
inline constexpr std::string_view kNotRegular = "配置必须是常规文件";
inline constexpr std::string_view kValidationFailed = "插件配置字段校验失败";
inline constexpr std::string_view kNoParent = "配置文件缺少父目录";
inline constexpr std::string_view kDefaultsUnencodable = "无法编码插件默认配置";
inline constexpr std::string_view kDefaultsTooLarge = "插件默认配置超过 256 KiB";
inline constexpr std::string_view kFileTooLarge = "插件配置超过 256 KiB";
inline constexpr std::string_view kNotUtf8 = "插件配置不是有效的 UTF-8";
// The words of the step errors "插件配置{step}失败：{os error}".
inline constexpr std::string_view kStepOpen = "打开";
inline constexpr std::string_view kStepCreateDir = "创建目录";
inline constexpr std::string_view kStepStage = "暂存默认值";
inline constexpr std::string_view kStepWrite = "写入默认值";
inline constexpr std::string_view kStepPublish = "发布默认值";
inline constexpr std::string_view kStepRead = "读取";
// Reload.
inline constexpr std::string_view kReloadNotNegotiated = "收到未协商的重载帧";
inline constexpr std::string_view kReloadDuplicate = "收到重复的重载序号";
inline constexpr std::string_view kReloadBusy = "插件重载正在执行";
inline constexpr std::string_view kReloadTimeout = "插件重载超时";
inline constexpr std::string_view kReloadAborted = "插件重载钩子异常终止";
inline constexpr std::string_view kReloadRefused = "插件配置重载回调拒绝新配置";
}  // namespace config_text

// "插件配置{step}失败：{detail}".
std::string config_step_error(std::string_view step, std::string_view detail);
// "插件配置 JSON 格式或字段类型无效（第 {line} 行，第 {column} 列）".
std::string config_syntax_error(std::size_t line, std::size_t column);

// The configuration file, and the serialised defaults, hold at most this many
// bytes.
inline constexpr std::size_t kConfigFileLimit = 262'144;

// A configuration value of the plugin's record type, type-erased.
using ConfigValue = std::shared_ptr<const void>;

// The read-write locked holder of the current value, shared by the plugin,
// the loader and the reload. Readers never wait for file work, only for the
// pointer swap.
class ConfigSnapshotCell {
 public:
  explicit ConfigSnapshotCell(ConfigValue initial) : current_(std::move(initial)) {}
  ConfigValue read() const;
  // Swaps in `value`; the old value is released after the lock.
  void replace(ConfigValue value);

 private:
  mutable std::shared_mutex lock_;
  ConfigValue current_;
};

// The plugin's typed view of the snapshot. Copies share one cell.
template <class T>
class ConfigSnapshot {
 public:
  explicit ConfigSnapshot(std::shared_ptr<const T> initial)
      : cell_(std::make_shared<ConfigSnapshotCell>(std::move(initial))) {}

  std::shared_ptr<const T> read() const { return std::static_pointer_cast<const T>(cell_->read()); }
  void replace(std::shared_ptr<const T> value) const { cell_->replace(std::move(value)); }
  const std::shared_ptr<ConfigSnapshotCell>& cell() const { return cell_; }

 private:
  std::shared_ptr<ConfigSnapshotCell> cell_;
};

template <class T>
std::shared_ptr<const T> read_config_snapshot(const ConfigSnapshot<T>& snapshot) {
  return snapshot.read();
}
template <class T>
void replace_config_snapshot(const ConfigSnapshot<T>& snapshot, std::shared_ptr<const T> value) {
  snapshot.replace(std::move(value));
}

// A failed read of the record from JSON text, with the 1-based position the
// reader reported.
struct ConfigParseError {
  std::size_t line = 0;
  std::size_t column = 0;
};

// What the loader knows of the record. Every member must be callable from
// any thread (they run on the blocking pool).
struct ConfigRecord {
  // Reads one JSON value of the record (surrounding whitespace only).
  std::function<std::expected<ConfigValue, ConfigParseError>(std::string_view text)> read;
  // Writes the value as pretty JSON (two spaces per level, no final newline);
  // fails when the value cannot be encoded.
  std::function<std::expected<std::string, std::string>(const void* value)> write;
  // The plugin's validator; its message is never shown to the host.
  std::function<std::expected<void, std::string>(const void* value)> validate;
};

// ---- Reload hooks (Asio-free forms; the kit drives them) ------------------

// Runs once when a reload is accepted within its deadline.
using ReloadCommit = std::move_only_function<void()>;
// A reload hook's verdict: success with an optional commit, or an error text.
using ReloadResult = std::expected<std::optional<ReloadCommit>, std::string>;
// Called exactly once, from any thread, with the verdict. Dropping it without
// calling it counts as the hook ending abnormally.
using ReloadDone = std::move_only_function<void(ReloadResult)>;
// Called when the reload is given up (deadline, shutdown) before `done` was
// called; may be empty. After it the hook's `done` is ignored.
using ReloadAbort = std::move_only_function<void()>;
// The reload hook: shared, callable any number of times, each call starts one
// reload and reports it through `done`.
using ReloadHook = std::shared_ptr<const std::function<ReloadAbort(ReloadDone done)>>;

// The verdict of a reload callback on a newly loaded value.
using ConfigVerdict = std::expected<void, std::string>;
using ConfigVerdictDone = std::move_only_function<void(ConfigVerdict)>;
// A reload callback: judges the newly loaded value against the current one
// and calls `done` once, from any thread.
using ReloadCallback =
    std::shared_ptr<const std::function<void(ConfigValue current, ConfigValue fresh, ConfigVerdictDone done)>>;

// The configuration declaration stored by the builder: defaults, snapshot,
// record and an optional reload callback. The run loop runs it as the
// configuration hook (run_config_hook in ombrel/config_reload.hpp).
struct ConfigDeclaration {
  ConfigValue defaults;
  std::shared_ptr<ConfigSnapshotCell> snapshot;
  ConfigRecord record;
  ReloadCallback reload_callback;  // none in plugin_builder_set_config
};

namespace detail {
// Writes through a pretty emitter: two spaces per level, "key": value,
// empty containers as {} and [], no final newline.
std::string write_pretty_json(const std::function<void(core::json::Emitter&)>& write);
// Splits a core::json reader fault into its position; a fault without one
// is placed at the end of `text`.
ConfigParseError parse_error_position(std::string_view text, std::string_view fault);
}  // namespace detail

// The record of a type T that has a core::json codec, with the plugin's
// validator (callable from any thread).
template <class T, class Validator>
ConfigRecord make_config_record(Validator validator) {
  ConfigRecord record;
  record.read = [](std::string_view text) -> std::expected<ConfigValue, ConfigParseError> {
    auto value = core::json::read_text<T>(text);
    if (!value) return std::unexpected(detail::parse_error_position(text, value.error()));
    return std::make_shared<const T>(std::move(*value));
  };
  record.write = [](const void* value) -> std::expected<std::string, std::string> {
    return detail::write_pretty_json(
        [&](core::json::Emitter& w) { core::json::Codec<T>::write(w, *static_cast<const T*>(value)); });
  };
  record.validate = [validator = std::move(validator)](const void* value) -> std::expected<void, std::string> {
    return validator(*static_cast<const T*>(value));
  };
  return record;
}

// What plugin_builder_set_config stores: the defaults, the snapshot the
// plugin made from them, and the validator; no reload callback.
template <class T, class Validator>
ConfigDeclaration make_config_declaration(std::shared_ptr<const T> defaults, const ConfigSnapshot<T>& snapshot,
                                          Validator validator) {
  return ConfigDeclaration{std::move(defaults), snapshot.cell(), make_config_record<T>(std::move(validator)), nullptr};
}

// ---- Blocking steps (they run on the blocking pool) -------------------------

// The configuration file's path from ZELK_PLUGIN_CONFIG_PATH, bytes as the
// environment holds them.
std::expected<std::string, std::string> plugin_config_path();
// The rule plugin_config_path applies: absolute, with a plain last name
// (trailing "/" and "." components ignored; "/" and ".." refused).
bool is_valid_config_path(std::string_view path);

// Opens a regular file read-only (symbolic links followed), checked before
// and after opening. Returns the descriptor; a failure is the errno (ENOENT:
// the file does not exist) or the refusal kNotRegular.
core::SysResult<int> open_plugin_config(const std::string& path);

// Loads the file: opens it, or writes the defaults when it does not exist,
// then reads, checks and parses it and validates the value.
std::expected<ConfigValue, std::string> load_plugin_config_file(const std::string& path, const ConfigValue& defaults,
                                                                const ConfigRecord& record);

}  // namespace ombrel
