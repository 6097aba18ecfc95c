#include "core/json_events.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "json_scanner.hpp"

namespace core::json {
namespace {

void flatten_into(const Value& v, std::vector<Event>& out) {
  Event e;
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      e.kind = EventKind::Null;
      out.push_back(std::move(e));
      return;
    case Value::value_t::boolean:
      e.kind = EventKind::Bool;
      e.b = v.get<bool>();
      out.push_back(std::move(e));
      return;
    case Value::value_t::number_unsigned:
      e.kind = EventKind::U64;
      e.u = v.get<std::uint64_t>();
      out.push_back(std::move(e));
      return;
    case Value::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      if (i >= 0) {
        e.kind = EventKind::U64;
        e.u = static_cast<std::uint64_t>(i);
      } else {
        e.kind = EventKind::I64;
        e.i = i;
      }
      out.push_back(std::move(e));
      return;
    }
    case Value::value_t::number_float:
      e.kind = EventKind::F64;
      e.d = v.get<double>();
      out.push_back(std::move(e));
      return;
    case Value::value_t::string:
      e.kind = EventKind::String;
      e.set_text(v.get_ref<const std::string&>());
      out.push_back(std::move(e));
      return;
    case Value::value_t::binary:
      e.kind = EventKind::Null;
      out.push_back(std::move(e));
      return;
    case Value::value_t::object: {
      e.kind = EventKind::BeginObject;
      out.push_back(std::move(e));
      for (auto it = v.begin(); it != v.end(); ++it) {
        Event k;
        k.kind = EventKind::Key;
        k.set_text(it.key());
        out.push_back(std::move(k));
        flatten_into(it.value(), out);
      }
      Event end;
      end.kind = EventKind::EndObject;
      out.push_back(std::move(end));
      return;
    }
    case Value::value_t::array: {
      e.kind = EventKind::BeginArray;
      out.push_back(std::move(e));
      for (const auto& element : v) flatten_into(element, out);
      Event end;
      end.kind = EventKind::EndArray;
      out.push_back(std::move(end));
      return;
    }
  }
}

}  // namespace

EventStream::EventStream() = default;
EventStream::~EventStream() = default;
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&&) noexcept = default;

namespace {
// Events made past the one asked for, so that the scanner runs in batches; a
// value passed over after them costs at most this many events of memory.
constexpr std::size_t kScanAhead = 48;
}  // namespace

bool EventStream::fill(std::size_t index, std::size_t keep_from) {
  if (made() <= index && scanner) {
    // The events behind the reader are dropped when the window is full and
    // at least half of it can go, so that the front moves rarely and the
    // events held stay few and in cache.
    if (events.size() >= window && keep_from > base + events.size() / 2) {
      events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(keep_from - base));
      base = keep_from;
      scanner->release_decoded(*this);
    }
    // A step that makes nothing, or the error event, ends the scan.
    if (!scanner->fill_to(*this, index, kScanAhead)) scanner.reset();
  }
  return index < made();
}

void EventStream::fill_all() {
  while (scanner) {
    if (!scanner->next(*this)) scanner.reset();
  }
}

void EventStream::complete(std::size_t index) {
  if (scanner && at(index).match == 0 && !scanner->complete(*this, index)) scanner.reset();
}

bool EventStream::pass_over(std::size_t index) {
  if (!scanner) return false;
  if (index == made()) {
    if (!scanner->can_pass_over()) return false;
    if (!scanner->pass_over(*this)) scanner.reset();
    return true;
  }
  // A member's value that the scanner has begun but not finished: its events
  // so far are dropped and the rest is passed over.
  if (index <= base || index > made() || at(index - 1).kind != EventKind::Key) return false;
  const Event& e = at(index);
  if ((e.kind != EventKind::BeginObject && e.kind != EventKind::BeginArray) || e.match != 0) return false;
  if (!scanner->is_open(index)) return false;
  if (!scanner->pass_over_open(*this, index)) scanner.reset();
  return true;
}

void EventStream::run_to_fault() {
  if (!scanner) return;
  scanner->run_to_fault(*this);
  scanner.reset();
}

ContainerShape EventStream::shape(std::size_t index) {
  const Event& begin = at(index);
  if (begin.match == 0 && scanner && scanner->is_open(index)) return scanner->probe(index);
  complete(index);
  const Event& closed = at(index);
  if (at(closed.match).kind == EventKind::Error) return ContainerShape{true, 0};
  return ContainerShape{false, closed.size};
}

std::string_view EventStream::keep(std::string_view t) {
  storage.push_back(std::make_unique<char[]>(t.size() + 1));
  std::memcpy(storage.back().get(), t.data(), t.size());
  return {storage.back().get(), t.size()};
}

void link_events(std::vector<Event>& events) {
  std::vector<std::uint32_t> open;
  const auto n = static_cast<std::uint32_t>(events.size());
  for (std::uint32_t i = 0; i < n; ++i) {
    auto& e = events[i];
    switch (e.kind) {
      case EventKind::BeginObject:
      case EventKind::BeginArray:
        open.push_back(i);
        break;
      case EventKind::EndObject:
      case EventKind::EndArray:
        if (!open.empty()) {
          events[open.back()].match = i;
          open.pop_back();
        }
        break;
      case EventKind::Error:
        for (auto o : open) events[o].match = i;
        open.clear();
        break;
      default:
        break;
    }
  }
  // Count the direct members and elements of every closed container.
  for (std::uint32_t i = 0; i < n; ++i) {
    auto& e = events[i];
    if (e.kind != EventKind::BeginObject && e.kind != EventKind::BeginArray) continue;
    if (events[e.match].kind == EventKind::Error) continue;
    std::uint32_t count = 0;
    std::uint32_t j = i + 1;
    while (j < e.match) {
      if (events[j].kind == EventKind::Key) ++j;
      const auto& v = events[j];
      count += v.kind == EventKind::ByteRun ? v.size : 1;
      j = (v.kind == EventKind::BeginObject || v.kind == EventKind::BeginArray) ? v.match + 1 : j + 1;
    }
    e.size = count;
  }
}

namespace {
std::atomic<testing::Tokenizer> substitute{nullptr};
// Events held over long text: some tens of kilobytes, which stay in cache
// and make the front move once per several hundred events.
constexpr std::size_t kWindow = 2048;
std::atomic<std::size_t> window_override{0};
}  // namespace

void testing::use_tokenizer(Tokenizer tokenizer) { substitute.store(tokenizer, std::memory_order_relaxed); }
void testing::use_event_window(std::size_t events) { window_override.store(events, std::memory_order_relaxed); }

EventStream tokenize(std::string_view text, unsigned max_depth) {
  if (const auto other = substitute.load(std::memory_order_relaxed)) return other(text, max_depth);
  EventStream stream;
  stream.source = Source::Text;
  stream.text = text;
  stream.scanner = std::make_unique<Scanner>(text, max_depth);
  const std::size_t window = window_override.load(std::memory_order_relaxed);
  stream.window = window != 0 ? window : kWindow;
  // Room for the events of short text of the usual density, or for a full
  // window and a batch beyond it, so that they are not copied as they grow.
  stream.events.reserve(std::min(16 + text.size() / 8, stream.window + kScanAhead + 16));
  return stream;
}

std::optional<std::string> syntax_fault(std::string_view text, unsigned max_depth) {
  if (const auto other = substitute.load(std::memory_order_relaxed)) {
    EventStream stream = other(text, max_depth);
    stream.fill_all();
    if (!stream.events.empty() && stream.events.back().kind == EventKind::Error) {
      return std::string(stream.events.back().text());
    }
    return std::nullopt;
  }
  Scanner scanner(text, max_depth);
  if (const auto fault = scanner.validate()) return std::string(*fault);
  return std::nullopt;
}

EventStream flatten(const Value& value) {
  EventStream stream;
  stream.source = Source::Value;
  flatten_into(value, stream.events);
  link_events(stream.events);
  return stream;
}

TextPosition text_position(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  // The place of the last byte read; a line feed belongs to the line it ends.
  const std::size_t last = offset == 0 ? 0 : offset - 1;
  TextPosition at;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < last; ++i) {
    if (text[i] == '\n') {
      ++at.line;
      line_start = i + 1;
    }
  }
  at.column = last - line_start + 1;
  return at;
}

std::string position_suffix(std::string_view text, std::size_t offset) {
  const TextPosition at = text_position(text, offset);
  return " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

Value build_value(const EventStream& stream, std::size_t index) {
  const Event& e = stream.at(index);
  switch (e.kind) {
    case EventKind::Null:
      return Value(nullptr);
    case EventKind::Bool:
      return Value(e.b);
    case EventKind::U64:
      return Value(e.u);
    case EventKind::I64:
      return Value(e.i);
    case EventKind::F64:
      return Value(e.d);
    case EventKind::String:
      return Value(e.text());
    case EventKind::BeginObject: {
      Value object = Value::object();
      auto& members = object.get_ref<Value::object_t&>();
      std::size_t j = index + 1;
      while (j < e.match) {
        // The later of two equal names wins; names written by this program
        // come in ascending order, so the end is the place to look.
        std::string key(stream.at(j).text());
        ++j;
        members.insert_or_assign(members.end(), std::move(key), build_value(stream, j));
        const auto& v = stream.at(j);
        j = (v.kind == EventKind::BeginObject || v.kind == EventKind::BeginArray) ? v.match + 1 : j + 1;
      }
      return object;
    }
    case EventKind::BeginArray: {
      Value array = Value::array();
      auto& elements = array.get_ref<Value::array_t&>();
      elements.reserve(e.size);
      std::size_t j = index + 1;
      while (j < e.match) {
        const auto& v = stream.at(j);
        if (v.kind == EventKind::ByteRun) {
          for (std::uint32_t k = 0; k < v.size; ++k) elements.emplace_back(std::uint64_t{stream.bytes[v.u + k]});
        } else {
          elements.push_back(build_value(stream, j));
        }
        j = (v.kind == EventKind::BeginObject || v.kind == EventKind::BeginArray) ? v.match + 1 : j + 1;
      }
      return array;
    }
    default:
      return Value(nullptr);
  }
}

}  // namespace core::json
