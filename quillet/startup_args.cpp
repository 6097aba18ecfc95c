/*
 * Turns the flat list of key and value strings into a checked StartupArguments.
 * read_startup_arguments first stores the pairs in a map and then takes each value from it through
 * lookup and the numeric readers, so the pairs may come in any order. The first check that fails
 * ends the reading with its error. --root-dev and --root-ino are merely counted there;
 * read_root_identity parses them later from the same map, which is why the map stays in the
 * result.
 */
#include <fmt/format.h>

#include "core/uuid.hpp"

#include "quillet/startup.hpp"

namespace quillet {
namespace {

constexpr std::string_view kStagingPrefix = ".zelk-file-staging-";

const char* const kMissingArgument = "missing required startup argument";
const char* const kBadNumber = "invalid numeric startup argument";

// The returned view points into the map's string, so it must not outlive args or a change to that
// entry.
Result<std::string_view> lookup(const StartupArguments& args, std::string_view key) {
  auto it = args.pairs.find(key);
  if (it == args.pairs.end()) return fail(ErrorKind::InvalidInput, kMissingArgument);
  return std::string_view(it->second);
}

Result<std::uint64_t> read_u64(const StartupArguments& args, std::string_view key) {
  auto value = lookup(args, key);
  if (!value) return std::unexpected(value.error());
  auto number = parse_unsigned_decimal(*value);
  if (!number) return fail(ErrorKind::InvalidInput, kBadNumber);
  return *number;
}

Result<std::uint32_t> read_account_id(const StartupArguments& args, std::string_view key) {
  auto number = read_u64(args, key);
  if (!number) return std::unexpected(number.error());
  // Without this check the cast would wrap: 4294967296 would become 0, the root account.
  if (*number > 0xffffffffULL) return fail(ErrorKind::InvalidInput, "invalid account identity");
  return static_cast<std::uint32_t>(*number);
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  auto parsed = core::Uuid::parse(text);
  if (!parsed) return std::nullopt;
  return parsed->bytes();
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With value 1844674407370955161, digit 5
    // passes because the limit is that same number; for digit 6 the limit is one lower and the
    // text is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string staging_name_for(const Uuid& generation) {
  std::string name(kStagingPrefix);
  // Two digits per byte keep leading zeros, so 0x0f gives "0f" and the name has a fixed length.
  for (auto byte : generation) name += fmt::format("{:02x}", byte);
  return name;
}

Result<StartupArguments> read_startup_arguments(std::span<const std::string_view> args) {
  StartupArguments out;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return fail(ErrorKind::InvalidInput, "missing startup argument value");
    auto [it, inserted] = out.pairs.emplace(std::string(args[i]), std::string(args[i + 1]));
    if (!inserted) return fail(ErrorKind::InvalidInput, "duplicate startup argument");
  }
  const char* const kDedicatedMount = "executor requires the dedicated /data mount";
  // With exactly eight distinct keys, an unknown key must displace a required one, and a later
  // lookup then reports that one as missing.
  if (out.pairs.size() != 8) return fail(ErrorKind::InvalidInput, kDedicatedMount);

  auto root = lookup(out, "--root");
  if (!root) return std::unexpected(root.error());
  if (*root != "/data") return fail(ErrorKind::InvalidInput, kDedicatedMount);

  auto generation = lookup(out, "--generation");
  if (!generation) return std::unexpected(generation.error());
  // Kept unparsed because serve_connection compares it byte for byte with the generation in each
  // call.
  out.generation_text = std::string(*generation);
  auto uuid = parse_uuid(*generation);
  if (!uuid) return fail(ErrorKind::InvalidInput, "invalid generation");
  out.generation = *uuid;

  auto staging = lookup(out, "--staging");
  if (!staging) return std::unexpected(staging.error());
  if (*staging != staging_name_for(out.generation)) {
    return fail(ErrorKind::InvalidInput, "invalid generation staging name");
  }
  out.staging = std::string(*staging);

  auto run_uid = read_account_id(out, "--run-uid");
  if (!run_uid) return std::unexpected(run_uid.error());
  auto run_gid = read_account_id(out, "--run-gid");
  if (!run_gid) return std::unexpected(run_gid.error());
  auto peer_uid = read_account_id(out, "--peer-uid");
  if (!peer_uid) return std::unexpected(peer_uid.error());
  out.run_uid = *run_uid;
  out.run_gid = *run_gid;
  out.peer_uid = *peer_uid;
  // The executor may not run as root or share the caller's uid; a peer uid of 0 is accepted.
  if (out.run_uid == 0 || out.run_gid == 0 || out.peer_uid == out.run_uid) {
    return fail(ErrorKind::PermissionDenied, "invalid executor and caller account separation");
  }
  return out;
}

Result<RootIdentity> read_root_identity(const StartupArguments& args) {
  auto dev = read_u64(args, "--root-dev");
  if (!dev) return std::unexpected(dev.error());
  auto ino = read_u64(args, "--root-ino");
  if (!ino) return std::unexpected(ino.error());
  return RootIdentity{*dev, *ino};
}

}  // namespace quillet
