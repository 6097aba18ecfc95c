// Reading records through the declarative layer: the fault templates, the
// three sources, array forms, enumerations and tagged unions.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json_codecs.hpp"
#include "sample_records.hpp"

namespace window_sample {
// A message whose members are set aside until its tag comes.
struct Note {
  std::string text;
  std::string more;
};
struct Other {};
using Message = std::variant<Note, Other>;
}  // namespace window_sample

template <>
struct core::json::Record<window_sample::Note> {
  static constexpr std::string_view expecting = "struct variant Message::Note";
  static constexpr core::json::Unknown unknown = core::json::Unknown::Skip;
  static constexpr auto fields = std::make_tuple(core::json::field<&window_sample::Note::text>("text"),
                                                 core::json::field<&window_sample::Note::more>("more"));
};
template <>
struct core::json::Record<window_sample::Other> {
  static constexpr std::string_view expecting = "unit variant Message::Other";
  static constexpr core::json::Unknown unknown = core::json::Unknown::Skip;
  static constexpr auto fields = std::tuple<>{};
};
template <>
struct core::json::Tagged<window_sample::Message> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 2> names{"note", "other"};
};

namespace {

using namespace core::json;
using namespace sample;

}  // namespace

namespace {

struct FaultCase {
  const char* name;
  const char* text;
  const char* fault;  // empty: reads
};

template <class T>
std::string fault_of_text(const char* text) {
  auto r = read_text<T>(text);
  return r ? std::string() : r.error();
}

template <class T>
std::string fault_of_value(const char* text) {
  auto v = parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  auto r = read_value<T>(*v);
  return r ? std::string() : r.error();
}

TEST(JsonRead, MountFromText) {
  const FaultCase cases[] = {
      {"object", R"({"source":"/a","target":"/b"})", ""},
      {"array of two", R"(["/a","/b"])", ""},
      {"array of one", R"(["/a"])", "invalid length 1, expected struct Mount with 3 elements at line 1 column 6"},
      {"array too long", R"(["/a","/b",true,1])", "trailing characters at line 1 column 17"},
      {"wrong case key", R"({"source":"/a","target":"/b","readonly":true})",
       "unknown field `readonly`, expected one of `source`, `target`, `readOnly` at line 1 column 39"},
      {"no paths", R"({})", "missing field `source` at line 1 column 2"},
      {"only source", R"({"source":"/a"})", "missing field `target` at line 1 column 15"},
      {"duplicate", R"({"source":"/a","source":"/b"})", "duplicate field `source` at line 1 column 23"},
      {"wrong type", R"({"source":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {"not a record", R"("x")", "invalid type: string \"x\", expected struct Mount at line 1 column 3"},
      {"null bool", R"({"source":"/a","target":"/b","readOnly":null})",
       "invalid type: null, expected a boolean at line 1 column 44"},
      {"semantic fault before syntax fault", R"({"source":5,)",
       "invalid type: integer `5`, expected a string at line 1 column 11"},
      {"syntax fault", R"({"source":"/a",)", "EOF while parsing an object at line 1 column 15"},
      {"trailing", R"({"source":"/a","target":"/b"} x)", "trailing characters at line 1 column 31"},
      {"trailing whitespace", "{\"source\":\"/a\",\"target\":\"/b\"} \n", ""},
      {"empty", "", "EOF while parsing a value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fault_of_text<Mount>(c.text), c.fault) << c.name;
  }
}

TEST(JsonRead, MountFromValue) {
  const FaultCase cases[] = {
      {"object", R"({"target":"/b","source":"/a"})", ""},
      {"array too long", R"(["/a","/b",true,1])", "invalid length 4, expected fewer elements in array"},
      {"array of one", R"(["/a"])", "invalid length 1, expected struct Mount with 3 elements"},
      // In a value the members come in key order: `aaa` sorts before `source`.
      {"unknown key first", R"({"source":5,"aaa":1})",
       "unknown field `aaa`, expected one of `source`, `target`, `readOnly`"},
      {"bad type first", R"({"source":5,"zzz":1})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fault_of_value<Mount>(c.text), c.fault) << c.name;
  }
}

TEST(JsonRead, NumbersKeepTheirKind) {
  const FaultCase cases[] = {
      {"u16 in range", R"({"hostPort":8080,"hostIp":null})", ""},
      {"u16 too large", R"({"hostPort":65536,"hostIp":null})",
       "invalid value: integer `65536`, expected u16 at line 1 column 17"},
      {"negative", R"({"hostPort":-1,"hostIp":null})", "invalid value: integer `-1`, expected u16 at line 1 column 14"},
      {"negative zero is a float", R"({"hostPort":-0,"hostIp":null})",
       "invalid type: floating point `-0.0`, expected u16 at line 1 column 14"},
      {"fraction is not an integer", R"({"hostPort":1.0,"hostIp":null})",
       "invalid type: floating point `1.0`, expected u16 at line 1 column 15"},
      {"exponent is not an integer", R"({"hostPort":1e3,"hostIp":null})",
       "invalid type: floating point `1000.0`, expected u16 at line 1 column 15"},
      {"beyond u64 is a float", R"({"hostPort":18446744073709551616,"hostIp":null})",
       "invalid type: floating point `18446744073709552000.0`, expected u16 at line 1 column 32"},
      {"array needs the optional element", R"([80])", "invalid length 1, expected struct Port with 3 elements at line 1 column 4"},
      {"array with null host", R"([80,null])", ""},
      {"enum object form", R"({"hostPort":1,"hostIp":null,"protocol":{"udp":null}})", ""},
      {"enum object with value", R"({"hostPort":1,"hostIp":null,"protocol":{"udp":1}})",
       "invalid type: integer `1`, expected unit variant at line 1 column 47"},
      {"enum empty object", R"({"hostPort":1,"hostIp":null,"protocol":{}})",
       "invalid value: map, expected map with a single key at line 1 column 40"},
      {"enum unknown", R"({"hostPort":1,"hostIp":null,"protocol":"TCP"})",
       "unknown variant `TCP`, expected `tcp` or `udp` at line 1 column 44"},
      {"enum null", R"({"hostPort":1,"hostIp":null,"protocol":null})",
       "invalid type: null, expected string or map at line 1 column 43"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fault_of_text<Port>(c.text), c.fault) << c.name;
  }
}

TEST(JsonRead, LenientRecordSkipsUnknownKeysButNotDuplicates) {
  EXPECT_EQ(fault_of_text<Lenient>(R"({"x":[1,{"y":2}],"x":3,"revision":5})"), "");
  EXPECT_EQ(fault_of_text<Lenient>(R"({"revision":1,"revision":2})"),
            "duplicate field `revision` at line 1 column 24");
  EXPECT_EQ(fault_of_text<Lenient>(R"({"revision":1,"when":9223372036854775808})"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 40");
  auto r = read_text<Lenient>(R"({"revision":18446744073709551615,"when":-5})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->revision, 18446744073709551615ull);
  EXPECT_EQ(r->when, -5);
}

// A value under a key the record does not read is checked in full but makes
// no events, whatever its shape; a fault inside it still ends the reading.
TEST(JsonRead, SkippedValuesMakeNoEvents) {
  std::string junk = "[";
  for (int i = 0; i < 10'000; ++i) junk += i ? ",[[]],{\"k\":\"v\\n\"}" : "[[]]";
  junk += "]";
  const std::string text = R"({"x":)" + junk + R"(,"revision":7})";
  EventStream stream = tokenize(text);
  Reader r(stream);
  Lenient out;
  ASSERT_TRUE(Codec<Lenient>::read(r, out) && expect_end(r)) << r.take_error();
  EXPECT_EQ(out.revision, 7u);
  EXPECT_LE(stream.events.size(), 6u);  // object, two keys, skipped, number, end

  const FaultCase cases[] = {
      {"bad escape", R"({"x":["a\q"],"revision":1})", "invalid escape at line 1 column 10"},
      {"out of range", R"({"x":{"y":[1e999]},"revision":1})", "number out of range at line 1 column 16"},
      {"lone surrogate", R"({"x":"\udc00","revision":1})", "lone leading surrogate in hex escape at line 1 column 12"},
      {"bad UTF-8", "{\"x\":\"\xC0\",\"revision\":1}", "invalid unicode code point at line 1 column 7"},
      {"cut short", R"({"revision":1,"x":[{"y":tru)", "expected value at line 1 column 27"},
      {"missing colon", R"({"x" [],"revision":1})", "expected `:` at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault_of_text<Lenient>(c.text), c.fault) << c.name;
}

// The text tokenized with a window of `window` events (0: the usual one).
EventStream tokenize_in_window(std::string_view text, std::size_t window) {
  core::json::testing::use_event_window(window);
  EventStream stream = tokenize(text);
  core::json::testing::use_event_window(0);
  return stream;
}

// Over long text only a window of events is held: the events behind the
// reader go as it moves on, so a long list costs a bounded number of events,
// whatever the window's size.
TEST(JsonRead, LongTextHoldsABoundedWindowOfEvents) {
  std::string text = "[";
  for (int i = 0; i < 20'000; ++i) {
    text += (i ? "," : "") + std::string(R"({"source":"/s)") + std::to_string(i) + R"(","target":"/t","readOnly":true})";
  }
  text += "]";
  for (std::size_t window : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    EventStream stream = tokenize_in_window(text, window);
    Reader r(stream);
    std::vector<Mount> out;
    ASSERT_TRUE(Codec<std::vector<Mount>>::read(r, out) && expect_end(r)) << r.take_error();
    ASSERT_EQ(out.size(), 20'000u);
    EXPECT_EQ(out[12'345].source, "/s12345");
    EXPECT_EQ(stream.made(), 1 + 20'000 * 8 + 1u) << window;
    EXPECT_GT(stream.base, 0u) << window;
    EXPECT_LE(stream.events.capacity(), 4096u) << window;
  }
}

// Strings with escapes are decoded into storage of the stream, which goes
// with the events dropped behind the reader: long text of such strings holds
// about what the window holds, whether the strings are shorter than a chunk
// of the storage or longer.
TEST(JsonRead, DecodedStringsGoWithTheEventsDropped) {
  for (const std::size_t length : {std::size_t{40} << 10, std::size_t{100} << 10}) {
    const std::string filler(length, 'x');
    std::string text = "[";
    for (int i = 0; i < 60; ++i) {
      text += (i ? "," : "") + std::string(R"({"source":"/s\n)") + std::to_string(i) + filler +
              R"(","target":"/t\"q"})";
    }
    text += "]";
    for (std::size_t window : {std::size_t{1}, std::size_t{7}}) {
      EventStream stream = tokenize_in_window(text, window);
      Reader r(stream);
      std::vector<Mount> out;
      ASSERT_TRUE(Codec<std::vector<Mount>>::read(r, out) && expect_end(r)) << r.take_error();
      ASSERT_EQ(out.size(), 60u);
      EXPECT_EQ(out[37].source, "/s\n37" + filler);
      EXPECT_EQ(out[37].target, "/t\"q");
      // Sixty long strings were decoded, each into a chunk of its own; a
      // window and a batch of events hold some nine of them.
      EXPECT_LE(stream.storage.size(), 16u) << length << " " << window;
    }
  }
}

// Reads each object twice, as a Lenient and as a Hello, the second time from
// where the first began.
struct Twice {
  Lenient lenient;
  Hello hello;
};
struct TwiceCodec {
  static constexpr std::string_view expecting = "a map";
  static bool read(Reader& r, Twice& out) {
    const std::size_t start = r.index();
    Reader::Keep keep(r);
    if (!Codec<Lenient>::read(r, out.lenient)) return false;
    const std::size_t end = r.index();
    r.seek(start);
    if (!Codec<Hello>::read(r, out.hello)) return false;
    r.seek(end);
    return true;
  }
};

// A Keep holds every event from where it began, however small the window,
// so that a codec can go back over members it skipped; a fault found on the
// second pass keeps its place in the text.
TEST(JsonRead, KeepHoldsEventsForASecondReading) {
  std::string pad = "[";
  for (int i = 0; i < 30; ++i) pad += i ? ",{\"k\":[1,2,300]}" : "{\"k\":[1,2,300]}";
  pad += "]";
  std::string text = "[";
  for (int i = 0; i < 200; ++i) {
    text += (i ? "," : "") + std::string(R"({"revision":)") + std::to_string(i) + R"(,"pad":)" + pad +
            R"(,"ipcMajor":)" + std::to_string(i + 1) + R"(,"when":-1,"taskProtocol":2})";
  }
  text += "]";
  for (std::size_t window : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
    core::json::testing::use_event_window(window);
    auto got = read_text<std::vector<Twice>, SequenceCodec<Twice, TwiceCodec>>(text);
    core::json::testing::use_event_window(0);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 200u);
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ((*got)[i].lenient.revision, static_cast<std::uint64_t>(i)) << window;
      ASSERT_EQ((*got)[i].lenient.when, -1) << window;
      ASSERT_EQ((*got)[i].hello.ipc_major, static_cast<std::uint32_t>(i + 1)) << window;
      ASSERT_EQ((*got)[i].hello.task, 2u) << window;
    }
  }
  const std::string bad = R"([{"revision":1,"ipcMajor":1},{"revision":2,"pad":)" + pad + R"(,"ipcMajor":"x"}])";
  core::json::testing::use_event_window(1);
  auto got = read_text<std::vector<Twice>, SequenceCodec<Twice, TwiceCodec>>(bad);
  core::json::testing::use_event_window(0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "invalid type: string \"x\", expected u32 at line 1 column " + std::to_string(bad.size() - 2));
}

// Strings are scanned a block of bytes at a time: a byte that needs
// attention is found wherever it stands in a block or in the tail after the
// last whole block.
TEST(JsonRead, StringBytesNeedingAttentionAtEveryPlace) {
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      const std::string before(at, 'a');
      const std::string after(length - at, 'b');
      auto text = [&](std::string_view middle) { return "\"" + before + std::string(middle) + after + "\""; };
      const std::string column = std::to_string(at + 2);
      const auto escaped = parse_value(text("\\n"));
      ASSERT_TRUE(escaped) << length << " " << at;
      EXPECT_EQ(escaped->get<std::string>(), before + "\n" + after);
      const auto accented = parse_value(text("\xC3\xA9"));
      ASSERT_TRUE(accented) << length << " " << at;
      EXPECT_EQ(accented->get<std::string>(), before + "\xC3\xA9" + after);
      EXPECT_EQ(parse_value(text("\x01")).error(),
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column);
      EXPECT_EQ(parse_value(text("\x80")).error(), "invalid unicode code point at line 1 column " + column);
      if (at < length) {
        // The string ends early: what follows it is the fault.
        EXPECT_EQ(parse_value(text("\"")).error(), "trailing characters at line 1 column " + std::to_string(at + 3))
            << length << " " << at;
      }
    }
  }
}

// Key matching compares words, overlapping at the tail: every length up to
// a few words, with one byte changed at each place, first and last included.
TEST(JsonRead, KeyBytesCompareAtEveryLengthAndPlace) {
  const std::string base = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (std::size_t n = 0; n <= 33; ++n) {
    const std::string a = base.substr(0, n);
    EXPECT_TRUE(detail::same_bytes(a.data(), base.data(), n)) << n;
    for (std::size_t at = 0; at < n; ++at) {
      std::string b = a;
      b[at] = '#';
      EXPECT_FALSE(detail::same_bytes(a.data(), b.data(), n)) << n << " at " << at;
    }
  }
}

// The scanner runs ahead of the reader; a value it has begun when a record
// drops it is passed over from there. Wherever the fault of such a value
// stands, before, across or after the events made ahead, the record reports
// the text's own syntax fault.
TEST(JsonRead, FaultsInsideValuesPassedOverLate) {
  const std::string faults[] = {R"("a\q")", "1e999", R"("\udc00")", "\"\xC0\"", "tru", "[1 2]", "{\"k\" 1}", "\"\x01\""};
  for (const std::string& fault : faults) {
    for (int before : {0, 3, 10, 20, 40, 200}) {
      std::string junk = "[";
      for (int i = 0; i < before; ++i) junk += "[1,{\"k\":2}],";
      junk += fault + "]";
      const std::string text = R"({"revision":1,"x":)" + junk + R"(,"when":2})";
      // Read whole as a value, every event made.
      const auto whole = parse_value(text);
      ASSERT_FALSE(whole) << text;
      EXPECT_EQ(fault_of_text<Lenient>(text.c_str()), whole.error()) << fault << " after " << before;
    }
  }
}

// The words for a syntax fault come from what the scanner found, never from
// the text of the string it was reading.
TEST(JsonRead, FaultWordsIgnoreTheStringText) {
  EXPECT_EQ(fault_of_text<Lenient>(R"({"x":"number overflow\q"})"), "invalid escape at line 1 column 23");
  EXPECT_EQ(fault_of_text<Lenient>(R"({"x":"while parsing array\u12"})"), "invalid escape at line 1 column 30");
}

TEST(JsonRead, NestingLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_value(nested(127)));
  auto deep = parse_value(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
  // Also inside a member that the record skips.
  const std::string skipped = "{\"revision\":1,\"x\":" + nested(127) + "}";
  EXPECT_EQ(fault_of_text<Lenient>(skipped.c_str()), "recursion limit exceeded at line 1 column 145");
}

TEST(JsonRead, SyntaxFaults) {
  const FaultCase cases[] = {
      {"unterminated", R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {"bad start", R"(x)", "expected value at line 1 column 1"},
      {"unterminated string", R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"control character", "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"missing colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"missing comma", R"([1 2])", "expected `,` or `]` at line 1 column 4"},
      {"out of range", R"(1e400)", "number out of range at line 1 column 5"},
      {"second line", "{\n\"a\":1,\n}", "trailing comma at line 3 column 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_value(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.fault) << c.name;
  }
}

// A fault names the line and column (both from 1) of the last byte of the
// offending token, whatever follows it: the lexer reads one byte past a
// number to find its end, and that byte must not move the place.
TEST(JsonRead, PositionIsTheEndOfTheToken) {
  struct Case {
    const char* value;
    const char* fault;  // without the position
    int column;         // on line 2
  };
  const Case values[] = {
      {"-5", "invalid value: integer `-5`, expected u64", 13},
      {"true", "invalid type: boolean `true`, expected u64", 15},
      {"\"x\"", "invalid type: string \"x\", expected u64", 14},
  };
  const std::pair<const char*, const char*> followers[] = {{"space", " }"}, {"brace", "}"}, {"line feed", "\n}"}};
  for (const auto& v : values) {
    for (const auto& [name, after] : followers) {
      const std::string text = std::string("{\n\"revision\":") + v.value + after;
      EXPECT_EQ(fault_of_text<Lenient>(text.c_str()),
                std::string(v.fault) + " at line 2 column " + std::to_string(v.column))
          << v.value << " followed by " << name;
    }
  }
  // A number that ends the text, and text with nothing in it.
  EXPECT_EQ(fault_of_text<std::string>("\n 42"), "invalid type: integer `42`, expected a string at line 2 column 3");
  EXPECT_EQ(fault_of_text<std::string>("42\n"), "invalid type: integer `42`, expected a string at line 1 column 2");
  EXPECT_EQ(fault_of_text<std::string>(""), "EOF while parsing a value at line 1 column 1");
  // Broken off after a line feed: the place of the last byte read.
  EXPECT_EQ(fault_of_text<Lenient>("{\n"), "EOF while parsing an object at line 1 column 2");
}

// Every byte of the text counts: a NUL byte is no end of the text.
TEST(JsonRead, NulBytesAreText) {
  using namespace std::string_literals;
  const std::pair<std::string, const char*> cases[] = {
      {"{\"revision\":1}\0{\"revision\":2}"s, "trailing characters at line 1 column 15"},
      {"{\"revision\":1} \0"s, "trailing characters at line 1 column 16"},
      {"\0{\"revision\":1}"s, "expected value at line 1 column 1"},
      {"{\"revision\":1\0}"s, "expected value at line 1 column 14"},
      {"{\"revision\":\0 1}"s, "expected value at line 1 column 13"},
      {"{\"revision\":1,\"when\":\"a\0\"}"s,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 24"},
      {"{\"revision\":tr\0ue}"s, "expected value at line 1 column 15"},
  };
  for (const auto& [text, fault] : cases) {
    auto r = read_text<Lenient>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), fault) << text;
    auto v = parse_value(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error(), fault) << text;
  }
}

TEST(JsonRead, ValueObjectsAreSortedAndLastWins) {
  auto v = parse_value(R"({"b":1,"a":2,"a":3,"n":-4,"f":1.5,"big":18446744073709551615})");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump_compact(*v), R"({"a":3,"b":1,"big":18446744073709551615,"f":1.5,"n":-4})");
  EXPECT_TRUE((*v)["big"].is_number_unsigned());
  EXPECT_TRUE((*v)["n"].is_number_integer());
}

// Maps read each value in place: a repeated name must start again from a
// fresh value (nothing of the earlier one may leak into it), whatever the
// order of the names and however a UUID key is spelt.
TEST(JsonRead, RepeatedMapNamesStartFromAFreshValue) {
  struct Case {
    const char* name;
    const char* text;
    const char* fault;  // empty: reads
    std::vector<std::string> expected;  // name, source, readOnly per entry
  };
  const Case by_name[] = {
      {"repeat drops the earlier defaulted member",
       R"({"m":{"source":"/a","target":"/b","readOnly":true},"m":{"source":"/c","target":"/d"}})", "",
       {"m /c false"}},
      {"names out of order", R"({"z":{"source":"/z","target":"/t"},"a":{"source":"/a","target":"/t","readOnly":true}})",
       "", {"a /a true", "z /z false"}},
      {"repeat after another name",
       R"({"b":{"source":"/b","target":"/t","readOnly":true},"a":{"source":"/a","target":"/t"},"b":{"source":"/c","target":"/t"}})",
       "", {"a /a false", "b /c false"}},
      {"fault in the repeated value", R"({"m":{"source":"/a","target":"/b"},"m":{"source":"/c"}})",
       "missing field `target` at line 1 column 54", {}},
  };
  for (const auto& c : by_name) {
    auto r = read_text<std::map<std::string, Mount>>(c.text);
    if (*c.fault != '\0') {
      EXPECT_EQ(r ? std::string() : r.error(), c.fault) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    std::vector<std::string> got;
    for (const auto& [k, m] : *r) got.push_back(k + " " + m.source + (m.read_only ? " true" : " false"));
    EXPECT_EQ(got, c.expected) << c.name;
  }

  const Case by_uuid[] = {
      {"same UUID in two spellings",
       R"({"67e55044-10b1-426f-9247-bb680e5fe0c8":{"source":"/a","target":"/b","readOnly":true},)"
       R"("67E55044-10B1-426F-9247-BB680E5FE0C8":{"source":"/c","target":"/d"}})",
       "", {"67e55044-10b1-426f-9247-bb680e5fe0c8 /c false"}},
      {"descending UUIDs",
       R"({"ffffffff-0000-4000-8000-000000000000":{"source":"/f","target":"/t"},)"
       R"("00000000-0000-4000-8000-000000000000":{"source":"/0","target":"/t","readOnly":true}})",
       "", {"00000000-0000-4000-8000-000000000000 /0 true", "ffffffff-0000-4000-8000-000000000000 /f false"}},
      {"key that is not a UUID", R"({"67e55044-10b1-426f-9247-bb680e5fe0cg":{"source":"/a","target":"/b"}})",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `g` at line 1 column 39",
       {}},
  };
  for (const auto& c : by_uuid) {
    auto r = read_text<std::map<core::Uuid, Mount>, UuidMapCodec<Mount>>(c.text);
    if (*c.fault != '\0') {
      EXPECT_EQ(r ? std::string() : r.error(), c.fault) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    std::vector<std::string> got;
    for (const auto& [k, m] : *r) got.push_back(k.str() + " " + m.source + (m.read_only ? " true" : " false"));
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Record members in any order, named in a search that starts after the last
// member found.
TEST(JsonRead, RecordMembersInAnyOrder) {
  const FaultCase cases[] = {
      {"reversed", R"({"readOnly":true,"target":"/b","source":"/a"})", ""},
      {"rotated", R"({"target":"/b","readOnly":false,"source":"/a"})", ""},
      {"repeat of the first after the last", R"({"source":"/a","target":"/b","readOnly":true,"source":"/c"})",
       "duplicate field `source` at line 1 column 53"},
      {"repeat of the last before the first", R"({"readOnly":true,"target":"/b","readOnly":true})",
       "duplicate field `readOnly` at line 1 column 41"},
      {"unknown between known", R"({"target":"/b","targets":"/c","source":"/a"})",
       "unknown field `targets`, expected one of `source`, `target`, `readOnly` at line 1 column 24"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault_of_text<Mount>(c.text), c.fault) << c.name;
}

TEST(JsonRead, InternallyTagged) {
  const FaultCase cases[] = {
      {"tag last", R"({"streamId":7,"type":"streamPoll"})", ""},
      {"extra members dropped", R"({"type":"shutdown","x":1,"x":2})", ""},
      {"hello defaults", R"({"type":"hello","ipcMajor":1})", ""},
      {"missing tag", R"({"streamId":7})", "missing field `type` at line 1 column 14"},
      {"duplicate tag", R"({"type":"shutdown","type":"shutdown"})", "duplicate field `type` at line 1 column 25"},
      {"unknown tag", R"({"type":"Hello"})",
       "unknown variant `Hello`, expected one of `hello`, `streamPoll`, `shutdown` at line 1 column 15"},
      {"tag not a string", R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      // Faults of the set-aside members carry no position.
      {"missing field", R"({"type":"hello"})", "missing field `ipcMajor`"},
      {"duplicate field", R"({"type":"streamPoll","streamId":1,"streamId":2})", "duplicate field `streamId`"},
      {"bad value", R"({"type":"streamPoll","streamId":-1})", "invalid value: integer `-1`, expected u64"},
      {"null in required field", R"({"type":"hello","ipcMajor":1,"taskProtocol":null})",
       "invalid type: null, expected u32"},
      {"array form", R"(["streamPoll",7])", ""},
      {"array shutdown", R"(["shutdown"])", ""},
      {"array empty", R"([])", "missing field `type` at line 1 column 2"},
      {"array too long", R"(["streamPoll",7,8])", "invalid length 2, expected 1 element in sequence"},
      {"array too short", R"(["streamPoll"])", "invalid length 0, expected struct variant Frame::Poll with 1 element"},
      {"not an object", R"(5)", "invalid type: integer `5`, expected internally tagged enum at line 1 column 1"},
      {"syntax fault after the tag", R"({"type":"streamPoll","streamId":1,)", "EOF while parsing an object at line 1 column 34"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fault_of_text<Frame>(c.text), c.fault) << c.name;
  }
  auto poll = read_text<Frame>(R"({"streamId":7,"type":"streamPoll"})");
  ASSERT_TRUE(poll);
  EXPECT_EQ(std::get<Poll>(*poll).stream_id, 7u);
  EXPECT_EQ(write_text(*poll), R"({"type":"streamPoll","streamId":7})");
}

// Members set aside before the tag keep their decoded strings, though the
// window drops their events and the storage is filled again behind them.
TEST(JsonRead, SetAsideMembersKeepTheirDecodedStrings) {
  std::string pad = "[";
  for (int i = 0; i < 500; ++i) pad += (i ? ",1000" : "1000");
  pad += "]";
  const std::string text = R"({"text":"a\nb","pad":)" + pad + R"(,"more":"c\nd","kind":"note"})";
  for (std::size_t window : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    EventStream stream = tokenize_in_window(text, window);
    Reader r(stream);
    window_sample::Message out;
    ASSERT_TRUE(Codec<window_sample::Message>::read(r, out) && expect_end(r)) << r.take_error();
    const auto& note = std::get<window_sample::Note>(out);
    EXPECT_EQ(note.text, "a\nb") << window;
    EXPECT_EQ(note.more, "c\nd") << window;
  }
}

TEST(JsonRead, ExternallyTagged) {
  const FaultCase cases[] = {
      {"ok", R"({"Ok":{"id":"x"}})", ""},
      {"err", R"({"Err":{"code":"c","message":"m"}})", ""},
      {"unknown", R"({"Maybe":{}})", "unknown variant `Maybe`, expected `Ok` or `Err` at line 1 column 8"},
      {"bare string", R"("Ok")", "invalid type: unit variant, expected struct Snapshot at line 1 column 4"},
      {"two members", R"({"Ok":{"id":"x"},"Err":{}})", "invalid value: map, expected map with a single key at line 1 column 1"},
      {"inner fault", R"({"Err":{"code":"c"}})", "missing field `message` at line 1 column 19"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fault_of_text<Outcome>(c.text), c.fault) << c.name;
  }
}

TEST(JsonWrite, CompactEscapesAndOrder) {
  Mount m{"/a\"\\\b\t\n\f\r\x01\x1f\x7f/é", "/b", true};
  EXPECT_EQ(write_text(m), "{\"source\":\"/a\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/é\",\"target\":\"/b\",\"readOnly\":true}");
  Port p{80, std::nullopt, Protocol::Tcp};
  EXPECT_EQ(write_text(p), R"({"hostPort":80,"hostIp":null})");
  p.protocol = Protocol::Udp;
  EXPECT_EQ(write_text(p), R"({"hostPort":80,"hostIp":null,"protocol":"udp"})");
  EXPECT_EQ(dump_compact(write_value(m)), R"({"readOnly":true,"source":"/a\"\\\b\t\n\f\r\u0001\u001f)"
                                          "\x7f/é\",\"target\":\"/b\"}");
}

TEST(JsonWrite, Doubles) {
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"}, {100.0, "100.0"}, {1e300, "1e300"}, {1e-7, "1e-7"}, {0.001, "0.001"},
      {-2.5e-10, "-2.5e-10"}, {1e16, "1e16"}, {123456789012345680.0, "1.2345678901234568e17"}, {0.0, "0.0"},
  };
  for (auto [d, text] : cases) {
    std::string out;
    append_double(out, d);
    EXPECT_EQ(out, text);
  }
}

}  // namespace

namespace {

using namespace core::json;

TEST(JsonRead, ByteStrings) {
  using Bytes = std::vector<std::uint8_t>;
  const FaultCase cases[] = {
      {"bytes", "[0,255]", ""},
      {"empty", "[]", ""},
      {"too large", "[256]", "invalid value: integer `256`, expected u8 at line 1 column 4"},
      {"negative", "[-1]", "invalid value: integer `-1`, expected u8 at line 1 column 3"},
      {"not an integer", "[1.0]", "invalid type: floating point `1.0`, expected u8 at line 1 column 4"},
      {"base64 text", "\"AAE=\"", "invalid type: string \"AAE=\", expected a sequence at line 1 column 6"},
      {"too large after bytes", "[1, 2,256,3]", "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {"negative after bytes", "[0,\n 7 ,-1]", "invalid value: integer `-1`, expected u8 at line 2 column 6"},
      {"fraction after bytes", "[1,2.5]", "invalid type: floating point `2.5`, expected u8 at line 1 column 6"},
      {"string after bytes", "[1,\"x\"]", "invalid type: string \"x\", expected u8 at line 1 column 6"},
      {"array after bytes", "[1,[2]]", "invalid type: sequence, expected u8 at line 1 column 4"},
      {"broken off after bytes", "[1,2", "EOF while parsing a list at line 1 column 4"},
      {"syntax fault after bytes", "[1,2 3]", "expected `,` or `]` at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault_of_text<Bytes>(c.text), c.fault) << c.name;
  auto mixed = read_text<std::vector<Bytes>>("[[0, 1,255], [], [7], [300]]");
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error(), "invalid value: integer `300`, expected u8 at line 1 column 26");
  auto bytes = read_text<std::vector<Bytes>>("[[0, 1,255], [], [7]]");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<Bytes>{{0, 1, 255}, {}, {7}}));
  EXPECT_EQ(write_text(Bytes{1, 127, 255}), "[1,127,255]");
  EXPECT_EQ(write_text(Bytes{}), "[]");
}

// Byte values in an array are held as bytes, yet every other reader still
// meets them one element at a time, each at its own place in the text.
TEST(JsonRead, ByteValuesReadOneByOne) {
  EXPECT_EQ(fault_of_text<Port>("[80,\n  5]"), "invalid type: integer `5`, expected a string at line 2 column 3");
  EXPECT_EQ(fault_of_text<std::vector<std::string>>("[\"a\", 1, 2]"),
            "invalid type: integer `1`, expected a string at line 1 column 7");
  EXPECT_EQ(fault_of_text<std::vector<std::uint16_t>>("[1,2,3,65536,4]"),
            "invalid value: integer `65536`, expected u16 at line 1 column 12");
  auto wide = read_text<std::vector<std::uint16_t>>("[1, 2,300 ,4]");
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, (std::vector<std::uint16_t>{1, 2, 300, 4}));
  auto value = parse_value("[1, 2,300,[4,-5], 5,{\"a\":[6]}]");
  ASSERT_TRUE(value);
  EXPECT_EQ(dump_compact(*value), R"([1,2,300,[4,-5],5,{"a":[6]}])");
  EXPECT_TRUE((*value)[0].is_number_unsigned());
  // Set aside by a tagged union and read from there.
  auto poll = read_text<Frame>(R"(["streamPoll",7])");
  ASSERT_TRUE(poll);
  EXPECT_EQ(std::get<Poll>(*poll).stream_id, 7u);
  EXPECT_EQ(fault_of_text<Frame>(R"(["streamPoll",7,8,9])"), "invalid length 3, expected 1 element in sequence");
  EXPECT_EQ(fault_of_text<Lenient>(R"({"revision":1,"x":[1,2,[3,4]]})"), "");
}

// A frame-sized byte string costs about a byte per element while it is read
// (not an event per element), and reads back whole.
TEST(JsonRead, ByteArraysCostAByteAnElement) {
  std::string text = "{\"data\":[";
  for (int i = 0; i < 1'000'000; ++i) text += (i ? "," : "") + std::to_string(i % 256);
  text += "]}";
  EventStream stream = tokenize(text);
  stream.fill_all();
  EXPECT_EQ(stream.events.size(), 6u);  // object, key, array, one run, ends
  EXPECT_EQ(stream.bytes.size(), 1'000'000u);
  EXPECT_LE(stream.bytes.capacity(), text.size() / 2);
  auto bytes = read_text<std::map<std::string, std::vector<std::uint8_t>>>(text);
  ASSERT_TRUE(bytes);
  const auto& data = bytes->at("data");
  ASSERT_EQ(data.size(), 1'000'000u);
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(data[999'999], 999'999 % 256);
}

TEST(JsonRead, NameLists) {
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(list_names({}, "there are no fields"), "there are no fields");
  EXPECT_EQ(list_names(one, ""), "`a`");
  EXPECT_EQ(list_names(two, ""), "`a` or `b`");
  EXPECT_EQ(list_names(three, ""), "one of `a`, `b`, `c`");
}

TEST(JsonRead, ValueDescriptions) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "invalid type: null, expected a string"},
      {"true", "invalid type: boolean `true`, expected a string"},
      {"-7", "invalid type: integer `-7`, expected a string"},
      {"0.000001", "invalid type: floating point `0.000001`, expected a string"},
      {"[]", "invalid type: sequence, expected a string"},
      {"{}", "invalid type: map, expected a string"},
  };
  for (auto [json, fault] : cases) {
    auto v = parse_value(json);
    ASSERT_TRUE(v);
    auto r = read_value<std::string>(*v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fault);
  }
  // Non-ASCII text is written raw and read back unchanged.
  auto s = read_text<std::string>("\"\xe5\xae\xb9\xe5\x99\xa8\\u0041\"");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "\xe5\xae\xb9\xe5\x99\xa8" "A");
  EXPECT_EQ(write_text(*s), "\"\xe5\xae\xb9\xe5\x99\xa8" "A\"");
}

}  // namespace

namespace {

TEST(JsonWrite, ByteStringsInEveryEmitter) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  std::string expected = "[";
  for (int i = 0; i < 256; ++i) expected += (i ? "," : "") + std::to_string(i);
  expected += "]";
  EXPECT_EQ(core::json::write_text(all), expected);
  EXPECT_EQ(core::json::dump_compact(core::json::write_value(all)), expected);
  // As member values and array elements, after other values.
  const std::map<std::string, std::vector<std::uint8_t>> members{{"a", {1, 2}}, {"b", {}}, {"c", {255}}};
  EXPECT_EQ(core::json::write_text(members), R"({"a":[1,2],"b":[],"c":[255]})");
  const std::vector<std::vector<std::uint8_t>> nested{{0}, {}, {10, 100}};
  EXPECT_EQ(core::json::write_text(nested), "[[0],[],[10,100]]");
}

}  // namespace
