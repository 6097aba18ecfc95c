// The protocol buffers codec of the terminal stream messages.
#include "vantreel/terminal/messages.hpp"

#include <google/protobuf/stubs/logging.h>

#include <array>
#include <span>

#include "zelk/agent/v1/terminal.pb.h"
#include "vantreel/records/provider.hpp"

namespace vantreel::terminal {
namespace pb = zelk::agent::v1;
namespace {

// libprotobuf logs an ERROR line for a string that is not valid UTF-8 (and
// a few other things); nothing of it may reach standard error. Set before
// any thread runs, as the library asks.
const bool kLibraryLogSilenced = [] {
  google::protobuf::SetLogHandler(nullptr);
  // The value itself carries nothing; the constant exists so that the lambda runs during static
  // initialisation.
  return true;
}();

ombrel::StreamError invalid(std::string_view text) {
  return {ombrel::StreamErrorCode::InvalidArgument, std::string(text)};
}

// ---- wire format check ----------------------------------------------------------
//
// The known fields of the request messages with their wire types; a message
// field names the rules of its payload. Everything else is skipped.

enum Wire : std::uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// Schema and Rule refer to each other, so Rule is declared first and Schema holds only a span of
// it.
struct Rule;
struct Schema {
  std::span<const Rule> rules;
};
// One known field: the wire type it must arrive with and, for a message field, the rules for its
// payload. A null nested schema on a kLen field means its bytes are stepped over unchecked.
struct Rule {
  std::uint32_t number;
  Wire wire;
  const Schema* nested;  // message payload, for kLen
};

// The tables go from the innermost message outwards, because a rule takes the address of a schema
// defined before it. A field added to a request message needs its rule here too; without one it
// counts as unknown and any well-formed wire type passes.
constexpr std::array<Rule, 2> kRunRefRules{{{1, kLen, nullptr}, {2, kLen, nullptr}}};
constexpr Schema kRunRefSchema{kRunRefRules};
constexpr std::array<Rule, 2> kSubscriptionRules{{{1, kLen, &kRunRefSchema}, {2, kVarint, nullptr}}};
constexpr Schema kSubscriptionSchema{kSubscriptionRules};
constexpr std::array<Rule, 2> kInputRules{{{1, kVarint, nullptr}, {2, kLen, nullptr}}};
constexpr Schema kInputSchema{kInputRules};
constexpr std::array<Rule, 3> kResizeRules{{{1, kVarint, nullptr}, {2, kVarint, nullptr}, {3, kVarint, nullptr}}};
constexpr Schema kResizeSchema{kResizeRules};
constexpr std::array<Rule, 3> kRequestRules{
    {{1, kLen, &kSubscriptionSchema}, {2, kLen, &kInputSchema}, {3, kLen, &kResizeSchema}}};
constexpr Schema kRequestSchema{kRequestRules};

// Bounds the recursion of message() and group() together, since both count on the same depth. The
// request itself is depth 0, so 100 groups inside each other pass and the 101st is refused.
constexpr int kNestingLimit = 100;

// A single forward pass over the payload that stores nothing but its position. Every step takes
// the end of the enclosing message and checks against it before moving, so pos_ never passes that
// end and "end - pos_" cannot wrap around. After a false result the position is meaningless, so an
// instance serves for one check.
class WireCheck {
 public:
  explicit WireCheck(std::string_view data) : data_(data) {}

  // The message from here to `end`, by `schema` (none: skip only).
  bool message(std::size_t end, const Schema* schema, int depth) {
    while (pos_ < end) {
      std::uint64_t key = 0;
      // A tag fits 32 bits, which also keeps the shifted field number within the cast below.
      if (!varint(end, key) || key > 0xFFFF'FFFFu) return false;
      // The low three bits are the wire type and the rest is the field number: key 0x12 is field 2
      // with type 2 (kLen). Inside a subscription that is refused, because field 2 has to be a
      // varint there; the payload 0A 02 12 00 fails this way.
      const auto number = static_cast<std::uint32_t>(key >> 3);
      const auto wire = static_cast<std::uint32_t>(key & 7);
      if (number == 0 || wire > kFixed32) return false;
      const Rule* rule = find(schema, number);
      if (rule != nullptr && rule->wire != wire) return false;
      if (!value(end, number, wire, rule, depth)) return false;
    }
    // An empty message never enters the loop and is accepted; whether a request may be empty is
    // decided after parsing.
    return pos_ == end;
  }

 private:
  static const Rule* find(const Schema* schema, std::uint32_t number) {
    if (schema == nullptr) return nullptr;
    for (const Rule& r : schema->rules) {
      if (r.number == number) return &r;
    }
    return nullptr;
  }

  // Steps over one value whose tag has been read. The rule matters only for kLen, where it can
  // lead into a nested message; the caller has already compared the wire type.
  bool value(std::size_t end, std::uint32_t number, std::uint32_t wire, const Rule* rule, int depth) {
    std::uint64_t v = 0;
    switch (wire) {
      case kVarint:
        return varint(end, v);
      case kFixed64:
        return skip(end, 8);
      case kFixed32:
        return skip(end, 4);
      case kLen: {
        // Compares with the bytes left instead of adding to pos_, so a huge declared length cannot
        // overflow the sum.
        if (!varint(end, v) || v > end - pos_) return false;
        const std::size_t sub_end = pos_ + static_cast<std::size_t>(v);
        if (rule != nullptr && rule->nested != nullptr) {
          if (depth + 1 > kNestingLimit) return false;
          // The nested message gets its own end, so none of its fields can reach into the bytes
          // that follow it.
          return message(sub_end, rule->nested, depth + 1);
        }
        pos_ = sub_end;
        return true;
      }
      case kStartGroup:
        // The group's number goes along because its end tag has to repeat it.
        return group(end, number, depth + 1);
      default:  // an end of group nobody opened
        return false;
    }
  }

  // Skips an unknown group up to its end tag.
  bool group(std::size_t end, std::uint32_t number, int depth) {
    if (depth > kNestingLimit) return false;
    while (pos_ < end) {
      std::uint64_t key = 0;
      if (!varint(end, key) || key > 0xFFFF'FFFFu) return false;
      const auto n = static_cast<std::uint32_t>(key >> 3);
      const auto wire = static_cast<std::uint32_t>(key & 7);
      if (n == 0 || wire > kFixed32) return false;
      // An end tag with another number means the groups are not properly nested, and the whole
      // payload is refused.
      if (wire == kEndGroup) return n == number;
      // No rule is passed on, so a number inside an unknown group is not mistaken for a known
      // request field.
      if (!value(end, n, wire, nullptr, depth)) return false;
    }
    // The bytes ran out before the end tag.
    return false;
  }

  bool skip(std::size_t end, std::size_t n) {
    if (n > end - pos_) return false;
    pos_ += n;
    return true;
  }

  // At most ten bytes.
  bool varint(std::size_t end, std::uint64_t& out) {
    out = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= end) return false;
      const auto byte = static_cast<std::uint8_t>(data_[pos_++]);
      // Seven bits per byte, lowest first: 80 04 gives 0, then 4 << 7 = 512. The tenth byte is
      // shifted by 63, so only its lowest bit still counts.
      out |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) return true;
    }
    // The tenth byte still announced another one.
    return false;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
};

RunRef run_of(const pb::RunRef& r) { return RunRef{r.instance_id(), r.run_id()}; }

void fill(pb::RunRef* out, const RunRef& r) {
  out->set_instance_id(r.instance_id);
  out->set_run_id(r.run_id);
}

// The nil UUID parses but names nothing, so it gets the same answer as text that does not parse.
std::optional<core::Uuid> usable_uuid(std::string_view text) {
  auto id = core::Uuid::parse(text);
  if (!id || id->is_nil()) return std::nullopt;
  return *id;
}

}  // namespace

std::expected<TerminalRequest, ombrel::StreamError> decode_terminal_request(std::string_view payload) {
  (void)kLibraryLogSilenced;
  // Checked before any byte is looked at; it also keeps the size within the int that
  // ParseFromArray takes.
  if (payload.size() > kMaxTerminalRequest) return std::unexpected(invalid(kTerminalFrameTooLarge));
  WireCheck check(payload);
  if (!check.message(payload.size(), &kRequestSchema, 0)) return std::unexpected(invalid(kTerminalFrameInvalid));
  pb::TerminalRequest message;
  // Still able to fail after the wire check, which looks at the structure and not at the contents
  // of strings.
  if (!message.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return std::unexpected(invalid(kTerminalFrameInvalid));
  }
  switch (message.frame_case()) {
    case pb::TerminalRequest::kSubscription: {
      const auto& s = message.subscription();
      TerminalSubscription out;
      // Absence is kept apart from a default value, so that the open check can report a missing
      // run and a foreign one differently.
      if (s.has_run()) out.run = run_of(s.run());
      if (s.has_after_seq()) out.after_seq = s.after_seq();
      return out;
    }
    case pb::TerminalRequest::kInput:
      return TerminalInput{message.input().id(), message.input().data()};
    case pb::TerminalRequest::kResize:
      return TerminalResize{message.resize().id(), message.resize().cols(), message.resize().rows()};
    // An empty payload, or one with unknown fields only, parses but selects no request; it is
    // refused below.
    case pb::TerminalRequest::FRAME_NOT_SET:
      break;
  }
  return std::unexpected(invalid(kTerminalFrameInvalid));
}

std::expected<TerminalOpen, ombrel::StreamError> check_terminal_open_frame(std::string_view payload) {
  auto request = decode_terminal_request(payload);
  if (!request) return std::unexpected(std::move(request.error()));
  auto* sub = std::get_if<TerminalSubscription>(&*request);
  if (sub == nullptr) return std::unexpected(invalid(kTerminalFirstNotOpen));
  if (!sub->run) return std::unexpected(invalid(kTerminalRunMissing));
  const std::string_view instance = sub->run->instance_id;
  // Only the first colon separates; a later one stays in the UUID text.
  const auto colon = instance.find(':');
  if (colon == std::string_view::npos || instance.substr(0, colon) != kProviderId) {
    return std::unexpected(invalid(kTerminalRunForeign));
  }
  auto instance_id = usable_uuid(instance.substr(colon + 1));
  auto run_id = usable_uuid(sub->run->run_id);
  if (!instance_id || !run_id) return std::unexpected(invalid(kTerminalRunNotUuid));
  // The run is moved out last: "instance" is a view into its string and must not be used after
  // this. Without a cursor reading starts after sequence 0, that is, from the beginning.
  return TerminalOpen{std::move(*sub->run), *instance_id, *run_id, sub->after_seq.value_or(0)};
}

std::string encode_terminal_event(const TerminalEvent& event) {
  pb::TerminalEvent out;
  if (const auto* e = std::get_if<TerminalOpened>(&event)) {
    fill(out.mutable_opened(), e->run);
  } else if (const auto* o = std::get_if<TerminalOutput>(&event)) {
    // Touching the member selects the event even when its fields hold defaults, so empty output is
    // still an output event.
    out.mutable_output()->set_seq(o->seq);
    out.mutable_output()->set_data(o->data);
  } else if (const auto* w = std::get_if<TerminalWritten>(&event)) {
    out.set_written(w->id);
  } else if (const auto* c = std::get_if<ControlResult>(&event)) {
    auto* r = out.mutable_control();
    r->set_id(c->id);
    r->set_ok(c->ok);
    r->set_cols(c->cols);
    r->set_rows(c->rows);
    r->set_message(c->message);
  } else if (const auto* g = std::get_if<TerminalGap>(&event)) {
    out.mutable_gap()->set_after_seq(g->after_seq);
  } else if (const auto* d = std::get_if<TerminalEnded>(&event)) {
    auto* ended = out.mutable_ended();
    // Left unset when the code is unknown, so the receiver can tell that from exit code 0.
    if (d->exit_code) ended->set_exit_code(*d->exit_code);
  }
  return out.SerializeAsString();
}

std::optional<TerminalEvent> decode_terminal_event(std::string_view payload) {
  pb::TerminalEvent in;
  // No wire check here: a known field with the wrong wire type is kept by the library as unknown
  // and reads as absent.
  if (!in.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) return std::nullopt;
  switch (in.event_case()) {
    case pb::TerminalEvent::kOpened:
      return TerminalOpened{run_of(in.opened())};
    case pb::TerminalEvent::kOutput:
      return TerminalOutput{in.output().seq(), in.output().data()};
    case pb::TerminalEvent::kWritten:
      return TerminalWritten{in.written()};
    case pb::TerminalEvent::kControl: {
      const auto& c = in.control();
      return ControlResult{c.id(), c.ok(), c.cols(), c.rows(), c.message()};
    }
    case pb::TerminalEvent::kGap:
      return TerminalGap{in.gap().after_seq()};
    case pb::TerminalEvent::kEnded: {
      TerminalEnded ended;
      if (in.ended().has_exit_code()) ended.exit_code = in.ended().exit_code();
      return ended;
    }
    case pb::TerminalEvent::EVENT_NOT_SET:
      break;
  }
  return std::nullopt;
}

std::string encode_terminal_request(const TerminalRequest& request) {
  pb::TerminalRequest out;
  if (const auto* s = std::get_if<TerminalSubscription>(&request)) {
    auto* sub = out.mutable_subscription();
    if (s->run) fill(sub->mutable_run(), *s->run);
    // A cursor of 0 is written as present and comes back from decode_terminal_request as 0, not as
    // none.
    if (s->after_seq) sub->set_after_seq(*s->after_seq);
  } else if (const auto* i = std::get_if<TerminalInput>(&request)) {
    out.mutable_input()->set_id(i->id);
    out.mutable_input()->set_data(i->data);
  } else if (const auto* r = std::get_if<TerminalResize>(&request)) {
    out.mutable_resize()->set_id(r->id);
    out.mutable_resize()->set_cols(r->cols);
    out.mutable_resize()->set_rows(r->rows);
  }
  return out.SerializeAsString();
}

}  // namespace vantreel::terminal
