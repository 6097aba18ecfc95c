/*
 * Writes JSON either as compact text appended to a string or as a Value tree built in memory.
 * Emitter::value() walks a Value recursively and turns it into calls such as begin_object(), key()
 * and u64(). TextEmitter keeps one flag per open container to place commas, while ValueEmitter
 * keeps a stack of pointers to the open containers. Calls must come in document order, with each
 * begin matched by its end and key() made before each member's value.
 */
#include "core/json_write.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace core::json {

// Copies plain characters in runs and breaks a run only at a quote, a backslash or a control byte.
// Bytes from 0x80 on pass unchanged, so UTF-8 text stays as it was. For a, newline, b: the newline
// flushes "a", the escape is written, and the append after the loop adds "b".
void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the pending run of plain characters
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void append_double(std::string& out, double d) {
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    // Negative zero compares equal to zero, so only signbit() can keep its sign.
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double,
  // which fit easily in the buffer.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars refuses a leading plus, so it is stepped over; a minus is left for it to read.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const int length = static_cast<int>(digits.size());
  // 123.45 arrives as 1.2345e+02: digits 12345, exponent 2, length 5, so k is -2 and kk is 3,
  // which puts the point after the third digit.
  const int k = exponent - (length - 1);  // value = digits * 10^k
  const int kk = length + k;              // position of the decimal point
  if (k >= 0 && kk <= 16) {
    // A whole number: 1e15 has kk 16 and is written out with ".0", while 1e16 has kk 17 and
    // becomes "1e16".
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00001 has kk -4 and gets four zeros after the point; 0.000001 has kk -5 and becomes
    // "1e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out.append(digits, 1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

void Emitter::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    // Neither discarded nor binary values have a JSON form, so both are written as null.
    case Value::value_t::discarded:
    case Value::value_t::binary:
      null();
      return;
    case Value::value_t::boolean:
      boolean(v.get<bool>());
      return;
    case Value::value_t::number_unsigned:
      u64(v.get<std::uint64_t>());
      return;
    case Value::value_t::number_integer:
      i64(v.get<std::int64_t>());
      return;
    case Value::value_t::number_float:
      f64(v.get<double>());
      return;
    case Value::value_t::string:
      string(v.get_ref<const std::string&>());
      return;
    case Value::value_t::object:
      begin_object();
      for (const auto& [k, member] : v.items()) {
        key(k);
        value(member);
      }
      end_object();
      return;
    case Value::value_t::array:
      begin_array();
      for (const auto& element : v) value(element);
      end_array();
      return;
  }
}

void Emitter::bytes(const std::uint8_t* data, std::size_t size) {
  begin_array();
  for (std::size_t i = 0; i < size; ++i) u64(data[i]);
  end_array();
}

void TextEmitter::bytes(const std::uint8_t* data, std::size_t size) {
  separate();
  // At most four characters a byte ("255,"), written in one pass.
  const std::size_t start = out_.size();
  // Room for two brackets and four characters a byte; the last resize cuts off what was not used.
  // Bytes 7 and 255 reserve 10 characters and keep the 7 of "[7,255]".
  out_.resize(start + 2 + size * 4);
  // Taken after the resize, which may move the string's storage.
  char* p = out_.data() + start;
  *p++ = '[';
  for (std::size_t i = 0; i < size; ++i) {
    if (i > 0) *p++ = ',';
    const unsigned b = data[i];
    if (b >= 100) {
      *p++ = static_cast<char>('0' + b / 100);
      *p++ = static_cast<char>('0' + b / 10 % 10);
    } else if (b >= 10) {
      *p++ = static_cast<char>('0' + b / 10);
    }
    *p++ = static_cast<char>('0' + b % 10);
  }
  *p++ = ']';
  out_.resize(static_cast<std::size_t>(p - out_.data()));
}

// Runs before every value. A value after a key needs no comma, since key() has placed it;
// otherwise the flag on top of open_ tells whether the container already has an item. At the root
// there is no flag and nothing is written.
void TextEmitter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!open_.empty()) {
    if (open_.back()) out_ += ',';
    open_.back() = true;
  }
}

void TextEmitter::null() {
  separate();
  out_ += "null";
}
void TextEmitter::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
}
void TextEmitter::u64(std::uint64_t v) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out_.append(buf, end);
}
void TextEmitter::i64(std::int64_t v) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out_.append(buf, end);
}
void TextEmitter::f64(double v) {
  separate();
  append_double(out_, v);
}
void TextEmitter::string(std::string_view v) {
  separate();
  append_escaped(out_, v);
}
void TextEmitter::begin_object() {
  separate();
  out_ += '{';
  open_.push_back(false);
}
void TextEmitter::key(std::string_view k) {
  if (!open_.empty()) {
    if (open_.back()) out_ += ',';
    open_.back() = true;
  }
  append_escaped(out_, k);
  out_ += ':';
  after_key_ = true;
}
void TextEmitter::end_object() {
  out_ += '}';
  // The parent's flag was already set when this container began, so the next sibling gets its
  // comma.
  open_.pop_back();
}
void TextEmitter::begin_array() {
  separate();
  out_ += '[';
  open_.push_back(false);
}
void TextEmitter::end_array() {
  out_ += ']';
  open_.pop_back();
}

// With nothing open the value becomes the root, replacing an earlier one. In an object, a repeated
// key overwrites the earlier member.
void ValueEmitter::put(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return;
  }
  Value& top = *stack_.back();
  if (top.is_array()) {
    top.push_back(std::move(v));
  } else {
    top[pending_key_] = std::move(v);
  }
}

void ValueEmitter::null() { put(Value(nullptr)); }
void ValueEmitter::boolean(bool v) { put(Value(v)); }
void ValueEmitter::u64(std::uint64_t v) { put(Value(v)); }
void ValueEmitter::i64(std::int64_t v) {
  if (v >= 0) {
    // Non-negative numbers are stored as unsigned, so 5 has the same type whether it came through
    // i64() or u64().
    put(Value(static_cast<std::uint64_t>(v)));
  } else {
    put(Value(v));
  }
}
void ValueEmitter::f64(double v) { put(Value(v)); }
void ValueEmitter::string(std::string_view v) { put(Value(std::string(v))); }
void ValueEmitter::value(const Value& v) { put(v); }

void ValueEmitter::begin_object() {
  if (stack_.empty()) {
    root_ = Value::object();
    stack_.push_back(&root_);
    return;
  }
  Value& top = *stack_.back();
  if (top.is_array()) {
    top.push_back(Value::object());
    // The pointer stays good while the child is open, because new items go only to the container
    // on top of the stack; the parent grows again only after the child is popped.
    stack_.push_back(&top.back());
  } else {
    Value& slot = top[pending_key_];
    slot = Value::object();
    stack_.push_back(&slot);
  }
}
// A nested object may overwrite the pending key without harm, as the parent's slot was already
// taken when the nested object began.
void ValueEmitter::key(std::string_view k) { pending_key_.assign(k); }
void ValueEmitter::end_object() { stack_.pop_back(); }
void ValueEmitter::begin_array() {
  if (stack_.empty()) {
    root_ = Value::array();
    stack_.push_back(&root_);
    return;
  }
  Value& top = *stack_.back();
  if (top.is_array()) {
    top.push_back(Value::array());
    stack_.push_back(&top.back());
  } else {
    Value& slot = top[pending_key_];
    slot = Value::array();
    stack_.push_back(&slot);
  }
}
void ValueEmitter::end_array() { stack_.pop_back(); }

std::string dump_compact(const Value& v) {
  std::string out;
  out.reserve(128);
  TextEmitter w(out);
  w.value(v);
  return out;
}

}  // namespace core::json
