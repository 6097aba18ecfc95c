/*
 * Translates system error numbers into the executor's own error kinds and those kinds into the
 * names the peer sees. Error::os joins the two worlds: it picks the kind through kind_for_errno,
 * takes the text from the system description and keeps the number. kind_name is applied later,
 * when a reply is encoded.
 */
#include "quillet/error.hpp"

#include <array>
#include <cstring>

#include "core/sys_error.hpp"

namespace quillet {

// Looks the name up by the enumerator's position, so the table must follow the order of ErrorKind
// exactly: TimedOut is number 22 and finds the entry at index 22. A value outside the table makes
// at() throw. The views refer to string literals and stay valid for the whole run.
std::string_view kind_name(ErrorKind kind) {
  static constexpr std::array<std::string_view, 42> names = {
      "NotFound",          "PermissionDenied",
      "ConnectionRefused", "ConnectionReset",
      "HostUnreachable",   "NetworkUnreachable",
      "ConnectionAborted", "NotConnected",
      "AddrInUse",         "AddrNotAvailable",
      "NetworkDown",       "BrokenPipe",
      "AlreadyExists",     "WouldBlock",
      "NotADirectory",     "IsADirectory",
      "DirectoryNotEmpty", "ReadOnlyFilesystem",
      "FilesystemLoop",    "StaleNetworkFileHandle",
      "InvalidInput",      "InvalidData",
      "TimedOut",          "WriteZero",
      "StorageFull",       "NotSeekable",
      "QuotaExceeded",     "FileTooLarge",
      "ResourceBusy",      "ExecutableFileBusy",
      "Deadlock",          "CrossesDevices",
      "TooManyLinks",      "InvalidFilename",
      "ArgumentListTooLong", "Interrupted",
      "Unsupported",       "UnexpectedEof",
      "OutOfMemory",       "InProgress",
      "Other",             "Uncategorized",
  };
  return names.at(static_cast<std::size_t>(kind));
}

// Several numbers can share a kind, as EPERM and EACCES do, so code that must tell them apart
// needs os_code or is_os.
ErrorKind kind_for_errno(int errnum) {
  switch (errnum) {
    case EPERM:
    case EACCES: return ErrorKind::PermissionDenied;
    case ENOENT: return ErrorKind::NotFound;
    case EINTR: return ErrorKind::Interrupted;
    case E2BIG: return ErrorKind::ArgumentListTooLong;
    // On Linux EWOULDBLOCK has the same value, so it is covered here, and a case of its own would
    // not compile.
    case EAGAIN: return ErrorKind::WouldBlock;
    case ENOMEM: return ErrorKind::OutOfMemory;
    case EBUSY: return ErrorKind::ResourceBusy;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EXDEV: return ErrorKind::CrossesDevices;
    case ENOTDIR: return ErrorKind::NotADirectory;
    case EISDIR: return ErrorKind::IsADirectory;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETXTBSY: return ErrorKind::ExecutableFileBusy;
    case EFBIG: return ErrorKind::FileTooLarge;
    case ENOSPC: return ErrorKind::StorageFull;
    case ESPIPE: return ErrorKind::NotSeekable;
    case EROFS: return ErrorKind::ReadOnlyFilesystem;
    case EMLINK: return ErrorKind::TooManyLinks;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EDEADLK: return ErrorKind::Deadlock;
    case ENAMETOOLONG: return ErrorKind::InvalidFilename;
    case ENOSYS:
    // ENOTSUP equals EOPNOTSUPP on Linux and lands here as well.
    case EOPNOTSUPP: return ErrorKind::Unsupported;
    case ENOTEMPTY: return ErrorKind::DirectoryNotEmpty;
    case ELOOP: return ErrorKind::FilesystemLoop;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
    case ENETDOWN: return ErrorKind::NetworkDown;
    case ENETUNREACH: return ErrorKind::NetworkUnreachable;
    case ECONNABORTED: return ErrorKind::ConnectionAborted;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case ENOTCONN: return ErrorKind::NotConnected;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case EHOSTUNREACH: return ErrorKind::HostUnreachable;
    case EINPROGRESS: return ErrorKind::InProgress;
    case ESTALE: return ErrorKind::StaleNetworkFileHandle;
    case EDQUOT: return ErrorKind::QuotaExceeded;
    // Numbers without a case, EIO for example, end here; their number and text still reach the
    // caller through Error::os.
    default: return ErrorKind::Uncategorized;
  }
}

// The number is set after construction because the public constructor leaves it at 0, the mark of
// an error that did not come from the system.
Error Error::os(int errnum) {
  Error error(kind_for_errno(errnum), core::sys_error(errnum).description_with_code());
  error.os_code_ = errnum;
  return error;
}

}  // namespace quillet
