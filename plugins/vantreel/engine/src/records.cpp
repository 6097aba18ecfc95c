/*
 * Turns Engine JSON into typed records, each reader pairing a record type with the codec that
 * decodes it. The readers of replies return an EngineResult, so a decode error travels to the
 * caller as a value. The reader of error bodies returns an optional instead, because its caller
 * can still use the raw text.
 */
#include "vantreel/engine/records.hpp"

#include "vantreel/engine/transport/request.hpp"

namespace vantreel::engine {

namespace json = core::json;

EngineResult<InspectReply> read_inspect_reply(std::string_view body) {
  return decode_engine_reply<InspectReply, ObjectOnly<InspectReply>>(body);
}

EngineResult<std::vector<ContainerListEntry>> read_container_list(std::string_view body) {
  return decode_engine_reply<std::vector<ContainerListEntry>, ListOf<ContainerListEntry>>(body);
}

EngineResult<Created> read_created(std::string_view body) {
  return decode_engine_reply<Created, ObjectOnly<Created>>(body);
}

EngineResult<Created> read_created_value(const json::Value& value) {
  // The value is already parsed here, so a codec failure is wrapped by hand to become a protocol
  // error.
  auto r = json::read_value<Created, ObjectOnly<Created>>(value);
  if (!r) return std::unexpected(decode_failure(r.error()));
  return std::move(*r);
}

EngineResult<InfoReply> read_info_reply(std::string_view body) {
  return decode_engine_reply<InfoReply, InfoReplyCodec>(body);
}

EngineResult<VersionReply> read_version_reply(std::string_view body) {
  return decode_engine_reply<VersionReply, ObjectOnly<VersionReply>>(body);
}

EngineResult<std::vector<ImageSummary>> read_image_list(std::string_view body) {
  return decode_engine_reply<std::vector<ImageSummary>, ListOf<ImageSummary>>(body);
}

EngineResult<ImageInspect> read_image_inspect(std::string_view body) {
  return decode_engine_reply<ImageInspect, ObjectOnly<ImageInspect>>(body);
}

std::optional<std::string> read_error_body(std::string_view body) {
  auto r = json::read_text<ErrorBody, ObjectOnly<ErrorBody>>(body);
  if (!r) return std::nullopt;
  return std::move(r->message);
}

}  // namespace vantreel::engine
