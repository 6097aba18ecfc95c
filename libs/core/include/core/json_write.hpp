// Writing records as compact JSON text or as JSON values.
//
// The compact text has fixed bytes (it feeds digests): no whitespace, members
// in the order the record declares them, strings escaping only `"`, `\` and
// the characters below U+0020 (\b \t \n \f \r, else \u00xx in lower case),
// everything else, U+007F, "/" and non-ASCII included, written raw. A JSON
// value carried in a record is written with its members in ascending byte
// order of their keys, at every level.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_events.hpp"

namespace core::json {

class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void null() = 0;
  virtual void boolean(bool v) = 0;
  virtual void u64(std::uint64_t v) = 0;
  virtual void i64(std::int64_t v) = 0;
  virtual void f64(double v) = 0;
  virtual void string(std::string_view v) = 0;
  virtual void begin_object() = 0;
  virtual void key(std::string_view k) = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  // A whole JSON value, objects in key order.
  virtual void value(const Value& v);
  // A byte string: an array of integers from 0 to 255.
  virtual void bytes(const std::uint8_t* data, std::size_t size);
};

// Compact JSON text into a growing buffer.
class TextEmitter final : public Emitter {
 public:
  explicit TextEmitter(std::string& out) : out_(out) {}
  void null() override;
  void boolean(bool v) override;
  void u64(std::uint64_t v) override;
  void i64(std::int64_t v) override;
  void f64(double v) override;
  void string(std::string_view v) override;
  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void bytes(const std::uint8_t* data, std::size_t size) override;

 private:
  void separate();
  std::string& out_;
  // One entry per open container: whether it already has a member.
  std::vector<bool> open_;
  bool after_key_ = false;
};

// Builds a Value.
class ValueEmitter final : public Emitter {
 public:
  void null() override;
  void boolean(bool v) override;
  void u64(std::uint64_t v) override;
  void i64(std::int64_t v) override;
  void f64(double v) override;
  void string(std::string_view v) override;
  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void value(const Value& v) override;

  Value take() { return std::move(root_); }

 private:
  void put(Value v);
  Value root_;
  std::vector<Value*> stack_;
  std::string pending_key_;
};

// Appends `s` as a JSON string with the escapes above.
void append_escaped(std::string& out, std::string_view s);
// A double as JSON text: shortest round-trip digits ("1.5", "100.0", "1e300",
// "1e-7"); NaN and infinities, which JSON cannot hold, as null.
void append_double(std::string& out, double d);

// Compact text of a Value, objects in key order.
std::string dump_compact(const Value& v);

template <class T, class Enable>
struct Codec;

template <class T, class C = Codec<T, void>>
std::string write_text(const T& v) {
  std::string out;
  out.reserve(128);
  TextEmitter w(out);
  C::write(w, v);
  return out;
}

template <class T, class C = Codec<T, void>>
Value write_value(const T& v) {
  ValueEmitter w;
  C::write(w, v);
  return w.take();
}

}  // namespace core::json
