/*
 * Builds the failure texts for named fields and variants, and reads the head of a tagged value,
 * the part that says which of several names applies. The readers compare a string or key at the
 * cursor of a Reader with a list of names and hand back the index of the match; false means that
 * the read failed. read_unit_name takes the whole value, read_external_head stops before the
 * payload of an object, and read_tagged_head takes everything and leaves the value without its tag
 * in a separate event stream for a second read.
 */
#include "core/json_record.hpp"

#include <cstdint>

namespace core::json::detail {
namespace {

// An event of the reader's stream for `out`, without its place. A string the
// scanner decoded is copied into `out`: while the scan runs, the reader's
// stream releases it with the events the reader has gone past.
Event copied(const Reader& r, const Event& e, EventStream& out) {
  Event copy = e;
  copy.offset = 0;
  const EventStream& from = r.stream();
  if ((e.kind == EventKind::String || e.kind == EventKind::Key) && from.scanner != nullptr) {
    // A string without escapes is a view into the source text and can stay one; an address outside
    // the text marks a decoded string. The addresses are compared as integers because C++ does not
    // specify the order of pointers into unrelated objects.
    const auto at = reinterpret_cast<std::uintptr_t>(e.str);
    const auto text = reinterpret_cast<std::uintptr_t>(from.text.data());
    if (at < text || at > text + from.text.size()) copy.set_text(out.keep(e.text()));
  }
  return copy;
}

// Copies the value at the cursor into `out` and moves past it; fails when the
// value holds the syntax fault. A byte run at the cursor is copied whole.
bool copy_value(Reader& r, EventStream& out) {
  auto copy_run = [&](const Event& run, std::span<const std::uint8_t> bytes) {
    Event copy = run;
    copy.offset = 0;
    // The run's u is the index of its first byte in bytes, so it is taken before the insert: with
    // 3 bytes already in out, a run of 2 gets u = 3 and covers indexes 3 and 4.
    copy.u = out.bytes.size();
    out.bytes.insert(out.bytes.end(), bytes.begin(), bytes.end());
    out.events.push_back(copy);
  };
  // skip() moves the cursor, so the index of the first event is kept to mark where copying starts.
  const std::size_t start = r.index();
  if (r.in_byte_run() && r.peek().size > 0) {
    const Event run = r.peek();
    if (const auto bytes = r.take_byte_run(); !bytes.empty()) {
      copy_run(run, bytes);
      return true;
    }
  }
  if (r.in_byte_run()) {
    // Within a run: this one element as a value of its own.
    Event copy = *r.value();
    copy.offset = 0;
    out.events.push_back(copy);
    r.advance();
    return true;
  }
  // Skipping makes the value's events whole and drops none of them.
  if (!r.skip()) return false;
  const auto& bytes = r.stream().bytes;
  // A nested value comes over as the flat row of its events, brackets included. The copied match
  // fields still hold indexes of the reader's stream, so the new stream is not ready for use until
  // link_events has run.
  for (std::size_t i = start; i < r.index(); ++i) {
    const Event& e = r.event(i);
    if (e.kind == EventKind::ByteRun) {
      copy_run(e, std::span<const std::uint8_t>(bytes).subspan(e.u, e.size));
      continue;
    }
    out.events.push_back(copied(r, e, out));
  }
  return true;
}

Event bare(EventKind kind) {
  Event e;
  e.kind = kind;
  return e;
}

}  // namespace

std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  if (keys.empty()) return "unknown field `" + std::string(key) + "`, there are no fields";
  return "unknown field `" + std::string(key) + "`, expected " + list_names(keys, "");
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return "unknown variant `" + std::string(name) + "`, there are no variants";
  return "unknown variant `" + std::string(name) + "`, expected " + list_names(names, "");
}

// For example, "tuple" and 2 give "tuple with 2 elements"; 1 alone takes the singular, so 0 reads
// "0 elements".
std::string with_elements(std::string_view expecting, std::size_t n) {
  return std::string(expecting) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// How leftover elements are reported depends on where the events came from. Text fails at the
// first element too many and uses neither begin nor fields; the other sources fail on the array's
// begin event with its full size.
bool too_many_elements(Reader& r, std::size_t begin, std::size_t fields) {
  switch (r.source()) {
    case Source::Text: {
      const Event* next = r.value();
      if (next == nullptr) return false;
      return r.fail(*next, "trailing characters");
    }
    case Source::Value: {
      const Event e = r.event(begin);
      return r.invalid_length(e, e.size, "fewer elements in array");
    }
    case Source::Content: {
      const Event e = r.event(begin);
      return r.invalid_length(e, e.size,
                              std::to_string(fields) + (fields == 1 ? " element in sequence" : " elements in sequence"));
    }
  }
  return false;
}

// Returns names.size() when nothing matches, which callers must test before they use the index. Of
// equal names the first wins.
std::size_t find_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return names.size();
}

// Accepts "A" and {"A":null}, and with empty_object_value also {"A":{}}. A true result leaves the
// cursor past the whole value. Rely on out only then, since the last steps can still fail after it
// is set.
bool read_unit_name(Reader& r, std::span<const std::string_view> names, bool empty_object_value, std::size_t& out) {
  const Event* e = r.value();
  if (e == nullptr) return false;
  if (e->kind == EventKind::String) {
    const auto index = find_name(names, e->text());
    if (index == names.size()) return r.fail(*e, unknown_variant(e->text(), names));
    out = index;
    r.advance();
    return true;
  }
  if (e->kind != EventKind::BeginObject) return r.invalid_type(*e, "string or map");
  const Event begin = *e;
  // A fault inside the object comes before any judgement of it.
  const ContainerShape shape = r.shape(r.index());
  if (shape.broken) return r.fail_at_fault();
  if (shape.size != 1) return r.invalid_value(begin, "map with a single key");
  r.advance();
  const Event key = r.peek();
  const auto index = find_name(names, key.text());
  if (index == names.size()) return r.fail(key, unknown_variant(key.text(), names));
  r.advance();
  const Event* v = r.value();
  if (v == nullptr) return false;
  bool accepted = v->kind == EventKind::Null;
  if (!accepted && empty_object_value && v->kind == EventKind::BeginObject) {
    // The outer shape was not broken, so size 0 means an empty object here and not a fault. v is
    // fetched again afterwards, so that no pointer into the events is held across the call.
    accepted = r.shape(r.index()).size == 0;
    v = r.value();
  }
  if (!accepted) return r.invalid_type(*v, "unit variant");
  out = index;
  if (!r.skip()) return false;
  const Event* close = r.value();
  if (close == nullptr) return false;
  r.advance();
  return true;
}

// Splits a value from its tag. With tag "t", {"a":1,"t":"X","b":2} sets which to the index of X
// and leaves {"a":1,"b":2} in rest. The tag may stand anywhere in an object, which is why the
// other members have to be copied.
bool read_tagged_head(Reader& r, std::string_view tag, std::span<const std::string_view> names,
                      std::string_view expecting, std::size_t& which, EventStream& rest) {
  const Event* e = r.value();
  if (e == nullptr) return false;
  rest.source = Source::Content;
  rest.events.clear();
  rest.bytes.clear();
  auto read_tag = [&](const Event* v) {
    if (v == nullptr) return false;
    if (v->kind != EventKind::String) return r.invalid_type(*v, "variant identifier");
    const auto index = find_name(names, v->text());
    if (index == names.size()) return r.fail(*v, unknown_variant(v->text(), names));
    which = index;
    r.advance();
    return true;
  };

  if (e->kind == EventKind::BeginObject) {
    r.advance();
    rest.events.push_back(bare(EventKind::BeginObject));
    bool seen = false;
    while (!r.at_close()) {
      const Event& key = r.peek();
      if (key.text() == tag) {
        if (seen) return r.fail(key, "duplicate field `" + std::string(tag) + "`");
        seen = true;
        r.advance();
        if (!read_tag(r.value())) return false;
        continue;
      }
      // The key is copied before the advance, because key refers to an event in the reader's own
      // stream.
      rest.events.push_back(copied(r, key, rest));
      r.advance();
      if (!copy_value(r, rest)) return false;
    }
    const Event* close = r.value();
    if (close == nullptr) return false;
    // Reported only once the whole object has been read, so a syntax fault among its members comes
    // first.
    if (!seen) return r.fail(*close, "missing field `" + std::string(tag) + "`");
    r.advance();
    rest.events.push_back(bare(EventKind::EndObject));
    link_events(rest.events);
    return true;
  }

  if (e->kind == EventKind::BeginArray) {
    r.advance();
    if (r.at_close()) {
      const Event* close = r.value();
      if (close == nullptr) return false;
      return r.fail(*close, "missing field `" + std::string(tag) + "`");
    }
    // In array form the tag is the first element and the others keep their order: ["X",1,2] leaves
    // [1,2].
    if (!read_tag(r.value())) return false;
    rest.events.push_back(bare(EventKind::BeginArray));
    while (!r.at_close()) {
      if (!copy_value(r, rest)) return false;
    }
    const Event* close = r.value();
    if (close == nullptr) return false;
    r.advance();
    rest.events.push_back(bare(EventKind::EndArray));
    link_events(rest.events);
    return true;
  }

  return r.invalid_type(*e, expecting);
}

// A bare string is a complete value and sets unit. For {"A":payload} unit is false and the cursor
// stands on the payload: the caller must read it and then move past the closing brace.
bool read_external_head(Reader& r, std::span<const std::string_view> names, std::string_view expecting,
                        std::size_t& which, bool& unit) {
  const Event* e = r.value();
  if (e == nullptr) return false;
  if (e->kind == EventKind::String) {
    const auto index = find_name(names, e->text());
    if (index == names.size()) return r.fail(*e, unknown_variant(e->text(), names));
    which = index;
    unit = true;
    r.advance();
    return true;
  }
  if (e->kind != EventKind::BeginObject) return r.invalid_type(*e, expecting);
  const Event begin = *e;
  // A fault inside the object comes before any judgement of it.
  const ContainerShape shape = r.shape(r.index());
  if (shape.broken) return r.fail_at_fault();
  // Checked ahead of reading, so that the caller can count on the closing brace coming right after
  // the payload.
  if (shape.size != 1) return r.invalid_value(begin, "map with a single key");
  r.advance();
  const Event key = r.peek();
  const auto index = find_name(names, key.text());
  if (index == names.size()) return r.fail(key, unknown_variant(key.text(), names));
  which = index;
  unit = false;
  r.advance();
  return true;
}

}  // namespace core::json::detail
