// Helper of the capture tests: starts a capture of a running container into
// a journal and runs until it is killed.
//   capture_victim <journal dir> <container id> <run id>
#include <cstdio>

#include "vantreel_testing/tty_containers.hpp"
#include "vantreel/terminal/capture.hpp"

int main(int argc, char** argv) {
  using namespace vantreel;
  using namespace vantreel::terminal;
  if (argc != 4) return 2;
  const std::filesystem::path dir = argv[1];
  const std::string id = argv[2];
  const auto run_id = core::Uuid::parse(argv[3]).value();
  ombrel::Runtime runtime(2, 2);
  auto status = runtime.block_on([&]() -> ombrel::Async<ombrel::Status> {
    auto client = co_await testing::probed_client();
    auto attached = co_await engine::attach_container(client, id, false);
    if (!attached) co_return ombrel::Status{};
    Run run = co_await testing::run_view(client, id, run_id);
    auto opened = open_journal_writer(dir);
    if (!opened || !*opened) co_return ombrel::Status{};
    StartupBuffer buffer(std::move(*attached));
    std::fputs("capturing\n", stdout);
    std::fflush(stdout);
    co_await startup_capture_task(std::move(run), std::move(buffer), dir, std::move(**opened), client);
    co_return ombrel::Status{};
  });
  return status ? 0 : 1;
}
