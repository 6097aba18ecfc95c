/*
 * Takes an exclusive lock on a state directory, loads the lease records kept in it, and tells
 * whether an instance or a set of directories collides with one of them. lock_maintenance_leases
 * creates or checks the directory, opens and locks a separate lock file and only then reads the
 * lease file, so the map it hands out was read under the lock handed out with it. The JSON record
 * descriptions cover single scopes and leases, while a hand-written codec reads the map around
 * them. The searches at the end work on that map in memory and touch no file.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/json_codecs.hpp"
#include "core/sys_error.hpp"
#include "core/utf8.hpp"
#include "sorvane/leases.hpp"

namespace sorvane {
namespace {

using core::json::Event;
using core::json::EventKind;
using core::json::Reader;

constexpr std::string_view kConflict = "实例或目录与维护任务 {} 重叠；请先核对原任务";
// With a pause of 5 ms between tries, 250 ms leave room for about 50 attempts before the caller is
// refused.
constexpr auto kLockWait = std::chrono::milliseconds(250);
constexpr auto kLockRetry = std::chrono::milliseconds(5);

// The lease file: an object keyed by task id, members in text order, a
// repeated key replacing the earlier value.
struct LeaseMapCodec {
  static constexpr std::string_view expecting = "a map";
  static bool read(Reader& r, LeaseMap& out);
};

}  // namespace
}  // namespace sorvane

template <>
struct core::json::Record<sorvane::Scope> {
  using T = sorvane::Scope;
  static constexpr std::string_view expecting = "struct Scope";
  static constexpr Unknown unknown = Unknown::Reject;
  // The order matters: the array form of a record is read by position, and written text lists its
  // keys in this order.
  static constexpr auto fields =
      std::make_tuple(field<&T::path>("path"), field<&T::leaf>("leaf"), field<&T::ancestry>("ancestry"));
};

template <>
struct core::json::Record<sorvane::Lease> {
  using T = sorvane::Lease;
  static constexpr std::string_view expecting = "struct Lease";
  static constexpr Unknown unknown = Unknown::Reject;
  static constexpr auto fields =
      std::make_tuple(field<&T::task>("task"), field<&T::instance>("instance"), field<&T::scope>("scope"));
};

namespace sorvane {
namespace {

// Entries gather in a local map that moves to out only after the closing brace, so a failed read
// leaves out as it was.
bool LeaseMapCodec::read(Reader& r, LeaseMap& out) {
  const Event* e = r.value();
  if (e == nullptr) return false;
  if (e->kind != EventKind::BeginObject) return r.invalid_type(*e, expecting);
  LeaseMap items;
  r.advance();
  while (!r.at_close()) {
    const Event& key = r.peek();
    auto task = core::Uuid::parse(key.text());
    if (!task) return r.fail(key, "UUID parsing failed: " + task.error());
    r.advance();
    Lease lease;
    if (!core::json::read(r, lease)) return false;
    // Keys are compared as parsed ids, so the hyphenated and the plain 32-digit spelling of one
    // task share a single entry.
    items.insert_or_assign(*task, std::move(lease));
  }
  const Event* close = r.value();
  if (close == nullptr) return false;
  r.advance();
  out = std::move(items);
  return true;
}

// Keeps the given text as the message and puts the system's description into the cause;
// system_error alone makes that description the message.
Error failure(std::string_view message, int code) {
  return Error{std::string(message), system_error(code).message, code};
}

// Reads at most limit + 1 bytes from the current offset.
Result<std::string> read_bounded(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    // The one byte past the limit lets the caller tell a file that is too large from one of
    // exactly the limit without loading the rest.
    const std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<LeaseMap> read_lease_file(const std::filesystem::path& path) {
  auto kind = check_lease_state_file(path);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == StateFile::Absent) return LeaseMap{};
  // The entry may change between the type check and this open: O_NOFOLLOW makes a symbolic link
  // fail here, and O_NONBLOCK keeps a FIFO without a writer from blocking.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::unexpected(system_error(errno));
  auto bytes = read_bounded(fd.get(), kLeaseFileLimit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() > kLeaseFileLimit) return std::unexpected(Error{std::string(kLeaseFileTooLarge), {}, 0});
  auto leases = read_lease_file_text(*bytes);
  if (!leases) return std::unexpected(Error{std::string(kLeaseFileUnparsable), std::move(leases.error()), 0});
  for (const auto& item : *leases) {
    // One entry that is nil or filed under another task's key refuses the whole file, not just
    // that entry.
    if (item.first.is_nil() || item.first != item.second.task) {
      return std::unexpected(Error{std::string(kLeaseTaskMismatch), {}, 0});
    }
  }
  return std::move(*leases);
}

}  // namespace

std::string Error::full_text() const { return cause ? message + ": " + *cause : message; }

Error system_error(int code) { return Error{core::sys_error(code).description_with_code(), {}, code}; }

Result<StateFile> check_lease_state_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as absent. Any other failure, such as a denied search permission, is an
    // error and so cannot pass for a state without leases.
    if (errno == ENOENT) return StateFile::Absent;
    return std::unexpected(system_error(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error{std::string(kStateFileNotRegular), {}, 0});
  return StateFile::Present;
}

Result<HeldLeases> lock_maintenance_leases(const std::filesystem::path& state_dir) {
  const auto dir = state_dir / kStateDirName;
  // Creates one level only, so a missing state_dir fails with ENOENT.
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // Make the new entry durable.
    core::UniqueFd parent(::open(state_dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    if (!parent) return std::unexpected(system_error(errno));
    if (::fsync(parent.get()) != 0) return std::unexpected(system_error(errno));
  } else if (errno != EEXIST) {
    return std::unexpected(failure(kCreateDirFailed, errno));
  }
  struct stat st {};
  // EEXIST is also reported for a plain file or a symbolic link of that name, hence the type
  // check; lstat judges the link itself, not its target.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(system_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Error{std::string(kDirNotDirectory), {}, 0});

  const auto lock_path = dir / "operations.lock";
  if (auto kind = check_lease_state_file(lock_path); !kind) return std::unexpected(std::move(kind.error()));
  core::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!lock) return std::unexpected(system_error(errno));

  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    // flock belongs to the open file description, so a second call in the same process is shut out
    // as well.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;
    const int code = errno;
    if (code == EINTR) continue;
    // The deadline is checked after a failed try, so a lock freed during the last pause is still
    // taken. Errors other than EWOULDBLOCK and EINTR end the wait at once.
    if (code == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kLockRetry);
      continue;
    }
    return std::unexpected(failure(kLockBusy, code));
  }

  auto leases = read_lease_file(dir / "leases.json");
  if (!leases) return std::unexpected(std::move(leases.error()));  // closes the lock file
  // The lock descriptor moves into the result, so the lock lasts as long as the caller keeps it.
  return HeldLeases(std::move(lock), std::move(*leases));
}

core::json::ReadResult<LeaseMap> read_lease_file_text(std::string_view text) {
  return core::json::read_text<LeaseMap, LeaseMapCodec>(text);
}

core::json::ReadResult<Lease> read_lease_text(std::string_view text) { return core::json::read_text<Lease>(text); }

core::json::ReadResult<Scope> read_scope_text(std::string_view text) { return core::json::read_text<Scope>(text); }

core::json::ReadResult<Scope> read_scope_value(const core::json::Value& value) {
  return core::json::read_value<Scope>(value);
}

Result<std::string> serialize_scope(const Scope& scope) {
  // A POSIX path may hold bytes that are not UTF-8, which JSON text cannot carry.
  if (!core::is_valid_utf8(scope.path)) return std::unexpected(Error{std::string(kInvalidUtf8Path), {}, 0});
  return core::json::write_text(scope);
}

// The pointer refers into the given map and must not outlive it.
const Lease* find_lease_by_task(const LeaseMap& leases, const core::Uuid& task) {
  auto found = leases.find(task);
  return found == leases.end() ? nullptr : &found->second;
}

Result<void> find_conflicting_lease(const LeaseMap& leases, const std::optional<core::Uuid>& instance,
                                    std::span<const Scope> scopes) {
  for (const auto& item : leases) {
    const Lease& lease = item.second;
    // Two empty optionals compare equal, so without the first test a call without an instance
    // would hit any lease that has none.
    bool hit = instance && lease.instance == instance;
    for (const Scope& scope : scopes) {
      if (hit) break;
      hit = scopes_overlap(lease.scope, scope);
    }
    if (hit) return std::unexpected(Error{fmt::format(fmt::runtime(kConflict), lease.task.str()), {}, 0});
  }
  return {};
}

}  // namespace sorvane
