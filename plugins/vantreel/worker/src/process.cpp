/*
 * Takes the program from its arguments to its exit status. process_main builds the runtime and
 * blocks on main_async_body, which picks worker, version or owner mode and returns a Status. A
 * failed Status is printed to standard error with its chain of causes and ends the process with 1,
 * a good one with 0.
 */
#include "core/utf8.hpp"
#include "vantreel/worker/process.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "ombrel/plugin.hpp"
#include "vantreel/owner/owner.hpp"
#include "vantreel/records/provider.hpp"
#include "vantreel/worker/registration.hpp"

namespace vantreel::worker {
namespace {

ombrel::Status fail(std::string_view message) { return std::unexpected(ombrel::Error(std::string(message))); }

// The owner command's argument ladder, then the command (owner.hpp).
ombrel::Async<ombrel::Status> run_owner_mode(std::vector<std::string> args) {
  // The order matters: each size check comes before the argument it guards is read. For example,
  // "owner check --state" gives three arguments, passes the first two checks and stops at the
  // missing path.
  if (args.size() < 2 || !core::is_valid_utf8(args[1])) co_return fail("缺少 owner 子命令");
  if (args.size() < 3 || args[2] != "--state") co_return fail("owner 需要 --state");
  if (args.size() < 4) co_return fail("缺少节点状态路径");
  if (args.size() > 4) co_return fail("owner 参数过多");
  if (args[1] != "check" && args[1] != "retire") co_return fail("owner 需要 check 或 retire");
  std::filesystem::path state_dir(args[3]);
  co_return co_await owner::run_owner_command(std::move(args[1]), std::move(state_dir));
}

ombrel::Async<ombrel::Status> run_worker_mode() {
  const char* state_dir = std::getenv("ZELK_NODE_STATE_DIRECTORY");
  // An empty variable counts as unset, so an empty path never reaches the worker definition.
  if (state_dir == nullptr || *state_dir == '\0') co_return fail("宿主未传入节点状态目录");
  auto builder = build_worker_definition(std::filesystem::path(state_dir));
  co_return co_await ombrel::serve_plugin(std::string(kProviderId), std::string(kPluginVersion), std::move(builder));
}

}  // namespace

// A single cause is indented by four spaces without a number. Several are numbered from 0,
// right-aligned to five columns, so the first of two reads "    0: " and its message.
std::string format_error_report(const ombrel::Error& error) {
  std::string out = "Error: " + error.message() + "\n";
  std::vector<const ombrel::Error*> causes;
  for (const ombrel::Error* c = error.cause(); c != nullptr; c = c->cause()) causes.push_back(c);
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    if (causes.size() == 1) {
      out += "    " + causes[i]->message() + "\n";
    } else {
      out += fmt::format("{:>5}: {}\n", i, causes[i]->message());
    }
  }
  return out;
}

ombrel::Async<ombrel::Status> main_async_body(std::vector<std::string> args) {
  // No argument at all selects worker mode, as does a first argument that is not valid UTF-8.
  if (args.empty() || args[0] == "worker" || !core::is_valid_utf8(args[0])) {
    if (args.size() > 1) co_return fail("Worker 参数过多");
    co_return co_await run_worker_mode();
  }
  if (args[0] == "-V" || args[0] == "--version") {
    const std::string line = std::string(kPluginVersion) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    co_return ombrel::Status{};
  }
  if (args[0] == "owner") co_return co_await run_owner_mode(std::move(args));
  co_return fail("未知 Docker 插件运行模式");
}

int process_main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a pipe or socket whose reader has gone returns an error
  // instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  std::optional<ombrel::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::fflush(stderr);
    // _Exit flushes no stdio buffers, hence the explicit flush before it.
    std::_Exit(101);
  }
  const ombrel::Status result = runtime->block_on([args = std::move(args)]() mutable {
    return main_async_body(std::move(args));
  });
  int status = 0;
  if (!result) {
    const std::string report = format_error_report(result.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    status = 1;
  }
  // The reader of standard input is a detached thread that may still wake
  // the runtime's executors; wait for the runtime's own threads and work, then
  // end without tearing the executors down under it.
  runtime->shut_down();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace vantreel::worker
