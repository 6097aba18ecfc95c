// Calls through the provider with 64 in flight, against the kit's own test
// plugin and a bare echo process on the same pipes (the ceiling), and the
// provider's start to ready and resident memory. Every measure runs each
// program given, so an older build can be measured side by side in one run:
//
//   vantreel_call_rate_bench [--old DIR] [--rounds N] [--only NAME]
//
// DIR holds the older `vantreel` and `ombrel_test_plugin`. Measures:
//   echo          the bare echo process (frame_echo)
//   kit           the kit's test plugin, trivial calls
//   kit-blocked   the test plugin with 8 of 64 calls holding a thread 250 ms
//                 (each one that ends is followed by another)
//   list          instance.list on an empty node
//   unknown       an action the provider does not have
//   list-leased   instance.list while 8 of 64 calls are instance.save with the
//                 Steam maintenance lease lock held by this process (each save
//                 blocks its thread up to 250 ms, or is refused at once while
//                 another save holds the operations lock)
//   list-10k      instance.list on a node with 10,000 saved instances
//   start         start to ready (median of 20) and resident memory at ready
//
// At a node agent's pace (the provider's processor time and context
// switches, all threads; with ZELK_ENGINE_SOCKET set the node uses that
// Engine, as an agent's would):
//   idle          20 s without calls after the start
//   paced         instance.list at 20 calls/s, one at a time, for 10 s
//   paced-node    the same on a node of 150 saved instances, whose ledger is
//                 large enough (about 80 KiB) for its reads to arm the trim
//   mixed         64 in flight over 20 instances of the Engine's test image
//                 (ZELK_TEST_IMAGE): list, get, save, start and stop for
//                 --mixed-seconds (240); resident size sampled each second,
//                 descriptors before, and after every instance is deleted
//   sequential    start and stop of one instance, --pairs (300) times in
//                 turn; resident size before, after, and after the delete
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json_events.hpp"
#include "core/uuid.hpp"
#include "ombrel_testing/host.hpp"

namespace {

namespace fs = std::filesystem;
namespace t = ombrel::testing;
using Clock = std::chrono::steady_clock;
using Value = core::json::Value;

constexpr std::size_t kInFlight = 64;

// ---- programs and nodes

struct Program {
  std::string label;  // "old" or "new"
  std::string path;
};

// A scratch node state directory with its identity and configuration; the
// Engine socket is never touched by the calls measured.
class Node {
 public:
  // `engine`: the Engine socket the node's configuration names; none: a
  // socket nobody serves.
  explicit Node(std::string engine = {}) {
    std::string templ = (fs::temp_directory_path() / "vantreel-call-rate-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
    top_ = templ;
    fs::create_directory(state());
    fs::permissions(state(), fs::perms::owner_all);
    write_private(state() / "node-identity.json", R"({"nodeId":")" + core::Uuid::v4().str() + R"("})");
    if (engine.empty()) engine = (top_ / "no-engine.sock").string();
    write_private(config(), R"({"socketPath":")" + engine + R"("})");
  }
  ~Node() {
    std::error_code ec;
    fs::remove_all(top_, ec);
  }
  fs::path state() const { return top_ / "state"; }
  fs::path config() const { return top_ / "vantreel.json"; }
  fs::path ledger() const { return state() / "vantreel-data" / "state.json"; }

  static void write_private(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }

 private:
  fs::path top_;
};

std::unique_ptr<t::PluginProcess> start(const std::string& program, const Node* node, bool handshake = true) {
  t::ProcessOptions options{program, {}, {}, {"ZELK_AGENT_BOOT_ID"}};
  if (node != nullptr) {
    options.env = {{"ZELK_NODE_STATE_DIRECTORY", node->state().string()},
                   {"ZELK_PLUGIN_CONFIG_PATH", node->config().string()}};
  }
  auto p = std::make_unique<t::PluginProcess>(options);
  if (handshake) {
    p->send(t::hello());
    auto ready = p->read_json(std::chrono::seconds(30));
    if (ready.value("type", "") != "ready") throw std::runtime_error("no ready frame: " + ready.dump() + p->stderr_text());
  }
  return p;
}

void stop(t::PluginProcess& p) {
  p.send(t::shutdown());
  p.close_input();
  p.wait_exit(std::chrono::seconds(30));
}

// ---- driving calls

// What one call is: its frame body, and its class (0: the calls measured),
// which the maker may choose by the place in flight (0 to 63) that the call
// takes; a call that ends hands its place to the next one.
using CallMaker = std::function<std::string(std::uint64_t sequence, std::size_t place, int& klass)>;

std::string call_body(std::uint64_t sequence, std::string_view action, std::string_view input) {
  return fmt::format(R"({{"type":"call","sequence":{},"requestId":"r{}","action":"{}","input":{}}})", sequence,
                     sequence, action, input);
}

struct Figures {
  double cpu_us_per_call = 0;  // the plugin's processor time (all threads)
  double calls_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::size_t measured = 0;
  std::size_t reply_bytes = 0;
  std::string reply_type;
};

// Processor time used so far by process `pid`, in microseconds.
double cpu_us(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

std::uint64_t reply_sequence(const std::string& body) {
  const auto at = body.rfind("\"sequence\":");
  if (at == std::string::npos) throw std::runtime_error("reply without sequence: " + body.substr(0, 200));
  return std::stoull(body.substr(at + 11, 24));
}

// Keeps kInFlight calls in flight until `calls` replies of class 0 have come
// or `limit` has passed; rate and latency of the calls of class 0. Replies
// still due at the end are left unread.
Figures drive(t::PluginProcess& p, std::uint64_t& next, std::size_t calls, const CallMaker& make,
              Clock::duration limit = std::chrono::seconds(60)) {
  struct Sent {
    Clock::time_point at;
    std::size_t place = 0;
    int klass = 0;
  };
  std::map<std::uint64_t, Sent> sent;
  std::vector<double> latencies;
  latencies.reserve(calls);
  std::size_t issued = 0;
  std::size_t answered = 0;
  std::size_t measured_in_flight = 0;
  Figures f;
  auto issue = [&](std::size_t place) {
    const std::uint64_t seq = ++next;
    int klass = 0;
    const std::string body = make(seq, place, klass);
    sent[seq] = Sent{Clock::now(), place, klass};
    if (klass == 0) ++measured_in_flight;
    if (!p.write_frame(body)) throw std::runtime_error("plugin input closed");
    ++issued;
  };
  const auto begin = Clock::now();
  const double cpu_begin = cpu_us(p.pid());
  while (issued < std::min(calls, kInFlight)) issue(issued);
  while (answered < calls && Clock::now() - begin < limit) {
    auto body = p.read_frame(std::chrono::seconds(60));
    if (!body) throw std::runtime_error("plugin output ended: " + p.stderr_text());
    const auto now = Clock::now();
    const auto it = sent.find(reply_sequence(*body));
    if (it == sent.end()) throw std::runtime_error("reply to no call");
    if (it->second.klass == 0) {
      latencies.push_back(std::chrono::duration<double, std::micro>(now - it->second.at).count());
      if (f.reply_type.empty()) {
        f.reply_bytes = body->size();
        f.reply_type = Value::parse(*body).value("type", "?");
      }
    }
    const std::size_t place = it->second.place;
    const int klass = it->second.klass;
    if (klass == 0) {
      ++answered;
      --measured_in_flight;
    }
    sent.erase(it);
    if (klass != 0 || answered + measured_in_flight < calls) issue(place);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  f.measured = latencies.size();
  f.cpu_us_per_call = (cpu_us(p.pid()) - cpu_begin) / static_cast<double>(std::max<std::size_t>(1, answered));
  f.calls_per_s = static_cast<double>(latencies.size()) / seconds;
  f.p50_us = percentile(latencies, 0.50);
  f.p99_us = percentile(latencies, 0.99);
  return f;
}

// ---- measures

struct Row {
  std::string measure;
  std::string program;
  Figures f;
};
std::vector<Row> rows;

void report(const std::string& measure, const std::string& program, const Figures& f) {
  rows.push_back({measure, program, f});
  std::printf("%-12s %-5s %10.0f calls/s  p50 %8.0f us  p99 %8.0f us  cpu %6.1f us/call  (%zu calls, %s %zu B)\n",
              measure.c_str(), program.c_str(), f.calls_per_s, f.p50_us, f.p99_us, f.cpu_us_per_call, f.measured,
              f.reply_type.c_str(), f.reply_bytes);
  std::fflush(stdout);
}

CallMaker simple(std::string action, std::string input = "{}") {
  return [action = std::move(action), input = std::move(input)](std::uint64_t seq, std::size_t, int&) {
    return call_body(seq, action, input);
  };
}

// Eight of the places in flight hold calls of class 1: `other`.
CallMaker eight_of(CallMaker cheap, CallMaker other) {
  return [cheap = std::move(cheap), other = std::move(other)](std::uint64_t seq, std::size_t place, int& klass) {
    if (place < 8) {
      klass = 1;
      int ignored = 0;
      return other(seq, place, ignored);
    }
    return cheap(seq, place, klass);
  };
}

void measure_start(const std::string& label, const std::string& program, bool with_node) {
  std::vector<double> ms;
  std::vector<double> rss;
  for (int i = 0; i < 20; ++i) {
    std::optional<Node> node;
    if (with_node) node.emplace();
    const auto begin = Clock::now();
    auto p = start(program, with_node ? &*node : nullptr);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    std::ifstream status("/proc/" + std::to_string(p->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) rss.push_back(std::stod(line.substr(6)) / 1024.0);
    }
    stop(*p);
  }
  const double median_ms = percentile(ms, 0.5);
  const double median_rss = percentile(rss, 0.5);
  std::printf("%-12s %-12s start to ready %6.2f ms (median of 20)  resident at ready %6.2f MiB\n", "start",
              label.c_str(), median_ms, median_rss);
  std::fflush(stdout);
}

// A ledger with `count` saved instances, made from one instance the
// provider saved itself.
void fill_ledger(const std::string& program, const Node& node, std::size_t count) {
  // The provider's own start-up passes take the operations lock for a
  // moment, and a save that meets it is refused rather than kept waiting:
  // save again until the ledger holds the instance.
  std::stringstream text;
  for (int attempt = 0; attempt < 20; ++attempt) {
    {
      auto p = start(program, &node);
      std::uint64_t next = 0;
      drive(*p, next, 1, simple("instance.save", R"({"createId":")" + core::Uuid::v4().str() +
                                                     R"(","name":"srv","config":{"mode":"docker","image":"img:1"}})"));
      stop(*p);
    }
    std::ifstream in(node.ledger(), std::ios::binary);
    text.str("");
    text << in.rdbuf();
    if (text.str().find(R"("instanceId")") != std::string::npos) break;
  }
  Value ledger = Value::parse(text.str());
  Value& instances = ledger["instances"];
  if (!instances.is_object() || instances.empty()) throw std::runtime_error("the provider saved no instance");
  const Value one = instances.begin().value();
  instances = Value::object();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = core::Uuid::v4().str();
    Value entry = one;
    entry["instance"]["instanceId"] = id;
    entry["instance"]["name"] = fmt::format("srv-{}", i);
    instances[id] = std::move(entry);
  }
  Node::write_private(node.ledger(), ledger.dump());
}

// ---- at the agent's pace

// What the kernel counts for process `pid` at one moment.
struct Sample {
  double cpu_us = 0;        // clock ticks of the whole process
  std::uint64_t run_ns = 0;  // the scheduler's own count, live threads only
  std::uint64_t switches = 0;  // voluntary and involuntary, all live threads
  double rss_mib = 0;
  std::size_t fds = 0;
  std::size_t threads = 0;
};

std::uint64_t status_number(const std::string& text, std::string_view key) {
  const auto at = text.find(key);
  if (at == std::string::npos) return 0;
  return std::stoull(text.substr(at + key.size()));
}

Sample sample(pid_t pid) {
  Sample out;
  out.cpu_us = cpu_us(pid);
  const std::string proc = "/proc/" + std::to_string(pid);
  for (const auto& task : fs::directory_iterator(proc + "/task")) {
    std::ifstream in(task.path() / "status");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out.switches += status_number(text, "voluntary_ctxt_switches:") + status_number(text, "nonvoluntary_ctxt_switches:");
    std::ifstream sched(task.path() / "schedstat");
    std::uint64_t ran = 0;
    if (sched >> ran) out.run_ns += ran;
    ++out.threads;
  }
  std::ifstream status(proc + "/status");
  const std::string text((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
  out.rss_mib = static_cast<double>(status_number(text, "VmRSS:")) / 1024.0;
  for ([[maybe_unused]] const auto& fd : fs::directory_iterator(proc + "/fd")) ++out.fds;
  return out;
}

std::string engine_socket() {
  const char* v = std::getenv("ZELK_ENGINE_SOCKET");
  return v != nullptr ? v : "";
}

// The ready frame's lists of task actions.
struct TaskActions {
  std::set<std::string> host_task;    // a call carries a task id
  std::set<std::string> cooperative;  // and a task generation
};
TaskActions task_actions(const Value& ready) {
  TaskActions out;
  for (const auto& a : ready.value("asyncActions", Value::array())) out.host_task.insert(a.get<std::string>());
  for (const auto& a : ready.value("cooperativeActions", Value::array())) out.cooperative.insert(a.get<std::string>());
  return out;
}

std::unique_ptr<t::PluginProcess> start_ready(const std::string& program, const Node& node, Value& ready) {
  t::ProcessOptions options{program, {}, {}, {"ZELK_AGENT_BOOT_ID"}};
  options.env = {{"ZELK_NODE_STATE_DIRECTORY", node.state().string()},
                 {"ZELK_PLUGIN_CONFIG_PATH", node.config().string()}};
  auto p = std::make_unique<t::PluginProcess>(options);
  p->send(t::hello());
  ready = p->read_json(std::chrono::seconds(30));
  if (ready.value("type", "") != "ready") throw std::runtime_error("no ready frame: " + ready.dump() + p->stderr_text());
  return p;
}

// One call at a time, and its reply; other frames are passed over.
class Caller {
 public:
  Caller(t::PluginProcess& p, TaskActions actions) : p_(p), actions_(std::move(actions)) {}

  std::string body(std::uint64_t seq, std::string_view action, const std::string& input) const {
    std::string extra;
    if (actions_.host_task.contains(std::string(action))) extra += fmt::format(R"(,"taskId":"t{}")", seq);
    if (actions_.cooperative.contains(std::string(action))) extra += R"(,"taskGeneration":1)";
    return fmt::format(R"({{"type":"call","sequence":{},"requestId":"r{}","action":"{}","input":{}{}}})", seq, seq,
                       action, input, extra);
  }
  std::uint64_t send(std::string_view action, const std::string& input) {
    const std::uint64_t seq = ++next_;
    if (!p_.write_frame(body(seq, action, input))) throw std::runtime_error("plugin input closed");
    return seq;
  }
  // The next reply (result or error) with its sequence.
  std::pair<std::uint64_t, Value> next_reply(std::chrono::seconds limit = std::chrono::seconds(120)) {
    for (;;) {
      auto text = p_.read_frame(limit);
      if (!text) throw std::runtime_error("plugin output ended: " + p_.stderr_text());
      Value v = Value::parse(*text);
      const std::string type = v.value("type", "");
      if (type != "result" && type != "error") continue;
      return {v.value("sequence", std::uint64_t{0}), std::move(v)};
    }
  }
  Value call(std::string_view action, const std::string& input) {
    const std::uint64_t seq = send(action, input);
    for (;;) {
      auto [got, v] = next_reply();
      if (got == seq) return v;
    }
  }
  // Calls again while the operations lock is busy.
  Value call_retried(std::string_view action, const std::string& input) {
    for (int i = 0;; ++i) {
      Value v = call(action, input);
      if (v.value("type", "") == "result" || v.value("code", "") != "unavailable" || i > 200) return v;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  t::PluginProcess& p_;
  TaskActions actions_;
  std::uint64_t next_ = 0;
};

std::string instance_config() {
  const char* image = std::getenv("ZELK_TEST_IMAGE");
  return fmt::format(R"({{"mode":"docker","image":"{}","args":["sh","-c","trap 'exit 0' TERM; while true; do sleep 1; done"]}})",
                     image != nullptr ? image : "zelk-test/busybox:latest");
}

// The run a start's result names.
std::string run_id(const Value& started) {
  return started.value("output", Value::object()).value("run", Value::object()).value("runId", "");
}

void measure_idle(const Program& prog) {
  Node node(engine_socket());
  Value ready;
  auto p = start_ready(prog.path, node, ready);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Sample a = sample(p->pid());
  std::this_thread::sleep_for(std::chrono::seconds(20));
  const Sample b = sample(p->pid());
  std::printf("%-12s %-5s idle 20 s: cpu %.3f s  context switches %llu  threads %zu  resident %.1f MiB\n", "idle",
              prog.label.c_str(), (b.cpu_us - a.cpu_us) / 1e6,
              static_cast<unsigned long long>(b.switches - a.switches), b.threads, b.rss_mib);
  std::fflush(stdout);
  stop(*p);
}

constexpr std::size_t kPacedNodeInstances = 150;

// `instances`: saved on the node first (none: an empty node).
void measure_paced(const Program& prog, const char* name, std::size_t instances) {
  Node node(engine_socket());
  if (instances > 0) fill_ledger(prog.path, node, instances);
  Value ready;
  auto p = start_ready(prog.path, node, ready);
  Caller caller(*p, task_actions(ready));
  for (int i = 0; i < 20; ++i) caller.call("instance.list", "{}");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  constexpr int kCalls = 200;
  const auto period = std::chrono::milliseconds(50);
  std::vector<double> latencies;
  const Sample a = sample(p->pid());
  auto next = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    std::this_thread::sleep_until(next);
    next += period;
    const auto begin = Clock::now();
    const Value v = caller.call("instance.list", "{}");
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    if (v.value("type", "") != "result") throw std::runtime_error("instance.list failed: " + v.dump());
  }
  const Sample b = sample(p->pid());
  // Clock ticks charge a mostly idle process in whole ticks; the scheduler's
  // count is exact, but loses threads that ended in between.
  std::printf("%-12s %-5s 20 calls/s for 10 s, ledger %.0f KiB: cpu %.3f ms/call (scheduler %.3f ms/call, threads %zu "
              "-> %zu)  %.1f context switches/call  p50 %.0f us  p99 %.0f us\n",
              name, prog.label.c_str(), static_cast<double>(fs::file_size(node.ledger())) / 1024.0,
              (b.cpu_us - a.cpu_us) / 1e3 / kCalls,
              static_cast<double>(b.run_ns - a.run_ns) / 1e6 / kCalls, a.threads, b.threads,
              static_cast<double>(b.switches - a.switches) / kCalls, percentile(latencies, 0.5),
              percentile(latencies, 0.99));
  std::fflush(stdout);
  stop(*p);
}

// Saves `count` instances; their ids.
std::vector<std::string> save_instances(Caller& caller, std::size_t count) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) {
    const Value v = caller.call_retried(
        "instance.save", fmt::format(R"({{"createId":"{}","name":"m{}","config":{}}})", core::Uuid::v4().str(), i,
                                     instance_config()));
    const std::string id = v.value("output", Value::object()).value("instanceId", "");
    if (id.empty()) throw std::runtime_error("instance.save gave no id: " + v.dump());
    ids.push_back(id);
  }
  return ids;
}

void delete_instances(Caller& caller, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    const Value v = caller.call_retried("instance.delete", fmt::format(R"({{"instanceId":"{}"}})", id));
    if (v.value("type", "") != "result") std::fprintf(stderr, "delete %s: %s\n", id.c_str(), v.dump().c_str());
  }
}

// Stops the run the instance reports, if it is still live.
void stop_current_run(Caller& caller, const std::string& id) {
  const std::string key = fmt::format(R"({{"instanceId":"{}"}})", id);
  const Value view = caller.call_retried("instance.get", key);
  const Value run = view.value("output", Value::object()).value("run", Value::object());
  const std::string state = run.value("state", "");
  if (run.value("runId", "").empty() || state == "stopped" || state == "exited") return;
  const Value stopped = caller.call_retried(
      "instance.stop", fmt::format(R"({{"instanceId":"{}","runId":"{}"}})", id, run.value("runId", "")));
  if (stopped.value("type", "") != "result") std::fprintf(stderr, "stop %s: %s\n", id.c_str(), stopped.dump().c_str());
}

void measure_mixed(const Program& prog, int seconds) {
  Node node(engine_socket());
  Value ready;
  auto p = start_ready(prog.path, node, ready);
  Caller caller(*p, task_actions(ready));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Sample before = sample(p->pid());
  const std::vector<std::string> ids = save_instances(caller, 20);
  std::map<std::string, std::string> runs;  // the last run started, by instance
  std::mt19937 rng(7);
  const char* kinds[] = {"instance.list", "instance.get", "instance.save", "instance.start", "instance.stop"};
  std::map<std::uint64_t, std::pair<int, std::string>> sent;  // kind and instance
  std::map<std::string, std::size_t> ok;
  std::map<std::string, std::size_t> refused;
  auto issue = [&] {
    const int kind = static_cast<int>(rng() % 5);
    const std::string& id = ids[rng() % ids.size()];
    std::string input;
    switch (kind) {
      case 0: input = "{}"; break;
      case 1: input = fmt::format(R"({{"instanceId":"{}"}})", id); break;
      case 2: input = fmt::format(R"({{"instanceId":"{}","name":"m","config":{}}})", id, instance_config()); break;
      case 3: input = fmt::format(R"({{"instanceId":"{}"}})", id); break;
      default: {
        const auto run = runs.find(id);
        input = run == runs.end() ? fmt::format(R"({{"instanceId":"{}"}})", id)
                                  : fmt::format(R"({{"instanceId":"{}","runId":"{}"}})", id, run->second);
      }
    }
    sent[caller.send(kinds[kind], input)] = {kind, id};
  };
  for (std::size_t i = 0; i < kInFlight; ++i) issue();
  double max_rss = 0;
  std::size_t calls = 0;
  const auto begin = Clock::now();
  auto next_sample = begin;
  while (Clock::now() - begin < std::chrono::seconds(seconds)) {
    auto [seq, v] = caller.next_reply();
    const auto it = sent.find(seq);
    if (it == sent.end()) continue;
    const int kind = it->second.first;
    if (v.value("type", "") == "result") {
      ++ok[kinds[kind]];
      if (kind == 3) runs[it->second.second] = run_id(v);
    } else {
      ++refused[kinds[kind]];
    }
    sent.erase(it);
    ++calls;
    issue();
    if (Clock::now() >= next_sample) {
      max_rss = std::max(max_rss, sample(p->pid()).rss_mib);
      next_sample += std::chrono::seconds(1);
    }
  }
  while (!sent.empty()) {
    auto [seq, v] = caller.next_reply();
    sent.erase(seq);
  }
  const double load_seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const Sample after_load = sample(p->pid());
  // Replies to starts arrive in any order, so the last one seen need not name
  // the run that is current: stop whatever run each instance reports now.
  for (const auto& id : ids) stop_current_run(caller, id);
  delete_instances(caller, ids);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const Sample after = sample(p->pid());
  std::printf("%-12s %-5s %d s, %.0f calls/s: resident max %.1f MiB (%.1f at start, %.1f after the load, %.1f after the "
              "deletes)  descriptors %zu before, %zu after  threads %zu\n",
              "mixed", prog.label.c_str(), seconds, static_cast<double>(calls) / load_seconds, max_rss, before.rss_mib,
              after_load.rss_mib, after.rss_mib, before.fds, after.fds, after.threads);
  for (const char* k : kinds) std::printf("             %-15s %8zu answered  %8zu refused\n", k, ok[k], refused[k]);
  std::fflush(stdout);
  stop(*p);
}

void measure_sequential(const Program& prog, int pairs) {
  Node node(engine_socket());
  Value ready;
  auto p = start_ready(prog.path, node, ready);
  Caller caller(*p, task_actions(ready));
  const std::vector<std::string> ids = save_instances(caller, 1);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Sample before = sample(p->pid());
  const auto ledger_before = fs::file_size(node.ledger());
  const std::string key = fmt::format(R"({{"instanceId":"{}")", ids[0]);
  for (int i = 0; i < pairs; ++i) {
    const Value started = caller.call_retried("instance.start", key + "}");
    const std::string run = run_id(started);
    if (run.empty()) throw std::runtime_error("instance.start failed: " + started.dump());
    const Value stopped = caller.call_retried("instance.stop", fmt::format(R"({},"runId":"{}"}})", key, run));
    if (stopped.value("type", "") != "result") throw std::runtime_error("instance.stop failed: " + stopped.dump());
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const Sample after = sample(p->pid());
  const auto ledger_after = fs::file_size(node.ledger());
  delete_instances(caller, ids);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const Sample deleted = sample(p->pid());
  std::printf("%-12s %-5s %d start/stop pairs: resident %.1f -> %.1f MiB, %.1f after the delete  descriptors %zu -> "
              "%zu -> %zu  ledger %.0f -> %.0f KiB\n",
              "sequential", prog.label.c_str(), pairs, before.rss_mib, after.rss_mib, deleted.rss_mib, before.fds,
              after.fds, deleted.fds, ledger_before / 1024.0, ledger_after / 1024.0);
  std::fflush(stdout);
  stop(*p);
}

}  // namespace

int main(int argc, char** argv) {
  std::string old_dir;
  std::string only;
  int mixed_seconds = 240;
  int pairs = 300;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--old" && i + 1 < argc) old_dir = argv[++i];
    if (a == "--only" && i + 1 < argc) only = argv[++i];
    if (a == "--mixed-seconds" && i + 1 < argc) mixed_seconds = std::stoi(argv[++i]);
    if (a == "--pairs" && i + 1 < argc) pairs = std::stoi(argv[++i]);
  }
  auto wanted = [&](const std::string& name) { return only.empty() || only == name; };
  std::vector<Program> providers;
  std::vector<Program> kits;
  if (!old_dir.empty()) {
    providers.push_back({"old", old_dir + "/vantreel"});
    kits.push_back({"old", old_dir + "/ombrel_test_plugin"});
  }
  providers.push_back({"new", VANTREEL_BINARY});
  kits.push_back({"new", OMBREL_TEST_PLUGIN});

  try {
    auto run = [&](const std::string& name, const std::vector<Program>& programs, bool with_node,
                   const CallMaker& make, std::size_t warm, std::size_t calls,
                   const std::function<void(const Node&)>& prepare = {},
                   Clock::duration limit = std::chrono::seconds(60)) {
      if (!wanted(name)) return;
      for (const auto& prog : programs) {
        std::optional<Node> node;
        if (with_node) node.emplace();
        if (prepare) prepare(*node);
        auto p = start(prog.path, with_node ? &*node : nullptr);
        std::uint64_t next = 0;
        if (warm > 0) drive(*p, next, warm, make);
        report(name, prog.label, drive(*p, next, calls, make, limit));
        stop(*p);
      }
    };

    if (wanted("echo")) {
      auto p = start(FRAME_ECHO, nullptr, false);
      std::uint64_t next = 0;
      drive(*p, next, 20'000, simple("echo"));
      report("echo", "bare", drive(*p, next, 400'000, simple("echo")));
      p->close_input();
      p->wait_exit();
    }
    run("kit", kits, false, simple("echo"), 5'000, 200'000);
    run("kit-blocked", kits, false, eight_of(simple("echo"), simple("block", R"({"ms":250})")), 0, 100'000,
        {}, std::chrono::seconds(5));
    run("list", providers, true, simple("instance.list"), 5'000, 100'000);
    run("unknown", providers, true, simple("no.such.action"), 5'000, 100'000);

    // The lease lock, held by this process for the whole measure.
    auto hold_lease_lock = [](const Node& node) {
      const fs::path dir = node.state() / "sorvane";
      fs::create_directory(dir);
      fs::permissions(dir, fs::perms::owner_all);
      const int fd = ::open((dir / "operations.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("cannot hold the lease lock");
      // Kept open (and locked) until this process ends.
    };
    const CallMaker save = simple(
        "instance.save", R"({"createId":"6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f","name":"b","config":{"mode":"docker",)"
                         R"("image":"img:1","networkMode":"bridge","cpuCores":[]}})");
    run("list-leased", providers, true, eight_of(simple("instance.list"), save), 0, 100'000, hold_lease_lock,
        std::chrono::seconds(5));

    for (const auto& prog : providers) {
      if (!wanted("list-10k")) break;
      Node node;
      fill_ledger(prog.path, node, 10'000);
      auto p = start(prog.path, &node);
      std::uint64_t next = 0;
      drive(*p, next, 64, simple("instance.list"));
      report("list-10k", prog.label, drive(*p, next, 640, simple("instance.list")));
      stop(*p);
    }

    for (const auto& prog : providers) {
      if (wanted("idle")) measure_idle(prog);
    }
    for (const auto& prog : providers) {
      if (wanted("paced")) measure_paced(prog, "paced", 0);
      if (wanted("paced-node")) measure_paced(prog, "paced-node", kPacedNodeInstances);
    }
    // The Engine measures only where asked for by name.
    for (const auto& prog : providers) {
      if (only == "mixed") measure_mixed(prog, mixed_seconds);
      if (only == "sequential") measure_sequential(prog, pairs);
    }

    if (wanted("start")) {
      for (const auto& prog : providers) measure_start(prog.label + " provider", prog.path, true);
      for (const auto& prog : kits) measure_start(prog.label + " kit", prog.path, false);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
