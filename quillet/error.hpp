// Errors of the file executor: a kind (the standard input/output kind names
// the peer sees) plus the display text. System errors carry their error
// number as well, so callers can branch on it.
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>

namespace quillet {

enum class ErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  Other,
  Uncategorized,
};

// The wire name of a kind, e.g. "PermissionDenied".
std::string_view kind_name(ErrorKind kind);

// The kind a system error number maps to.
ErrorKind kind_for_errno(int errnum);

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // A system error: its kind follows the number, its text is the system's
  // description followed by " (os error N)".
  static Error os(int errnum);
  static Error last_os() { return os(errno); }

  ErrorKind kind() const { return kind_; }
  // The display text.
  const std::string& message() const { return message_; }
  // The error number of a system error, 0 otherwise.
  int os_code() const { return os_code_; }
  bool is_os(int errnum) const { return os_code_ != 0 && os_code_ == errnum; }

 private:
  ErrorKind kind_;
  std::string message_;
  int os_code_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error(kind, std::move(message)));
}
inline std::unexpected<Error> fail_os(int errnum) { return std::unexpected(Error::os(errnum)); }
inline std::unexpected<Error> fail_errno() { return std::unexpected(Error::os(errno)); }

}  // namespace quillet
