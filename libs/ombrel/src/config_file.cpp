// Loading the configuration file: the path from the environment, the
// regular-file checks, the defaults published without replacing a file
// another writer published first, and the size, UTF-8 and record checks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/syscall.h>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/sys_error.hpp"
#include "core/utf8.hpp"
#include "ombrel/config.hpp"

namespace ombrel {

std::string config_step_error(std::string_view step, std::string_view detail) {
  return fmt::format("插件配置{}失败：{}", step, detail);
}

std::string config_syntax_error(std::size_t line, std::size_t column) {
  return fmt::format("插件配置 JSON 格式或字段类型无效（第 {} 行，第 {} 列）", line, column);
}

// ---- ConfigSnapshotCell -----------------------------------------------------

namespace {
[[noreturn]] void snapshot_lock_failed() { throw std::logic_error("config snapshot lock poisoned"); }
}  // namespace

ConfigValue ConfigSnapshotCell::read() const {
  try {
    std::shared_lock guard(lock_);
    return current_;
  } catch (const std::system_error&) {
    snapshot_lock_failed();
  }
}

void ConfigSnapshotCell::replace(ConfigValue value) {
  try {
    std::unique_lock guard(lock_);
    current_.swap(value);
  } catch (const std::system_error&) {
    snapshot_lock_failed();
  }
  // `value` now holds the old one and is released here, outside the lock.
}

// ---- Pretty JSON --------------------------------------------------------------

namespace {

class PrettyEmitter final : public core::json::Emitter {
 public:
  explicit PrettyEmitter(std::string& out) : out_(out) {}
  void null() override { scalar("null"); }
  void boolean(bool v) override { scalar(v ? "true" : "false"); }
  void u64(std::uint64_t v) override { scalar(std::to_string(v)); }
  void i64(std::int64_t v) override { scalar(std::to_string(v)); }
  void f64(double v) override {
    std::string text;
    core::json::append_double(text, v);
    scalar(text);
  }
  void string(std::string_view v) override {
    before_value();
    core::json::append_escaped(out_, v);
  }
  void begin_object() override { open('{'); }
  void key(std::string_view k) override {
    next_member();
    core::json::append_escaped(out_, k);
    out_ += ": ";
    after_key_ = true;
  }
  void end_object() override { close('}'); }
  void begin_array() override { open('['); }
  void end_array() override { close(']'); }

 private:
  void scalar(std::string_view text) {
    before_value();
    out_ += text;
  }
  // A value in an array starts a new member line; after a key it follows it.
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!open_.empty()) next_member();
  }
  void next_member() {
    if (open_.back()) out_ += ',';
    open_.back() = true;
    out_ += '\n';
    indent(open_.size());
  }
  void open(char c) {
    before_value();
    out_ += c;
    open_.push_back(false);
  }
  void close(char c) {
    const bool had_members = open_.back();
    open_.pop_back();
    if (had_members) {
      out_ += '\n';
      indent(open_.size());
    }
    out_ += c;
  }
  void indent(std::size_t levels) { out_.append(levels * 2, ' '); }

  std::string& out_;
  std::vector<bool> open_;  // per open container: whether it has a member yet
  bool after_key_ = false;
};

}  // namespace

namespace detail {

std::string write_pretty_json(const std::function<void(core::json::Emitter&)>& write) {
  std::string out;
  out.reserve(128);
  PrettyEmitter w(out);
  write(w);
  return out;
}

ConfigParseError parse_error_position(std::string_view text, std::string_view fault) {
  // Faults read from text end with " at line {} column {}".
  static constexpr std::string_view kLine = " at line ";
  static constexpr std::string_view kColumn = " column ";
  const auto at = fault.rfind(kLine);
  if (at != std::string_view::npos) {
    const auto rest = fault.substr(at + kLine.size());
    const auto col = rest.find(kColumn);
    if (col != std::string_view::npos) {
      const auto line_text = rest.substr(0, col);
      const auto column_text = rest.substr(col + kColumn.size());
      auto all_digits = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
      };
      if (all_digits(line_text) && all_digits(column_text)) {
        return ConfigParseError{std::stoull(std::string(line_text)), std::stoull(std::string(column_text))};
      }
    }
  }
  // A fault without a place in the text: the end of the text.
  const auto end = core::json::text_position(text, text.size());
  return ConfigParseError{end.line, end.column};
}

}  // namespace detail

// ---- Path -------------------------------------------------------------------

bool is_valid_config_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  const auto parts = core::path_names(path);
  return !parts.empty() && parts.back() != "..";
}

std::expected<std::string, std::string> plugin_config_path() {
  const char* value = std::getenv("ZELK_PLUGIN_CONFIG_PATH");
  if (value == nullptr) return std::unexpected(std::string(config_text::kPathUnset));
  std::string path(value);
  if (!is_valid_config_path(path)) return std::unexpected(std::string(config_text::kPathInvalid));
  return path;
}

namespace {

// The parent directory of `path` as the last component is judged; none for a
// path without components (the root).
std::optional<std::string> parent_directory(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  auto parts = core::path_names(path);
  if (parts.empty()) return std::nullopt;
  parts.pop_back();
  std::string parent = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) parent += '/';
    parent += parts[i];
  }
  return parent;
}

std::string os_text(int code) { return core::sys_error(code).description(); }

}  // namespace

// ---- Open -------------------------------------------------------------------

core::SysResult<int> open_plugin_config(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(core::last_sys_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(core::sys_refusal(std::string(config_text::kNotRegular)));
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(core::last_sys_error());
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(core::last_sys_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(core::sys_refusal(std::string(config_text::kNotRegular)));
  return fd.release();
}

// ---- Defaults ---------------------------------------------------------------

namespace {

constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kStagingAttempts = 65'536;

// A staging file ".tmp" + six random letters and digits in `dir`, created
// exclusively with mode 0600; removed on destruction unless released.
class StagingFile {
 public:
  static std::expected<StagingFile, std::string> create(const std::string& dir) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kNameAlphabet.size() - 1);
    const std::string prefix = dir.empty() ? std::string() : (dir.back() == '/' ? dir : dir + "/");
    for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
      std::string path = prefix + ".tmp";
      for (int i = 0; i < 6; ++i) path += kNameAlphabet[pick(random)];
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) return StagingFile(std::move(path), core::UniqueFd(fd));
      if (errno == EEXIST) continue;
      const int code = errno;
      return std::unexpected(fmt::format("{}: {}", path, os_text(code)));
    }
    return std::unexpected(fmt::format("{}: too many temporary files exist", dir));
  }

  StagingFile(StagingFile&& o) noexcept : path_(std::exchange(o.path_, {})), fd_(std::move(o.fd_)) {}
  StagingFile& operator=(StagingFile&&) = delete;
  ~StagingFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }
  // The file was published: its staging name is gone.
  void release() { path_.clear(); }

 private:
  StagingFile(std::string path, core::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  core::UniqueFd fd_;
};

int fsync_retrying(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Publishes `from` at `to` only if nothing is there: RENAME_NOREPLACE, or a
// hard link and the removal of `from` where the file system lacks it.
// Returns 0 or the errno (EEXIST when another writer was first).
int publish_no_replace(const std::string& from, const std::string& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// Writes the defaults to a missing file. Success means that a file is there
// now, published by this load or by another writer.
std::expected<void, std::string> write_default_file(const std::string& path, const ConfigValue& defaults,
                                                    const ConfigRecord& record) {
  if (!record.validate(defaults.get())) return std::unexpected(std::string(config_text::kValidationFailed));
  const auto parent = parent_directory(path);
  if (!parent) return std::unexpected(std::string(config_text::kNoParent));
  auto text = record.write(defaults.get());
  if (!text) return std::unexpected(std::string(config_text::kDefaultsUnencodable));
  if (text->size() > kConfigFileLimit) return std::unexpected(std::string(config_text::kDefaultsTooLarge));

  if (!parent->empty()) {
    std::error_code ec;
    std::filesystem::create_directories(*parent, ec);
    if (ec) return std::unexpected(config_step_error(config_text::kStepCreateDir, ec.message()));
  }
  auto staging = StagingFile::create(*parent);
  if (!staging) return std::unexpected(config_step_error(config_text::kStepStage, staging.error()));
  if (auto written = core::write_all(staging->fd(), *text); !written) {
    return std::unexpected(
        config_step_error(config_text::kStepWrite, fmt::format("{}: {}", staging->path(), os_text(written.error().code))));
  }
  if (const int code = fsync_retrying(staging->fd()); code != 0) {
    return std::unexpected(
        config_step_error(config_text::kStepWrite, fmt::format("{}: {}", staging->path(), os_text(code))));
  }
  staging->close();
  const int code = publish_no_replace(staging->path(), path);
  if (code == 0) staging->release();
  if (code != 0 && code != EEXIST) {
    return std::unexpected(
        config_step_error(config_text::kStepPublish, fmt::format("{}: {}", path, os_text(code))));
  }
  // Published, or another writer was first and its file is the one to read
  // (the staging file is removed with `staging`).
  return {};
}

// Reads at most `limit` + 1 bytes. The buffer starts at the length the
// file has (filling a buffer of the whole limit first costs far more than
// reading a small file) and grows while the file turns out longer.
std::expected<std::string, int> read_bounded(int fd, std::size_t limit) {
  struct stat st {};
  std::size_t size = 4096;
  if (::fstat(fd, &st) == 0 && st.st_size >= 0) size = static_cast<std::size_t>(st.st_size) + 1;
  std::string out;
  std::size_t have = 0;
  for (;;) {
    out.resize(std::min(size, limit + 1));
    auto got = core::read_exact(fd, std::span<char>(out).subspan(have));
    if (!got) return std::unexpected(got.error().code);
    have += *got;
    if (have < out.size() || out.size() == limit + 1) break;
    size = out.size() * 2;
  }
  out.resize(have);
  return out;
}

}  // namespace

// ---- Load -------------------------------------------------------------------

std::expected<ConfigValue, std::string> load_plugin_config_file(const std::string& path, const ConfigValue& defaults,
                                                                const ConfigRecord& record) {
  auto opened = open_plugin_config(path);
  if (!opened && opened.error().code == ENOENT) {
    if (auto written = write_default_file(path, defaults, record); !written) return std::unexpected(written.error());
    opened = open_plugin_config(path);
  }
  if (!opened) return std::unexpected(config_step_error(config_text::kStepOpen, opened.error().description()));
  core::UniqueFd fd(*opened);

  auto bytes = read_bounded(fd.get(), kConfigFileLimit);
  fd.reset();
  if (!bytes) return std::unexpected(config_step_error(config_text::kStepRead, os_text(bytes.error())));
  if (bytes->size() > kConfigFileLimit) return std::unexpected(std::string(config_text::kFileTooLarge));
  if (!core::is_valid_utf8(*bytes)) return std::unexpected(std::string(config_text::kNotUtf8));

  auto value = record.read(*bytes);
  if (!value) return std::unexpected(config_syntax_error(value.error().line, value.error().column));
  if (!record.validate(value->get())) return std::unexpected(std::string(config_text::kValidationFailed));
  return std::move(*value);
}

}  // namespace ombrel
