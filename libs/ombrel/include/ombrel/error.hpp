// The kit's error: a message with a chain of causes.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace ombrel {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  // The error this one was caused by, if any.
  const Error* cause() const { return cause_.get(); }
  // The message followed, for each cause, by ": " and the cause's message.
  std::string alternate() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

using Status = std::expected<void, Error>;

// At most `limit` Unicode scalar values of UTF-8 `text`, never cutting a
// character.
std::string truncate_chars(std::string text, std::size_t limit);

// The text the kit sends in "startupFailed" and "shutdownFailed": the
// alternate form, cut to its first 2,048 characters.
std::string format_error_text(const Error& e);

// "Error: " and the alternate form on standard error; the process's exit
// status for the run's result (0 or 1).
int report_exit(const Status& result);

}  // namespace ombrel
