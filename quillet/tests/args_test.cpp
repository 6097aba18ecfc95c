// Argument readers and the error value, without touching the system.
#include <gtest/gtest.h>

#include "quillet/error.hpp"
#include "quillet/startup.hpp"

namespace quillet {
namespace {

// Five spellings of one UUID must give the same bytes and therefore the same staging name. Case,
// hyphens, braces and the URN prefix leave no trace in the result.
TEST(ParseUuid, AcceptsEveryStandardTextForm) {
  const Uuid expected = {0x0f, 0x6c, 0x2d, 0x4e, 0x8a, 0x1b, 0x4c, 0x3d,
                         0x9e, 0x5f, 0x7a, 0x8b, 0x9c, 0x0d, 0x1e, 0x2f};
  for (const char* text : {"0f6c2d4e8a1b4c3d9e5f7a8b9c0d1e2f", "0f6c2d4e-8a1b-4c3d-9e5f-7a8b9c0d1e2f",
                           "0F6C2D4E-8A1B-4C3D-9E5F-7A8B9C0D1E2F", "{0f6c2d4e-8a1b-4c3d-9e5f-7a8b9c0d1e2f}",
                           "urn:uuid:0f6c2d4e-8a1b-4c3d-9e5f-7a8b9c0d1e2f"}) {
    SCOPED_TRACE(text);
    auto parsed = parse_uuid(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, expected);
    EXPECT_EQ(staging_name_for(*parsed), ".zelk-file-staging-0f6c2d4e8a1b4c3d9e5f7a8b9c0d1e2f");
  }
  // In order: empty, one digit short, a letter outside the hexadecimal range, the right length
  // with a hyphen in the wrong place, an unclosed brace, the URN prefix before the form without
  // hyphens, and a leading space.
  for (const char* text : {"", "0f6c2d4e-8a1b-4c3d-9e5f-7a8b9c0d1e2", "0f6c2d4e8a1b4c3d9e5f7a8b9c0d1e2g",
                           "0f6c2d4e-8a1b4c3d-9e5f-7a8b9c0d1e2f-", "{0f6c2d4e-8a1b-4c3d-9e5f-7a8b9c0d1e2f",
                           "urn:uuid:0f6c2d4e8a1b4c3d9e5f7a8b9c0d1e2f", " 0f6c2d4e8a1b4c3d9e5f7a8b9c0d1e2f"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_uuid(text));
  }
}

TEST(ParseUnsignedDecimal, FollowsTheDigitRule) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // The two long numbers are the largest 64-bit value and that value plus one, so they pin the
  // overflow check to the exact boundary. "+" is empty once the sign is removed, and "++1" fails
  // because a single sign is removed and the second one is no digit.
  const Case cases[] = {
      {"0", 0},
      {"+1000", 1000},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_unsigned_decimal(c.text), c.value);
  }
}

TEST(StartupArguments, KeepsGenerationTextAndAccounts) {
  // The pairs are deliberately out of order. The generation is in upper case while the staging
  // name is in lower case: the name is compared with one built from the parsed bytes, and the text
  // itself must come back unchanged.
  std::vector<std::string_view> args = {
      "--root-ino", "2",        "--root",     "/data",     "--generation", "0F6C2D4E-8A1B-4C3D-9E5F-7A8B9C0D1E2F",
      "--staging",  ".zelk-file-staging-0f6c2d4e8a1b4c3d9e5f7a8b9c0d1e2f",   "--run-uid", "+1000",
      "--run-gid",  "1000",     "--peer-uid", "0",         "--root-dev",   "1792"};
  auto parsed = read_startup_arguments(args);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->generation_text, "0F6C2D4E-8A1B-4C3D-9E5F-7A8B9C0D1E2F");
  EXPECT_EQ(parsed->run_uid, 1000u);
  // Uid 0 is valid for the peer, since it differs from the run uid of 1000.
  EXPECT_EQ(parsed->peer_uid, 0u);
  // The device and inode numbers are parsed here for the first time, from the pairs kept in the
  // result.
  auto identity = read_root_identity(*parsed);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->dev, 1792u);
  EXPECT_EQ(identity->ino, 2u);
}

TEST(ErrorValue, SystemErrorsTakeKindAndTextFromTheNumber) {
  struct Case {
    int errnum;
    ErrorKind kind;
    const char* name;
  };
  // Several numbers may share a kind, as EPERM and EACCES do. EBADF stands for the numbers without
  // a kind of their own, which still keep their errno for is_os.
  const Case cases[] = {
      {EPERM, ErrorKind::PermissionDenied, "PermissionDenied"},
      {EACCES, ErrorKind::PermissionDenied, "PermissionDenied"},
      {ENOENT, ErrorKind::NotFound, "NotFound"},
      {EEXIST, ErrorKind::AlreadyExists, "AlreadyExists"},
      {EXDEV, ErrorKind::CrossesDevices, "CrossesDevices"},
      {ENAMETOOLONG, ErrorKind::InvalidFilename, "InvalidFilename"},
      {EOPNOTSUPP, ErrorKind::Unsupported, "Unsupported"},
      {ENOSYS, ErrorKind::Unsupported, "Unsupported"},
      {ENOTEMPTY, ErrorKind::DirectoryNotEmpty, "DirectoryNotEmpty"},
      {ESTALE, ErrorKind::StaleNetworkFileHandle, "StaleNetworkFileHandle"},
      {EDQUOT, ErrorKind::QuotaExceeded, "QuotaExceeded"},
      {ECONNABORTED, ErrorKind::ConnectionAborted, "ConnectionAborted"},
      {EBADF, ErrorKind::Uncategorized, "Uncategorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error error = Error::os(c.errnum);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(kind_name(error.kind()), c.name);
    EXPECT_TRUE(error.is_os(c.errnum));
  }
  // The text is the C library's message followed by the number in brackets.
  EXPECT_EQ(Error::os(ENOENT).message(), "No such file or directory (os error 2)");
  EXPECT_EQ(kind_name(ErrorKind::Uncategorized), "Uncategorized");
  EXPECT_EQ(kind_name(ErrorKind::NotFound), "NotFound");
}

}  // namespace
}  // namespace quillet
