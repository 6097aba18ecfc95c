/*
 * Feeds the same JSON text to the reference tokenizer and to the scanner and describes a mismatch
 * as a string, where an empty string means agreement. One comparison lines up the two event
 * streams; the other swaps the tokenizer beneath each record reader and compares the outcome
 * texts. The texts are fixed seeds, tokens pasted between fixed prefixes and suffixes, and random
 * edits of seeds, and the collecting functions put the offending text in front of each mismatch.
 * Comparing records changes testing settings that outlive a single read, so each is put back
 * before the function returns.
 */
#include "reader_differential.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "sample_records.hpp"

namespace differential {
namespace {

using core::json::Event;
using core::json::EventKind;
using core::json::EventStream;

// Two events count as equal when these strings are equal, so whatever is left out here is not
// compared. Kinds that reach the default case, such as Null, are compared by kind and offset
// alone.
std::string event_text(const Event& e) {
  std::string out = fmt::format("kind {} offset {}", static_cast<int>(e.kind), e.offset);
  switch (e.kind) {
    case EventKind::Bool:
      out += e.b ? " true" : " false";
      break;
    case EventKind::U64:
    case EventKind::I64:
    case EventKind::F64: {
      std::uint64_t bits = 0;
      // Raw bits are compared instead of a printed number, which keeps -0.0 apart from 0.0; the
      // reference reads the text "-0" as the former.
      std::memcpy(&bits, &e.u, sizeof bits);
      out += fmt::format(" bits {:x}", bits);
      break;
    }
    case EventKind::String:
    case EventKind::Key:
    case EventKind::Error:
      // Error texts are included, so both tokenizers must word a fault alike and not merely both
      // fail.
      out += fmt::format(" text {:?}", std::string(e.text()));
      break;
    case EventKind::BeginObject:
    case EventKind::BeginArray:
      out += fmt::format(" size {} match {}", e.size, e.match);
      break;
    case EventKind::ByteRun:
      // For a run, u is the index of its first byte in the stream's byte buffer and size is the
      // number of bytes. The byte values are not shown here; compare_events checks the buffers
      // themselves.
      out += fmt::format(" run {} from {}", e.size, e.u);
      break;
    default:
      break;
  }
  return out;
}

template <class T>
RecordReader sample_reader(std::string name) {
  return {std::move(name), [](std::string_view text) { return outcome(core::json::read_text<T>(text)); }};
}

EventStream reference_stream(std::string_view text, unsigned depth) {
  return core::json::reference::tokenize(text, depth);
}

}  // namespace

std::string compare_events(std::string_view text, unsigned depth) {
  const EventStream before = core::json::reference::tokenize(text, depth);
  EventStream after = core::json::tokenize(text, depth);
  after.fill_all();
  // Going up to the longer stream turns a missing tail into a mismatch: the absent event reads
  // "none", which no event text equals.
  const std::size_t n = std::max(before.events.size(), after.events.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string a = i < before.events.size() ? event_text(before.events[i]) : "none";
    const std::string b = i < after.events.size() ? event_text(after.events[i]) : "none";
    if (a != b) return fmt::format("event {}: reference {} scanner {}", i, a, b);
  }
  if (before.bytes != after.bytes) return "byte runs differ";
  // The reference stops at its first fault and appends it as an Error event, so looking at the
  // last event is enough to tell whether the text was refused.
  const bool broken = !before.events.empty() && before.events.back().kind == EventKind::Error;
  const auto fault = core::json::syntax_fault(text, depth);
  // The order of the tests matters. Once the first one passes, a present fault implies that broken
  // is true, so the reference stream has a last event to read.
  if (broken != fault.has_value() || (fault && *fault != before.events.back().text())) {
    return fmt::format("syntax fault: scanner {:?}", fault.value_or("none"));
  }
  return "";
}

const Readers& core_readers() {
  static const Readers readers = {
      sample_reader<sample::Mount>("sample mount"),
      sample_reader<sample::Port>("sample port"),
      sample_reader<sample::Lenient>("sample lenient"),
      sample_reader<sample::Frame>("sample frame"),
      sample_reader<sample::Outcome>("sample outcome"),
      {"value", [](std::string_view text) { return outcome(core::json::parse_value(text)); }},
  };
  return readers;
}

// Each reader runs three times: on the reference, on the scanner, and on the scanner with a
// one-event window. Passing nullptr selects the scanner again, and this happens before the first
// possible return, so a mismatch does not leave the reference tokenizer installed.
std::string compare_records(std::string_view text, const Readers& readers) {
  for (const auto& reader : readers) {
    core::json::testing::use_tokenizer(reference_stream);
    const std::string before = reader.read(text);
    core::json::testing::use_tokenizer(nullptr);
    const std::string after = reader.read(text);
    if (before != after) return fmt::format("{}: reference {:?} scanner {:?}", reader.name, before, after);
    // Again with the smallest window of events, so that the events behind
    // the reader are dropped at nearly every step.
    core::json::testing::use_event_window(1);
    const std::string sliding = reader.read(text);
    // The window is reset before the comparison because the branch below returns, and the next
    // reader's plain scanner run relies on the reset too.
    core::json::testing::use_event_window(0);
    if (before != sliding) {
      return fmt::format("{}: reference {:?} scanner with a one-event window {:?}", reader.name, before, sliding);
    }
  }
  return "";
}

const std::vector<std::string>& core_seed_texts() {
  static const std::vector<std::string> seeds = [] {
    std::vector<std::string> s = {
        R"({"type":"hello","ipcMajor":1,"taskProtocol":2})",
        R"({"sequence":42,"requestId":"req-42","action":"instance.start","input":{"instanceId":"67e55044-10b1-426f-9247-bb680e5fe0c8","runId":null},"type":"call","taskId":"0b7d3f7e-8d5e-4c41-9d8e-2f4f0c3e9a11","taskGeneration":1})",
        R"(["call",1,"r","a",{"x":[1,2,3]}])",
        R"({"type":"streamInput","streamId":3,"payload":[104,105,255,0]})",
        R"({"type":"streamOpen","streamId":1,"method":{"terminalAttach":null},"params":{"a":"b"}})",
        R"({"type":"taskReply","sequence":5,"result":{"Ok":{"state":"running"}}})",
        R"({"type":"shutdown","x":[[],[[]],{}]})",
        R"({"source":"/a","target":"/b","readOnly":true})",
        R"({"hostPort":8080.0,"hostIp":null,"protocol":{"udp":null}})",
        R"({"Err":{"code":"c","message":"m"}})",
        R"({"Ok":{"id":"x"}})",
        R"({"revision":18446744073709551615,"when":-9223372036854775808})",
        R"({"Stat":{"path":"a/b"}})",
        R"({"generation":"g1","request":{"Write":{"path":"f","data":[1,2,3],"mode":"CreateNew"}}})",
        R"({"generation":"g1","request":"Commit","junk":[[],[],{"k":"\u00e9\ud83d\ude00"}]})",
        R"({"List":{"path":".","ignored":{"a":[1e5,-0,0.5,"\n\t\/"]}}})",
        R"({"version":1,"retiring":false,"instances":{},"operations":{}})",
        R"({"image":"img:1","ports":[{"hostPort":25565,"containerPort":25565,"protocol":"tcp"}],"mounts":[],"env":{"A":"1","A":"2"}})",
        R"({"nanoCpus":1000000000,"memoryBytes":4294967295,"pidsLimit":"100"})",
        "  {\"a\" : [ 1 , 2 ] }\n",
        "\xEF\xBB\xBF{}",
        "[1,2,3,256,-1,1.0,255]",
        "{\"k\":\"caf\xC3\xA9\",\"k\":null}",
    };
    {
      // Forty copies of [1,{"k":"v"}] in one array. Each copy gives seven events (two for the
      // array, a byte run, two for the object, a key and a string), so the whole makes 282 with
      // the outer brackets, far more than the other seeds hold.
      std::string junk = "[";
      for (int i = 0; i < 40; ++i) junk += i ? R"(,[1,{"k":"v"}])" : R"([1,{"k":"v"}])";
      junk += "]";
      s.push_back(R"({"type":"hello","junk":)" + junk + R"(,"ipcMajor":1,"taskProtocol":2})");
      s.push_back(R"({"generation":"g1","request":"Commit","junk":)" + junk + "}");
      s.push_back(R"({"x":)" + junk + R"(,"revision":7,"protocol":{"udp":)" + junk + "}}");
    }
    return s;
  }();
  return seeds;
}

namespace {

// Fragments that break or bend JSON when inserted, including numbers just past a limit: 256 for a
// byte, and one beyond each end of the 64-bit integers. The "\0" entry is an empty C string when
// read through its pointer, so mutate has to restore the NUL byte.
const char* const kPieces[] = {
    "{",  "}",   "[",    "]",     ",",      ":",      "\"",      "\\",          "\\u",   "\\ud800", "\\udc00",
    " ",  "\n",  "\t",   "\r",    "0",      "-",      "-0",      "1e",          "1e400", "1.5",     "e",
    ".",  "+",   "true", "fals",  "nul",    "null",   "\"type\"", "\"path\"",   "[]",    "{}",      "[[]]",
    "\0", "\x1f", "\x7f", "\xC3", "\xA9",   "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xEF\xBB\xBF", "255",
    "256", "18446744073709551616", "-9223372036854775809", "123456789012345678901234567890",
};

std::string random_value(std::mt19937_64& rng, int depth) {
  // Beyond depth 6 only cases 0 to 5 can be drawn, and these are scalars, which ends the
  // recursion. Starting from 0, containers nest at most seven deep; starting from 3, as mutate
  // does for insertions, at most four.
  std::uniform_int_distribution<int> pick(0, depth > 6 ? 5 : 8);
  switch (pick(rng)) {
    case 0:
      return "null";
    case 1:
      return rng() % 2 ? "true" : "false";
    case 2:
      // The cast comes before the subtraction so that the result can be negative. The range is
      // -100 to 499, which covers both sides of the byte limit 255.
      return std::to_string(static_cast<int>(rng() % 600) - 100);
    case 3:
      return fmt::format("{}", static_cast<double>(rng() % 100000) / 64.0);
    case 4:
      // Keeps only the first byte of a piece, so the string may hold a bad escape such as \s, a
      // stray quote or the start of a cut UTF-8 sequence.
      return "\"" + std::string(kPieces[rng() % std::size(kPieces)]).substr(0, 1) + "s\"";
    case 5:
      return "\"type\"";
    case 6:
    case 7: {
      std::string out = "{";
      const int n = static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) {
        if (i) out += ",";
        static const char* const keys[] = {"type", "path", "source", "target", "generation", "request", "Ok",
                                           "Err", "sequence", "version", "instances", "x", "Stat", "Write"};
        // Keys are drawn independently, so one object can repeat a key.
        out += fmt::format("\"{}\":{}", keys[rng() % std::size(keys)], random_value(rng, depth + 1));
      }
      return out + "}";
    }
    default: {
      std::string out = "[";
      const int n = static_cast<int>(rng() % 5);
      for (int i = 0; i < n; ++i) out += (i ? "," : "") + random_value(rng, depth + 1);
      return out + "]";
    }
  }
}

}  // namespace

// About one text in five starts as a random value, the others as a seed, and one to four edits
// follow. The seeds must not be empty, since their count is used as a divisor.
std::string mutate(std::mt19937_64& rng, const std::vector<std::string>& seeds) {
  std::string text = rng() % 5 == 0 ? random_value(rng, 0) : seeds[rng() % seeds.size()];
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    // The position may equal the size, so insertions can append; overwriting needs an existing
    // byte and checks for that case.
    const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
    switch (rng() % 7) {
      case 0:
        if (at < text.size()) text[at] = static_cast<char>(rng() % 256);
        break;
      case 1: {
        const std::string_view piece = kPieces[rng() % std::size(kPieces)];
        text.insert(at, piece == "" ? std::string(1, '\0') : std::string(piece));
        break;
      }
      case 2:
        if (at < text.size()) text.erase(at, 1 + rng() % 3);
        break;
      case 3:
        text.resize(at);
        break;
      case 4: {
        // An earlier cut or deletion can leave nothing to copy, and the next line would then
        // divide by zero.
        if (text.empty()) break;
        const std::size_t from = rng() % text.size();
        const std::size_t len = 1 + rng() % 16;
        text.insert(at, text.substr(from, len));
        break;
      }
      case 5:
        text.insert(at, random_value(rng, 3));
        break;
      default:
        // Runs of up to 130 brackets reach past both nesting limits used by the callers. For
        // instance, 128 open arrays exceed a limit of 127 but fit within 128.
        text.insert(at, std::string(1 + rng() % 130, rng() % 2 ? '[' : '{'));
        break;
    }
  }
  return text;
}

namespace {
constexpr std::size_t kMostDifferences = 10;
}  // namespace

std::vector<std::string> seed_differences(const Readers& readers, const std::vector<std::string>& seeds) {
  std::vector<std::string> out;
  for (const auto& text : seeds) {
    if (out.size() >= kMostDifferences) break;
    if (auto d = compare_events(text, 127); !d.empty()) out.push_back(fmt::format("{:?}: {}", text, d));
    if (auto d = compare_records(text, readers); !d.empty()) out.push_back(fmt::format("{:?}: {}", text, d));
  }
  return out;
}

// Every token is put into every place. For example, "255" between "[1," and "]" extends the byte
// run to two, while "256" there ends the run and becomes a number of its own.
std::vector<std::string> punctuation_differences(const Readers& readers) {
  const char* const tokens[] = {
      "7", "42", "255", "256", "1234567890123456789", "9999999999999999999", "10000000000000000000",
      "18446744073709551615", "18446744073709551616", "99999999999999999999", "0", "01", "-1", "-0", "1.5", "1e2",
      "1E2", "12.", "1x", "true", "false", "null", "tru", "truex", "fals", "nul", "nulll", "\"\"", "\"abc\"",
      "\"a\\nb\"", "\"caf\xC3\xA9\"", "\"\x01\"", "\"open", "\"\xC3\"", "0.5", "0e1", "00", "0x", "0 ", "{}",
      "[]", "{ }", "[ ]", "{", "[", "}", "]", "[1]", "[1 ]", "{\"a\":[]}", "[{}]", "[[]]", "{]", "[}", "{\"a\":1]",
  };
  // Places with an empty suffix let the text end right after the token, and the two ending in
  // ":1}" put the token where a key belongs.
  const char* const places[][2] = {
      {"[", "]"}, {"[1,", "]"}, {"{\"k\":", "}"}, {"{\"k\":1,\"j\":", "}"}, {"", ""}, {"[", ""},
      {"{\"k\":", ""}, {"[[", "],2]"}, {"{\"revision\":", ",\"when\":-1}"}, {"{", ":1}"}, {"{\"k\":1,", ":1}"},
  };
  std::vector<std::string> texts;
  for (const char* token : tokens) {
    for (const auto& place : places) texts.push_back(std::string(place[0]) + token + place[1]);
  }
  return seed_differences(readers, texts);
}

std::vector<std::string> mutation_differences(const Readers& readers, const std::vector<std::string>& seeds,
                                              std::uint64_t seed, int count) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  for (int i = 0; i < count && out.size() < kMostDifferences; ++i) {
    const std::string text = mutate(rng, seeds);
    for (unsigned depth : {127u, 128u}) {
      if (auto d = compare_events(text, depth); !d.empty()) out.push_back(fmt::format("{:?} depth {}: {}", text, depth, d));
    }
    // Records are compared for i = 0, 4, 8 and so on, because each such check reads the text three
    // times per reader.
    if (i % 4 == 0) {
      if (auto d = compare_records(text, readers); !d.empty()) out.push_back(fmt::format("{:?}: {}", text, d));
    }
  }
  return out;
}

// Aborting is how a fuzzing engine learns of a failure, so the message is printed first. Texts in
// it are formatted with escapes, so a NUL byte in the input does not cut the output short.
void check_fuzz_input(std::string_view text, const Readers& readers) {
  for (unsigned depth : {127u, 128u}) {
    if (const std::string d = compare_events(text, depth); !d.empty()) {
      std::fprintf(stderr, "%s\n", d.c_str());
      std::abort();
    }
  }
  if (const std::string d = compare_records(text, readers); !d.empty()) {
    std::fprintf(stderr, "%s\n", d.c_str());
    std::abort();
  }
}

}  // namespace differential
