// An error of the operating system: its errno and what was being done, or a
// refusal of the same standing with a text of its own.
#pragma once

#include <expected>
#include <string>

namespace core {

struct SysError {
  int code = 0;           // errno; 0 for a refusal that `message` explains
  std::string operation;  // what was being done, for example "open /x/state.json"; may be empty
  std::string message;    // the refusal's own text (code 0)

  // strerror(code), or the message of a refusal.
  std::string description() const;
  // "{operation}: {description}", or the description alone without an
  // operation.
  std::string text() const;
  // "{strerror} (os error {code})", or the message of a refusal.
  std::string description_with_code() const;
};

template <class T>
using SysResult = std::expected<T, SysError>;

SysError sys_error(int code, std::string operation = {});
SysError last_sys_error(std::string operation = {});  // from errno
// A refusal with its own text and no errno.
SysError sys_refusal(std::string message, std::string operation = {});

}  // namespace core
