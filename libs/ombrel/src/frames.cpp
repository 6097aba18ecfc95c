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

std::expected<std::string, Error> encode_ready_frame(plugin::Ready ready, std::string_view actions) {
  // The frame is written with an empty list, whose text then gives way to
  // the one made ahead. The empty list is the first `"actions":[]` of the
  // body: only the plugin id and the version, both strings, come before it,
  // and inside an encoded string every quote follows a backslash.
  ready.actions.clear();
  const PluginFrame frame{std::in_place_type<plugin::Ready>, std::move(ready)};
  std::string body = core::json::write_text(frame);
  constexpr std::string_view kEmpty = R"("actions":[])";
  const auto at = body.find(kEmpty);
  if (at == std::string::npos) return std::unexpected(Error("ready frame without its action list"));
  body.replace(at + kEmpty.size() - 2, 2, actions);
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
