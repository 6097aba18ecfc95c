// CPU cost of resource sampling against the real Engine, beside the docker
// CLI doing the same for the same container:
//
//   one sample          instance.resources.get (new client, probe, 7 Engine
//                       requests)  vs  `docker stats --no-stream <id>`
//   a watch per minute  resourceWatch's loop (one client, 5 requests per
//                       sample, 2 s pause) for a minute  vs  `docker stats
//                       --no-stream` as often in that minute, and vs
//                       `docker stats <id>` streaming for a minute
//
// CPU is user + system time of this process (the sampler) or of the docker
// CLI child; the Engine's own time is shown beside it (dockerd's from
// /proc, noisy when others use the same Engine).
//
//   vantreel_resources_bench [samples=10] [watch_seconds=60]
//
// Needs the Engine at ZELK_TEST_ENGINE_SOCKET (default /var/run/docker.sock) and
// the image ZELK_TEST_IMAGE (default zelk-test/busybox:latest).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "core/uuid.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/engine/create_body.hpp"
#include "vantreel/engine/identity.hpp"
#include "vantreel/reconcile/run_generation.hpp"
#include "vantreel/resources/sampling.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel_testing/env.hpp"

namespace {

using namespace vantreel;
using namespace vantreel::reconcile;
using namespace vantreel::resources;
using Clock = std::chrono::steady_clock;

// The ledger's file work runs on the runtime's blocking pool.
template <class T>
T run(boost::asio::awaitable<T> routine) {
  return boost::asio::co_spawn(ombrel::Runtime::current().workers(), std::move(routine), boost::asio::use_future)
      .get();
}


std::string shell_out(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// User + system CPU seconds of this process or of its waited-for children.
double cpu(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// dockerd's user + system CPU seconds, or -1 when it cannot be read.
double engine_cpu(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (pid.empty() || close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) stime = std::stod(f);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Cost {
  double wall = 0;    // seconds
  double own = 0;     // CPU seconds of the sampler or the CLI
  double engine = 0;  // CPU seconds of dockerd
};

void print(const char* what, const Cost& c, double divisor, const char* unit) {
  std::printf("  %-44s wall %8.1f ms   cpu %7.2f ms   engine cpu %7.2f ms  %s\n", what, c.wall * 1e3 / divisor,
              c.own * 1e3 / divisor, c.engine * 1e3 / divisor, unit);
}

// Runs `docker args...` to its end; false on a failure.
bool run_docker(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>("docker")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execvp("docker", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  ombrel::Runtime runtime(2, 2);
  const int samples = argc > 1 ? std::atoi(argv[1]) : 10;
  const int watch_seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const std::string socket = vantreel::testing::machine::engine_socket();
  const std::string image = vantreel::testing::machine::test_image();
  const std::string dockerd = shell_out("pidof dockerd | cut -d' ' -f1");

  // The instance: a ledger that binds a limited, owned, running container.
  char tmpl[] = "/tmp/vantreel-resources-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const core::Uuid node = core::Uuid::v4(), instance = core::Uuid::v4(), run_id = core::Uuid::v4(),
                   nonce = core::Uuid::v4();
  const std::string digest(64, 'b');
  {
    std::ofstream(dir / "node-identity.json") << "{\"nodeId\":\"" + node.str() + "\"}";
    std::filesystem::permissions(dir / "node-identity.json", std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_write);
  }
  std::vector<std::string> run_args = {"run", "-d", "-t", "-i", "--network", "host", "--cpus", "1.5", "--memory",
                                       "256m", "--pids-limit", "64", "--label", "io.zelk.test.bench=resources"};
  for (const auto& label : engine::build_owner_labels(node, instance, nonce, digest)) {
    run_args.push_back("--label");
    run_args.push_back(label.first + "=" + label.second);
  }
  std::string run_command = "docker";
  for (const auto& a : run_args) run_command += " '" + a + "'";
  run_command += " " + image + " sh -c 'while true; do sleep 1; done'";
  const std::string id = shell_out(run_command);
  if (!engine::is_container_id(id)) {
    std::fprintf(stderr, "cannot start the container: %s\n", id.c_str());
    return 1;
  }
  auto client = engine::new_engine_client(socket).value();
  auto engine_id = run([&]() -> boost::asio::awaitable<std::string> {
    auto probed = co_await engine::probe_engine_identity(client);
    co_return probed ? probed->engine_id : std::string();
  }());
  auto started_at = run([&]() -> boost::asio::awaitable<std::string> {
    auto inspected = co_await engine::inspect_container(client, id);
    if (!inspected) co_return std::string();
    auto parsed = parse_started_at(inspected->state.started_at);
    co_return parsed && *parsed ? **parsed : std::string();
  }());
  auto context = open_docker_context(dir, Settings{socket}).value();
  Data data;
  data.engine = EngineBinding{socket, engine_id};
  Entry entry;
  entry.instance.instance_id = instance;
  entry.instance.state = InstanceState::Running;
  Run r;
  r.run_id = run_id;
  r.state = InstanceState::Running;
  r.container_id = id;
  r.started_at = started_at;
  entry.instance.run = r;
  entry.binding = Binding{nonce, digest, id, false};
  data.instances.emplace(instance, entry);
  (void)save_state(acquire_operations_lock(context->paths).value(), data);

  std::printf("vantreel resource sampling vs docker CLI, container %.12s (%d samples, %d s watch)\n", id.c_str(),
              samples, watch_seconds);
  bool ok = true;

  // One sample, as instance.resources.get takes it.
  Cost action;
  {
    const auto w0 = Clock::now();
    const double c0 = cpu(RUSAGE_SELF), e0 = engine_cpu(dockerd);
    for (int i = 0; i < samples && ok; ++i) {
      auto result = run(get_instance_resources(context, ResourceQuery{instance.str(), run_id.str()}));
      if (!result) {
        std::fprintf(stderr, "sample failed: %s\n", result.error().message.c_str());
        ok = false;
      }
    }
    action = {std::chrono::duration<double>(Clock::now() - w0).count(), cpu(RUSAGE_SELF) - c0,
              engine_cpu(dockerd) - e0};
  }
  Cost cli;
  {
    const auto w0 = Clock::now();
    const double c0 = cpu(RUSAGE_CHILDREN), e0 = engine_cpu(dockerd);
    for (int i = 0; i < samples && ok; ++i) ok = run_docker({"stats", "--no-stream", id});
    cli = {std::chrono::duration<double>(Clock::now() - w0).count(), cpu(RUSAGE_CHILDREN) - c0,
           engine_cpu(dockerd) - e0};
  }
  std::printf("one sample (mean of %d):\n", samples);
  print("instance.resources.get", action, samples, "per sample");
  print("docker stats --no-stream", cli, samples, "per run");

  // A watch for a minute: the stream's loop on one client.
  Cost watch;
  int watched = 0;
  if (ok) {
    const ResourceIds ids{instance, run_id};
    auto target = run(bind_resource_sampling(*context, ids)).value();
    auto stream_client = engine::new_engine_client(socket).value();
    const auto w0 = Clock::now();
    const double c0 = cpu(RUSAGE_SELF), e0 = engine_cpu(dockerd);
    const auto end = w0 + std::chrono::seconds(watch_seconds);
    watched = run([&]() -> boost::asio::awaitable<int> {
      int n = 0;
      while (Clock::now() < end) {
        auto sample = co_await sample_within_deadline(*context, target, ids, stream_client);
        if (!sample) co_return -1;
        const std::string text = serialize_resource_sample(*sample);
        if (text.empty()) co_return -1;
        ++n;
        co_await ombrel::sleep_for(kWatchPause);
      }
      co_return n;
    }());
    ok = watched > 0;
    watch = {std::chrono::duration<double>(Clock::now() - w0).count(), cpu(RUSAGE_SELF) - c0,
             engine_cpu(dockerd) - e0};
  }
  Cost streaming;
  if (ok) {
    const auto w0 = Clock::now();
    const double c0 = cpu(RUSAGE_CHILDREN), e0 = engine_cpu(dockerd);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execlp("docker", "docker", "stats", id.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::sleep(static_cast<unsigned>(watch_seconds));
    // The CLI does not end on SIGTERM while it streams.
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    streaming = {std::chrono::duration<double>(Clock::now() - w0).count(), cpu(RUSAGE_CHILDREN) - c0,
                 engine_cpu(dockerd) - e0};
  }
  if (ok) {
    const double minutes = watch.wall / 60.0;
    std::printf("a watch per minute (%d samples in %.1f s):\n", watched, watch.wall);
    print("resourceWatch sampling loop", {watch.wall, watch.own / minutes, watch.engine / minutes}, 1,
          "cpu per minute (wall: whole run)");
    const double per_minute = watched / minutes;
    print("docker stats --no-stream, as often", {cli.wall, cli.own / samples * per_minute, cli.engine / samples * per_minute},
          1, "cpu per minute (wall: whole loop)");
    print("docker stats (streaming)", {streaming.wall, streaming.own * 60.0 / streaming.wall,
                                       streaming.engine * 60.0 / streaming.wall},
          1, "cpu per minute (wall: whole run)");
  }

  run_docker({"rm", "-f", id});
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
