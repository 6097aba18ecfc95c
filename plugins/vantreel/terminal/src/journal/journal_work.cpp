#include "vantreel/terminal/journal_work.hpp"

#include <fmt/format.h>

namespace vantreel {

ombrel::StreamError journal_stream_error(const JournalError& error) {
  if (error.kind == JournalErrorKind::InvalidInput) {
    return {ombrel::StreamErrorCode::InvalidArgument, error.message};
  }
  return {ombrel::StreamErrorCode::Unavailable, fmt::format("Docker 终端留存不可用：{}", error.message)};
}

ombrel::StreamError journal_work_failure(std::string_view description) {
  return {ombrel::StreamErrorCode::Unavailable, fmt::format("终端留存工作异常：{}", description)};
}

}  // namespace vantreel
