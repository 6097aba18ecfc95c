#include "reader_differential.hpp"

#include <fmt/format.h>

#include "ombrel/frames.hpp"
#include "quillet/protocol.hpp"
#include "sample_records.hpp"
#include "sorvane/leases.hpp"
#include "vantreel/minecraft_helper/run_request.hpp"
#include "vantreel/records/action_params.hpp"
#include "vantreel/records/event_policy.hpp"
#include "vantreel/records/host_records.hpp"
#include "vantreel/state/event_records.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/helper_journal/journal.hpp"
#include "vantreel/steam_helper/requests.hpp"

namespace differential {
namespace {

using core::json::Event;
using core::json::EventKind;
using core::json::EventStream;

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
      std::memcpy(&bits, &e.u, sizeof bits);
      out += fmt::format(" bits {:x}", bits);
      break;
    }
    case EventKind::String:
    case EventKind::Key:
    case EventKind::Error:
      out += fmt::format(" text {:?}", std::string(e.text()));
      break;
    case EventKind::BeginObject:
    case EventKind::BeginArray:
      out += fmt::format(" size {} match {}", e.size, e.match);
      break;
    case EventKind::ByteRun:
      out += fmt::format(" run {} from {}", e.size, e.u);
      break;
    default:
      break;
  }
  return out;
}

template <class E>
std::string error_text(const E& e) {
  if constexpr (std::is_convertible_v<E, std::string_view>) {
    return std::string(e);
  } else if constexpr (requires { e.message(); }) {
    return std::string(e.message());
  } else if constexpr (requires { e.message; }) {
    return std::string(e.message);
  } else {
    return "fault";
  }
}

template <class R>
std::string outcome(const R& r) {
  if (!r) return "fault " + error_text(r.error());
  using T = std::remove_cvref_t<decltype(*r)>;
  if constexpr (requires(core::json::Emitter& w, const T& v) { core::json::Codec<T>::write(w, v); }) {
    return "ok " + core::json::write_text(*r);
  } else {
    return "ok";
  }
}

// A reader of a text record.
template <auto Read>
RecordReader text_reader(std::string name) {
  return {std::move(name), [](std::string_view text) { return outcome(Read(text)); }};
}

// A reader of a record held in a value parsed out of the text.
template <auto Read>
RecordReader value_reader(std::string name) {
  return {std::move(name), [](std::string_view text) {
            auto value = core::json::parse_value(text);
            if (!value) return "parse " + value.error();
            return outcome(Read(*value));
          }};
}

template <class T>
RecordReader sample_reader(std::string name) {
  return {std::move(name), [](std::string_view text) { return outcome(core::json::read_text<T>(text)); }};
}

std::string quillet_outcome(std::string_view text) {
  auto call = quillet::decode_call(text);
  if (!call) return "fault " + std::string(call.error().message());
  return fmt::format("ok {} {}", call->generation.value_or("-"), call->request.value.index());
}

EventStream reference_stream(std::string_view text, unsigned depth) {
  return core::json::reference::tokenize(text, depth);
}

}  // namespace

std::string compare_events(std::string_view text, unsigned depth) {
  const EventStream before = core::json::reference::tokenize(text, depth);
  EventStream after = core::json::tokenize(text, depth);
  after.fill_all();
  const std::size_t n = std::max(before.events.size(), after.events.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string a = i < before.events.size() ? event_text(before.events[i]) : "none";
    const std::string b = i < after.events.size() ? event_text(after.events[i]) : "none";
    if (a != b) return fmt::format("event {}: reference {} scanner {}", i, a, b);
  }
  if (before.bytes != after.bytes) return "byte runs differ";
  const bool broken = !before.events.empty() && before.events.back().kind == EventKind::Error;
  const auto fault = core::json::syntax_fault(text, depth);
  if (broken != fault.has_value() || (fault && *fault != before.events.back().text())) {
    return fmt::format("syntax fault: scanner {:?}", fault.value_or("none"));
  }
  return "";
}

const std::vector<RecordReader>& record_readers() {
  static const std::vector<RecordReader> readers = [] {
    std::vector<RecordReader> r;
    r.push_back(text_reader<ombrel::parse_host_frame>("host frame"));
    r.push_back(text_reader<ombrel::parse_plugin_frame>("plugin frame"));
    r.push_back(sample_reader<sample::Mount>("sample mount"));
    r.push_back(sample_reader<sample::Port>("sample port"));
    r.push_back(sample_reader<sample::Lenient>("sample lenient"));
    r.push_back(sample_reader<sample::Frame>("sample frame"));
    r.push_back(sample_reader<sample::Outcome>("sample outcome"));
    r.push_back({"value", [](std::string_view text) { return outcome(core::json::parse_value(text)); }});
    r.push_back(text_reader<vantreel::read_config_record>("configuration"));
    r.push_back(text_reader<vantreel::read_instance_record>("instance"));
    r.push_back(text_reader<vantreel::read_port_record>("port"));
    r.push_back(text_reader<vantreel::read_mount_record>("mount"));
    r.push_back(text_reader<vantreel::read_resource_limits_record>("resource limits"));
    r.push_back(text_reader<vantreel::read_run_record>("run"));
    r.push_back(text_reader<vantreel::read_resource_query_record>("resource query"));
    r.push_back(text_reader<vantreel::read_settings_record>("settings"));
    r.push_back(text_reader<vantreel::read_ledger_text>("ledger"));
    r.push_back(text_reader<static_cast<core::json::ReadResult<vantreel::EventRecord> (*)(std::string_view)>(
                    vantreel::read_event_record)>("event record"));
    r.push_back(text_reader<static_cast<core::json::ReadResult<vantreel::EventRuntimeState> (*)(std::string_view)>(
                    vantreel::read_event_state)>("event state"));
    r.push_back(text_reader<static_cast<core::json::ReadResult<vantreel::EventPolicy> (*)(std::string_view)>(
                    vantreel::read_event_policy)>("event policy"));
    r.push_back(text_reader<vantreel::helper_journal::read_journal_text>("steam helper journal"));
    r.push_back(text_reader<vantreel::minecraft_helper::read_minecraft_run_text>("minecraft helper run"));
    r.push_back(text_reader<sorvane::read_lease_file_text>("lease file"));
    r.push_back(text_reader<sorvane::read_lease_text>("lease"));
    r.push_back(value_reader<vantreel::steam_helper::read_run_request>("steam helper run request"));
    r.push_back(value_reader<vantreel::steam_helper::read_reconcile>("steam helper reconcile"));
    r.push_back(value_reader<vantreel::minecraft_helper::read_minecraft_run>("minecraft helper run value"));
    r.push_back(value_reader<vantreel::read_save_params>("save params"));
    r.push_back(value_reader<vantreel::read_target_params>("target params"));
    r.push_back(value_reader<vantreel::read_task_params>("task params"));
    r.push_back(value_reader<vantreel::read_events_save_params>("events save params"));
    r.push_back(value_reader<vantreel::read_resource_query>("resource query params"));
    r.push_back(value_reader<vantreel::read_image_pull_params>("image pull params"));
    r.push_back(value_reader<vantreel::read_image_remove_params>("image remove params"));
    r.push_back(value_reader<vantreel::read_instance_value>("instance value"));
    r.push_back({"quillet request", quillet_outcome});
    return r;
  }();
  return readers;
}

std::string compare_records(std::string_view text) {
  for (const auto& reader : record_readers()) {
    core::json::testing::use_tokenizer(reference_stream);
    const std::string before = reader.read(text);
    core::json::testing::use_tokenizer(nullptr);
    const std::string after = reader.read(text);
    if (before != after) return fmt::format("{}: reference {:?} scanner {:?}", reader.name, before, after);
    // Again with the smallest window of events, so that the events behind
    // the reader are dropped at nearly every step.
    core::json::testing::use_event_window(1);
    const std::string sliding = reader.read(text);
    core::json::testing::use_event_window(0);
    if (before != sliding) {
      return fmt::format("{}: reference {:?} scanner with a one-event window {:?}", reader.name, before, sliding);
    }
  }
  return "";
}

const std::vector<std::string>& seed_texts() {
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
    // Every record written from its default value: the keys of each type.
    s.push_back(core::json::write_text(vantreel::Data{}));
    s.push_back(core::json::write_text(vantreel::Config{}));
    s.push_back(core::json::write_text(vantreel::Instance{}));
    s.push_back(core::json::write_text(vantreel::Settings{}));
    s.push_back(core::json::write_text(vantreel::ResourceLimits{}));
    s.push_back(core::json::write_text(vantreel::helper_journal::Journal{}));
    // Texts of many more tokens than the scanner makes ahead of the reader,
    // so that values begun in one batch end in a later one: a ledger with
    // settled receipts, and frames whose ignored members are long.
    {
      vantreel::Data ledger;
      for (int i = 0; i < 3; ++i) {
        vantreel::Entry entry;
        entry.instance.instance_id = core::Uuid::parse(fmt::format("67e55044-10b1-426f-9247-bb680e5fe0c{}", i)).value();
        entry.instance.name = fmt::format("server-{}", i);
        entry.instance.config.image = "img:1";
        entry.instance.config.args = {"--port", "27015"};
        entry.instance.config.env = {{"EULA", "true"}};
        ledger.instances[entry.instance.instance_id] = entry;
        core::json::Value receipt = core::json::Value::object();
        receipt["instanceId"] = entry.instance.instance_id.str();
        receipt["ports"] = core::json::Value::array({1, 2, 300, {{"a", nullptr}}});
        ledger.operations[fmt::format("task-{}", i)] =
            vantreel::Operation{entry.instance.instance_id, "d", std::nullopt, vantreel::Outcome(receipt)};
      }
      std::string text = core::json::write_text(ledger);
      s.push_back(text);
      // An unknown member of the ledger holding a long value.
      text.insert(1, R"("junk":{"a":[[1,2],{"b":[3,4,5]},"c\n",[[[]]],{"d":{"e":[6,7,8,9,10]}}],"f":[true,false,null,1.5,-2]},)");
      s.push_back(text);
    }
    {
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

const char* const kPieces[] = {
    "{",  "}",   "[",    "]",     ",",      ":",      "\"",      "\\",          "\\u",   "\\ud800", "\\udc00",
    " ",  "\n",  "\t",   "\r",    "0",      "-",      "-0",      "1e",          "1e400", "1.5",     "e",
    ".",  "+",   "true", "fals",  "nul",    "null",   "\"type\"", "\"path\"",   "[]",    "{}",      "[[]]",
    "\0", "\x1f", "\x7f", "\xC3", "\xA9",   "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xEF\xBB\xBF", "255",
    "256", "18446744073709551616", "-9223372036854775809", "123456789012345678901234567890",
};

std::string random_value(std::mt19937_64& rng, int depth) {
  std::uniform_int_distribution<int> pick(0, depth > 6 ? 5 : 8);
  switch (pick(rng)) {
    case 0:
      return "null";
    case 1:
      return rng() % 2 ? "true" : "false";
    case 2:
      return std::to_string(static_cast<int>(rng() % 600) - 100);
    case 3:
      return fmt::format("{}", static_cast<double>(rng() % 100000) / 64.0);
    case 4:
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

std::string mutate(std::mt19937_64& rng) {
  const auto& seeds = seed_texts();
  std::string text = rng() % 5 == 0 ? random_value(rng, 0) : seeds[rng() % seeds.size()];
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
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
        text.insert(at, std::string(1 + rng() % 130, rng() % 2 ? '[' : '{'));
        break;
    }
  }
  return text;
}

}  // namespace differential
