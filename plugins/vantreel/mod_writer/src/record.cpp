// The publication record and the descriptor building blocks of a
// publication: pins, the write-denial probe and identities of descriptors.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "core/json_write.hpp"
#include "core/utf8.hpp"
#include "vantreel/mod_writer/publication.hpp"

namespace vantreel::mod_writer {

namespace fs = std::filesystem;

fs::path deployment_data_dir(const fs::path& state_dir) { return state_dir / kDeploymentDataDir; }

std::string_view publication_status_text(PublicationStatus status) {
  switch (status) {
    case PublicationStatus::Prepared:
      return "prepared";
    case PublicationStatus::Committing:
      return "committing";
    case PublicationStatus::Published:
      return "published";
    case PublicationStatus::Rejected:
      return "rejected";
  }
  // Reached only for a value without a case above, so a new status needs its own case to be stored
  // under its own name.
  return "prepared";
}

// UUID text needs no escaping and is inserted directly, while the identity goes through
// append_escaped, which must also supply the quotes. The publication check compares the parsed
// record with exactly these four members, so a change here has to be made there too.
std::string publication_record_text(const core::Uuid& task_id, const core::Uuid& nonce, PublicationStatus status,
                                    const std::optional<std::string>& identity) {
  std::string out = "{\"identity\":";
  if (identity) {
    core::json::append_escaped(out, *identity);
  } else {
    out += "null";
  }
  out += ",\"nonce\":\"" + nonce.str() + "\",\"status\":\"";
  out += publication_status_text(status);
  out += "\",\"taskId\":\"" + task_id.str() + "\"}";
  return out;
}

FileResult<void> write_publication_record(const fs::path& staging, const PublishRequest& request,
                                          PublicationStatus status, const std::optional<std::string>& identity) {
  return write_private_file_atomic(staging, staging / kPublicationRecordName,
                                   publication_record_text(request.task_id, request.nonce, status, identity));
}

bool is_valid_mod_file_name(std::string_view name) {
  // Sizes are in bytes. Five is the suffix plus at least one byte, so ".jar" alone is refused; 255
  // is the usual Linux limit for one file name.
  if (name.size() < 5 || name.size() > 255) return false;
  std::string suffix(name.substr(name.size() - 4));
  // Only a copy of the suffix is lowered: "Mod.JAR" passes and keeps its spelling.
  for (char& c : suffix) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (suffix != ".jar") return false;
  if (name.find_first_of("/\\:?\"*<>|") != std::string_view::npos) return false;
  // Ill-formed bytes are judged one by one as Latin-1 would read them; the
  // name reaches the writer as bytes.
  for (std::size_t i = 0; i < name.size();) {
    auto scalar = core::decode_utf8(name, i);
    char32_t c = scalar ? scalar->value : static_cast<unsigned char>(name[i]);
    // A stray byte 0x85 is refused as a control character, while a stray 0xE9 passes and advances
    // by one byte.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    i += scalar ? scalar->length : 1;
  }
  return true;
}

// The path is meaningful only while the descriptor stays open. It lets path-based functions
// examine the open object itself.
std::string proc_fd_path(int fd) { return fmt::format("/proc/{}/fd/{}", ::getpid(), fd); }

FileResult<core::UniqueFd> pin_publish_object(std::optional<int> parent, std::string_view path, bool dir) {
  // c_str() would end at an embedded null byte and a shorter path would be opened.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(FileError{std::string(kPinFailed), core::sys_error(EINVAL).description_with_code()});
  }
  open_how how{};
  // O_NONBLOCK keeps the open from hanging if the path names a FIFO.
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (dir ? O_DIRECTORY : 0);
  how.mode = 0;
  // Below a parent, absolute paths, escapes through ".." and mount crossings fail. Without a
  // parent, RESOLVE_BENEATH would refuse the absolute paths that callers pass.
  how.resolve = parent ? (RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS) : RESOLVE_NO_SYMLINKS;
  const std::string text(path);
  long fd;
  do {
    fd = ::syscall(SYS_openat2, parent ? *parent : AT_FDCWD, text.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(FileError{std::string(kPinFailed), last_os_text()});
  return core::UniqueFd(static_cast<int>(fd));
}

// The empty path with AT_EMPTY_PATH tests the descriptor itself, and AT_EACCESS uses the effective
// IDs. Only EACCES counts as denial: success gives false, and so does another error such as EROFS
// for a read-only file system.
bool write_denied(int dir_fd) {
  long rc = ::syscall(SYS_faccessat2, dir_fd, "", W_OK, AT_EMPTY_PATH | AT_EACCESS);
  return rc < 0 && errno == EACCES;
}

FileResult<std::string> descriptor_identity(int fd) {
  auto identity = sorvane::stat_maintenance_object(proc_fd_path(fd));
  if (!identity) return std::unexpected(FileError{identity.error().message, identity.error().cause});
  return std::move(*identity);
}

}  // namespace vantreel::mod_writer
