#include "ombrel/frames.hpp"

namespace ombrel {

std::expected<HostFrame, Error> parse_host_frame(std::string_view body) {
  auto r = core::json::read_text<HostFrame>(body);
  if (!r) return std::unexpected(Error(std::move(r.error())));
  return std::move(*r);
}

std::expected<std::string, Error> encode_plugin_frame(const PluginFrame& frame) {
  std::string body = core::json::write_text(frame);
  if (body.size() > kMaxFrameBody) return std::unexpected(Error("IPC frame exceeds maximum length"));
  return body;
}

std::expected<PluginFrame, Error> parse_plugin_frame(std::string_view body) {
  auto r = core::json::read_text<PluginFrame>(body);
  if (!r) return std::unexpected(Error(std::move(r.error())));
  return std::move(*r);
}

std::string_view error_code_name(ErrorCode c) { return core::json::enum_name(c); }
std::string_view stream_method_name(StreamMethod m) { return core::json::enum_name(m); }

}  // namespace ombrel
