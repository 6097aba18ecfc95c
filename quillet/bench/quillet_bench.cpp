// The executor under load, started as the service manager would (socket on
// descriptor 3, a private mount namespace with a fresh ext4 /data):
//
// - peak resident memory while 1, 16 and 64 connections each have a 4 MiB
//   Write frame in flight, as a multiple of the bytes in flight;
// - Stat and Read of a small file through the executor, each beside the same
//   system calls made directly, and the ratio of the two.
//
// Must run as root. A case whose memory would not fit in what the machine
// has available (estimated from the one-connection case) is skipped.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness.hpp"

namespace {

namespace t = quillet::testing;
using nlohmann::json;

constexpr std::size_t kFrameBody = 4194304;  // the largest request frame body
constexpr std::size_t kSmallFile = 1024;

// A field of /proc/<pid>/status or /proc/meminfo in bytes ("VmHWM", ...).
std::uint64_t kib_field(const std::string& file, const std::string& field) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  throw std::runtime_error(fmt::format("no {} in {}", field, file));
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// A running executor over its own scratch /data.
struct Service {
  t::ScratchData data;
  t::Listener listener;
  std::optional<t::Executor> executor;

  Service() : listener(t::make_unix_listener(data.work_dir())) {}
  void start() {
    t::LaunchOptions options;
    options.root_dir = data.root_dir();
    options.args = t::default_arguments(data);
    options.activation_fd = listener.fd;
    executor.emplace(options);
    t::wait_until_serving(listener.path);
  }
  t::Client peer() {
    auto client = t::Client::connect_as(listener.path, t::kPeerUid);
    timeval patient{600, 0};  // decoding many large frames at once can take long on a busy machine
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &patient, sizeof patient);
    return client;
  }
  std::uint64_t peak() const { return kib_field(fmt::format("/proc/{}/status", executor->pid()), "VmHWM"); }
};

// The length header and a body of exactly kFrameBody bytes: `head`, then
// `unit` repeated (comma-separated when `commas`), then `tail`, with
// whitespace before the head's last byte making up the size.
std::string frame_of(const std::string& head, const std::string& unit, const std::string& tail, bool commas) {
  std::string body = head;
  body.reserve(kFrameBody);
  for (bool first = true; body.size() + unit.size() + 1 + tail.size() <= kFrameBody; first = false) {
    if (!first && commas) body += ',';
    body += unit;
  }
  body += tail;
  const std::size_t cut = head.size() - 1;
  body = body.substr(0, cut) + std::string(kFrameBody - body.size(), ' ') + body.substr(cut);
  if (body.size() != kFrameBody) throw std::runtime_error("frame size");
  std::string frame = {static_cast<char>(kFrameBody >> 24), static_cast<char>(kFrameBody >> 16),
                       static_cast<char>(kFrameBody >> 8), static_cast<char>(kFrameBody)};
  return frame + body;
}

// The request shapes measured, each a scoped frame of kFrameBody bytes: the
// Write of a byte string (single-digit byte values), and Stat requests whose
// ignored member (or path) holds a shape that costs a reader the most.
struct FrameShape {
  const char* name;
  std::string frame;
};

std::vector<FrameShape> frame_shapes() {
  const std::string scoped = fmt::format(R"({{"generation":"{}","request":)", t::kGeneration);
  const std::string stat = scoped + R"({"Stat":{"path":"small","ignored":)";
  return {
      {"byte array (Write data)", frame_of(scoped + R"({"Write":{"data":[)", "7", "]}}}", true)},
      {"nested empty arrays, ignored key", frame_of(stat + "[", "[]", "]}}}", true)},
      {"many small objects, ignored key", frame_of(stat + "[", R"({"a":1})", "]}}}", true)},
      {"long string, ignored key", frame_of(stat + "\"", "abcdefgh", "\"}}}", false)},
      {"long string, kept (path)", frame_of(scoped + R"({"Stat":{"path":")", "abcdefgh", "\"}}}", false)},
  };
}

struct MemoryFigure {
  std::size_t connections = 0;
  std::uint64_t idle = 0;  // peak before the frames
  std::uint64_t peak = 0;
  std::uint64_t in_flight = 0;
};

// Every connection first begins a write, then sends its frame but the last
// byte; the last bytes go out together, so the executor reads, decodes and
// answers all frames at once.
MemoryFigure measure_frames(std::size_t connections, const std::string& frame) {
  Service service;
  service.start();
  std::vector<t::Client> clients;
  for (std::size_t i = 0; i < connections; ++i) {
    clients.push_back(service.peer());
    auto begun = clients.back().scoped({{"BeginWrite", {{"path", fmt::format("f{}", i)}, {"mode", "CreateNew"}}}});
    if (!begun.contains("Ok")) throw std::runtime_error("BeginWrite: " + begun.dump());
  }
  MemoryFigure figure;
  figure.connections = connections;
  figure.idle = service.peak();
  const std::string head = frame.substr(0, frame.size() - 1);
  const std::string last = frame.substr(frame.size() - 1);
  for (auto& client : clients) client.send_raw(head);
  for (auto& client : clients) client.send_raw(last);
  for (auto& client : clients) {
    auto reply = client.receive_body();
    if (!reply) throw std::runtime_error("no reply to a Write frame");
  }
  figure.peak = service.peak();
  figure.in_flight = connections * frame.size();
  return figure;
}

void report_memory() {
  std::printf("Peak resident memory with one %.0f MiB request frame in flight per connection\n",
              mib(kFrameBody + 4));
  std::printf("%-34s %12s %10s %10s %14s %22s\n", "shape", "connections", "idle MiB", "peak MiB", "in flight MiB",
              "peak / bytes in flight");
  for (const auto& shape : frame_shapes()) {
    std::optional<double> per_frame;
    for (std::size_t connections : {1, 16, 64}) {
      if (per_frame) {
        auto need = static_cast<std::uint64_t>(*per_frame * static_cast<double>(connections) * 1.25);
        auto available = kib_field("/proc/meminfo", "MemAvailable");
        if (need + (std::uint64_t{2} << 30) > available) {
          std::printf("%-34s %12zu  skipped: about %.0f MiB needed, %.0f MiB available\n", shape.name, connections,
                      mib(need), mib(available));
          continue;
        }
      }
      auto figure = measure_frames(connections, shape.frame);
      if (!per_frame) per_frame = static_cast<double>(figure.peak - figure.idle);
      std::printf("%-34s %12zu %10.1f %10.1f %14.1f %22.2f\n", shape.name, connections, mib(figure.idle),
                  mib(figure.peak), mib(figure.in_flight),
                  static_cast<double>(figure.peak) / static_cast<double>(figure.in_flight));
      std::fflush(stdout);
    }
  }
}

// ---- Stat and Read beside the plain system calls ---------------------------

Service* running = nullptr;

int open_beneath(int dir, const char* path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
}

std::string scoped_body(const json& request) {
  return json{{"generation", t::kGeneration}, {"request", request}}.dump();
}

void round_trips(benchmark::State& state, t::Client& client, const std::string& body) {
  auto first = client.call(json::parse(body));
  if (!first.contains("Ok")) {
    state.SkipWithError(first.dump().c_str());
    return;
  }
  for (auto _ : state) {
    client.send_body(body);
    auto reply = client.receive_body();
    if (!reply) {
      state.SkipWithError("no reply");
      break;
    }
    benchmark::DoNotOptimize(reply->data());
  }
}

void QuilletStat(benchmark::State& state) {
  auto client = running->peer();
  round_trips(state, client, scoped_body({{"Stat", {{"path", "small"}}}}));
}

// What the executor does for a Stat: open beneath the root with the path
// flag, fstat, close.
void DirectStat(benchmark::State& state) {
  int data = ::open(running->data.data_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (auto _ : state) {
    int fd = open_beneath(data, "small", O_PATH);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      state.SkipWithError("stat");
      break;
    }
    benchmark::DoNotOptimize(st.st_ino);
    ::close(fd);
  }
  ::close(data);
}

void QuilletRead(benchmark::State& state) {
  auto client = running->peer();
  auto opened = client.scoped({{"OpenRead", {{"path", "small"}}}});
  if (!opened.contains("Ok")) {
    state.SkipWithError(opened.dump().c_str());
    return;
  }
  round_trips(state, client, scoped_body({{"Read", {{"offset", 0}, {"size", kSmallFile}}}}));
}

// What the executor does for a Read of an opened file: one pread.
void DirectRead(benchmark::State& state) {
  int data = ::open(running->data.data_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int fd = open_beneath(data, "small", O_RDONLY | O_NOCTTY | O_NONBLOCK);
  std::vector<char> buffer(kSmallFile);
  for (auto _ : state) {
    if (::pread(fd, buffer.data(), buffer.size(), 0) != static_cast<ssize_t>(kSmallFile)) {
      state.SkipWithError("pread");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  ::close(fd);
  ::close(data);
}

BENCHMARK(QuilletStat)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(DirectStat)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(QuilletRead)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(DirectRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Keeps the time per iteration of every run for the ratios.
class Recorder : public benchmark::ConsoleReporter {
 public:
  Recorder() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) times[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "quillet_bench must run as root\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  try {
    report_memory();

    Service service;
    {
      std::ofstream out(service.data.data_path("small"), std::ios::binary);
      out << std::string(kSmallFile, 'x');
    }
    ::chmod(service.data.data_path("small").c_str(), 0644);
    service.start();
    running = &service;
    std::printf("\nStat and Read of a %zu-byte file\n", kSmallFile);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    running = nullptr;
    for (const auto& [through, direct] :
         {std::pair{"QuilletStat", "DirectStat"}, std::pair{"QuilletRead", "DirectRead"}}) {
      auto a = recorder.times.find(through);
      auto b = recorder.times.find(direct);
      if (a == recorder.times.end() || b == recorder.times.end() || b->second <= 0) continue;
      std::printf("%s / %s: %.1f\n", through, direct, a->second / b->second);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quillet_bench: %s\n", error.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
