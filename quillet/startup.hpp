// Start-up of the file executor: the eight argument pairs and the fixed order
// in which the sandbox, the staging area and the accept loop are brought up.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillet/error.hpp"

namespace quillet {

using Uuid = std::array<std::uint8_t, 16>;

// Any standard text form of a UUID: 32 hexadecimal digits, the hyphenated
// 8-4-4-4-12 form, that form in braces, or "urn:uuid:" and that form.
// Letters in either case; version and variant are not checked.
std::optional<Uuid> parse_uuid(std::string_view text);

// Decimal digits with an optional single leading "+", within 64 bits.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// ".zelk-file-staging-" and the UUID as 32 lower-case hexadecimal digits.
std::string staging_name_for(const Uuid& generation);

struct StartupArguments {
  std::map<std::string, std::string, std::less<>> pairs;
  std::string generation_text;  // byte for byte as given
  Uuid generation{};
  std::string staging;
  std::uint32_t run_uid = 0;
  std::uint32_t run_gid = 0;
  std::uint32_t peer_uid = 0;
};

// Reads and checks the argument pairs (the program name already skipped);
// touches nothing of the system.
Result<StartupArguments> read_startup_arguments(std::span<const std::string_view> args);

struct RootIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

// Reads --root-dev and --root-ino; done only after the mount namespace is
// private.
Result<RootIdentity> read_root_identity(const StartupArguments& args);

// The whole process: returns after the accept loop ended on SIGTERM, or the
// error that ended start-up or the loop.
Status run_file_executor(std::span<const std::string_view> args);

}  // namespace quillet
