/*
 * Reads a UUID from a JSON string; `out` and the cursor change only once the text has parsed.
 */
#include "core/json_codecs.hpp"

bool core::json::Codec<core::Uuid>::read(Reader& r, core::Uuid& out) {
  const Event* e = r.value();
  if (e == nullptr) return false;
  if (e->kind != EventKind::String) return r.invalid_type(*e, expecting);
  auto parsed = core::Uuid::parse(e->text());
  if (!parsed) return r.fail(*e, "UUID parsing failed: " + parsed.error());
  out = *parsed;
  r.advance();
  return true;
}
