/*
 * Builds error records that carry either a system error code or, with code 0, a message of their
 * own, and renders them as text.
 */
#include "core/sys_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace core {

std::string SysError::description() const { return code == 0 ? message : std::string(std::strerror(code)); }

std::string SysError::text() const {
  if (operation.empty()) return description();
  return operation + ": " + description();
}

std::string SysError::description_with_code() const {
  if (code == 0) return message;
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

SysError sys_error(int code, std::string operation) { return SysError{code, std::move(operation), {}}; }

// Call it right after the failing call, since later calls may overwrite errno.
SysError last_sys_error(std::string operation) { return sys_error(errno, std::move(operation)); }

SysError sys_refusal(std::string message, std::string operation) {
  return SysError{0, std::move(operation), std::move(message)};
}

}  // namespace core
