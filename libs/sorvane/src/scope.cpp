/*
 * Turns an absolute path into a Scope and decides whether two scopes overlap. Resolution finds the
 * longest existing part of the path, records an identity for it and for each parent up to the
 * root, and then appends the names that do not exist yet. The overlap test uses both halves of
 * that result: identities recognise one directory under different paths, and whole-component path
 * comparison covers directories that have not been created. Identities are plain text made of
 * device, inode and birth time, and are compared as strings.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <memory>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "sorvane/leases.hpp"

namespace sorvane {
namespace {

// A path split into its root ("/" or "//") and its names.
struct Components {
  std::string root;
  std::vector<std::string> names;

  std::string text() const {
    std::string out = root;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += '/';
      out += names[i];
    }
    return out;
  }
};

// Lexical cleaning: repeated '/' collapse (exactly two leading slashes are
// kept), "." components and a trailing '/' go, ".." stays.
Components clean(std::string_view path) {
  Components out;
  const bool two = path.starts_with("//") && !path.starts_with("///");
  out.root = two ? "//" : "/";
  for (const std::string_view name : core::path_names(path)) out.names.emplace_back(name);
  return out;
}

// The names of a path for whole-component comparison.
std::vector<std::string_view> names_of(std::string_view path, bool& absolute) {
  absolute = path.starts_with('/');
  return core::path_names(path);
}

// Does `path` begin with `prefix`, by whole components?
bool starts_with_components(std::string_view path, std::string_view prefix) {
  bool path_absolute = false;
  bool prefix_absolute = false;
  const auto p = names_of(path, path_absolute);
  const auto q = names_of(prefix, prefix_absolute);
  // The size test also keeps std::equal from running past the end of p. "/srv/gamesx" does not
  // begin with "/srv/games", because the second names differ as wholes.
  if (path_absolute != prefix_absolute || q.size() > p.size()) return false;
  return std::equal(q.begin(), q.end(), p.begin());
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Writes whole and fractional parts, the fraction without trailing zeros.
void write_decimal(std::string& out, std::uint64_t whole, std::uint64_t fraction, std::uint64_t divisor) {
  out += std::to_string(whole);
  if (fraction == 0) return;
  out += '.';
  while (fraction > 0 && divisor > 0) {
    out += static_cast<char>('0' + fraction / divisor);
    fraction %= divisor;
    divisor /= 10;
  }
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

// Leases store this text and later scopes are matched against it, so a change of format would stop
// stored identities from matching.
std::string object_identity_text(std::uint64_t dev, std::uint64_t ino, std::optional<BirthTime> born) {
  std::string out = fmt::format("{}:{}:", dev, ino);
  if (!born) return out + "None";
  out += "Some(";
  const std::uint64_t nanos = born->nanoseconds;
  if (born->seconds > 0) {
    write_decimal(out, born->seconds, nanos, 100'000'000);
    out += "s";
  } else if (nanos >= 1'000'000) {
    write_decimal(out, nanos / 1'000'000, nanos % 1'000'000, 100'000);
    out += "ms";
  } else if (nanos >= 1'000) {
    write_decimal(out, nanos / 1'000, nanos % 1'000, 100);
    out += "\u00b5s";
  } else {
    write_decimal(out, nanos, 0, 1);
    out += "ns";
  }
  return out + ")";
}

Result<std::string> stat_maintenance_object(const std::filesystem::path& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
    return std::unexpected(system_error(errno));
  }
  std::optional<BirthTime> born;
  // A file system may not report a birth time, which leaves the mask bit clear. Seconds before
  // 1970 do not fit the unsigned field and count as no birth time.
  if ((stx.stx_mask & STATX_BTIME) != 0 && stx.stx_btime.tv_sec >= 0) {
    born = BirthTime{static_cast<std::uint64_t>(stx.stx_btime.tv_sec), stx.stx_btime.tv_nsec};
  }
  return object_identity_text(makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino, born);
}

Result<Scope> resolve_maintenance_scope(std::string_view path) {
  if (!path.starts_with('/')) return std::unexpected(Error{std::string(kNotAbsolute), {}, 0});
  Components current = clean(path);
  std::deque<std::string> missing;
  std::string prefix;
  for (;;) {
    const std::string text = current.text();
    std::unique_ptr<char, FreeDeleter> resolved(::realpath(text.c_str(), nullptr));
    if (resolved) {
      prefix = resolved.get();
      break;
    }
    const int code = errno;
    // Only a missing name may be set aside. With other errors, such as ENOTDIR, the walk up stops.
    if (code != ENOENT) return std::unexpected(Error{std::string(kResolveFailed), system_error(code).message, code});
    if (current.names.empty()) return std::unexpected(Error{std::string(kNoVerifiableAncestor), {}, 0});
    // For "/missing/../x" the "x" is set aside first; ".." cannot follow it, since its meaning
    // depends on a directory that does not exist.
    if (current.names.back() == "..") return std::unexpected(system_error(code));
    // Names come off last to first, so adding at the front restores their order.
    missing.push_front(std::move(current.names.back()));
    current.names.pop_back();
  }

  Scope scope;
  // realpath left no links or ".." in prefix, so cutting names off the end yields the true
  // parents. The ancestry runs from the deepest directory to the root.
  Components walk = clean(prefix);
  for (;;) {
    auto identity = stat_maintenance_object(walk.text());
    if (!identity) return std::unexpected(std::move(identity.error()));
    scope.ancestry.push_back(std::move(*identity));
    if (walk.names.empty()) break;
    walk.names.pop_back();
  }
  // Only a path that exists in full has a leaf; otherwise the first ancestor is merely the closest
  // existing parent.
  if (missing.empty()) scope.leaf = scope.ancestry.front();
  scope.path = prefix;
  for (auto& name : missing) {
    if (!scope.path.ends_with('/')) scope.path += '/';
    scope.path += name;
  }
  return scope;
}

bool scopes_overlap(const Scope& a, const Scope& b) {
  // A leaf found in the other's ancestry means the same directory or one above it.
  if (a.leaf && has(b.ancestry, *a.leaf)) return true;
  if (b.leaf && has(a.ancestry, *b.leaf)) return true;
  return starts_with_components(b.path, a.path) || starts_with_components(a.path, b.path);
}

bool scope_leaves_equal(const Scope& a, const Scope& b) { return a.leaf && b.leaf && *a.leaf == *b.leaf; }

}  // namespace sorvane
