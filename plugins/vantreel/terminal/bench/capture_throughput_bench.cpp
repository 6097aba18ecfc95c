// Capture throughput: a busybox container prints as fast as it can for 10 s
// while the start capture writes its journal; a follower reads the journal
// beside it and counts what was written. Beside it, the rate of 4 KiB
// write + fdatasync pairs on the same file system, the bound of a journal
// that flushes every record.
//   capture_throughput_bench [seconds]   (ZELK_TEST_ENGINE_SOCKET, ZELK_TEST_IMAGE)
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "../tests/engine_fixture.hpp"
#include "vantreel/terminal/capture.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vantreel;

namespace {

struct Follow {
  std::uint64_t bytes = 0;
  std::uint64_t records = 0;
  std::uint64_t gaps = 0;
};

Follow follow(const fs::path& dir, std::atomic<bool>& stop) {
  Follow f;
  std::uint64_t cursor = 0;
  while (!stop) {
    auto got = read_journal_after(dir, cursor);
    if (!got || got->empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    for (auto& e : *got) {
      if (auto* r = std::get_if<JournalRecord>(&e)) {
        cursor = r->sequence;
        f.bytes += r->data.size();
        ++f.records;
      } else if (auto* g = std::get_if<JournalGap>(&e)) {
        cursor = g->next - 1;
        ++f.gaps;
      } else {
        return f;
      }
    }
  }
  return f;
}

double fdatasync_rate(const fs::path& dir, double seconds) {
  const auto path = dir / "fdatasync-probe";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::string block(4096, 'x');
  std::uint64_t n = 0;
  const auto start = Clock::now();
  while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
    if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>((n % 256) * block.size())) < 0) break;
    if (::fdatasync(fd) != 0) break;
    ++n;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  fs::remove(path);
  return static_cast<double>(n) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  std::string templ = (fs::temp_directory_path() / "vantreel-capture-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(templ.data());
  ::chmod(root.c_str(), 0700);
  const fs::path dir = journal_generation_dir(root, core::Uuid::v4(), core::Uuid::v4());
  const std::string label = core::Uuid::v4().str();

  std::atomic<bool> stop{false};
  Follow followed;
  double elapsed = 0;
  ombrel::Runtime runtime(2, 2);
  auto status = runtime.block_on([&]() -> ombrel::Async<ombrel::Status> {
    auto client = co_await testing::probed_client();
    const std::string id = co_await testing::create_tty_container(
        client, "yes 0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", label);
    auto attached = co_await engine::attach_container(client, id, false);
    if (!attached) co_return ombrel::Status(std::unexpected(ombrel::Error(engine::to_string(attached.error()))));
    StartupBuffer buffer(std::move(*attached));
    auto writer = open_journal_writer(dir);
    if (!writer || !*writer) co_return ombrel::Status(std::unexpected(ombrel::Error("no journal writer")));
    std::thread follower([&] { followed = follow(dir, stop); });
    const auto start = Clock::now();
    auto starting = engine::start_container(client, id);
    auto started = co_await with_startup_reader(buffer, std::move(starting));
    if (!started) co_return ombrel::Status(std::unexpected(ombrel::Error(engine::to_string(started.error()))));
    Run run = co_await testing::run_view(client, id, core::Uuid::v4());
    ombrel::JoinSet<JournalWorkResult<void>> capture(co_await boost::asio::this_coro::executor);
    capture.spawn(run_startup_capture(run, std::move(buffer), dir, std::move(**writer), client));
    const Clock::duration length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    co_await ombrel::sleep_for(length);
    auto killed = co_await engine::kill_container(client, id);
    (void)killed;
    auto done = co_await capture.join_next();
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (done && done->value && !*done->value) std::fprintf(stderr, "capture: %s\n", done->value->error().message.c_str());
    for (int i = 0; i < 2000 && parse_journal_head(dir).value().status.is_live(); ++i) {
      co_await ombrel::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    follower.join();
    co_return ombrel::Status{};
  });
  testing::remove_labelled(label);
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().alternate().c_str());
    fs::remove_all(root);
    return 1;
  }
  const auto head = parse_journal_head(dir).value();
  const double syncs = fdatasync_rate(root, 3.0);
  const double records_per_s = static_cast<double>(head.sequence) / elapsed;
  std::printf("capture: %.1f s, %llu records published, %llu payload bytes and %llu gaps seen by a follower\n", elapsed,
              static_cast<unsigned long long>(head.sequence), static_cast<unsigned long long>(followed.bytes),
              static_cast<unsigned long long>(followed.gaps));
  std::printf("journal: %.0f bytes/s, %.1f records/s\n", static_cast<double>(followed.bytes) / elapsed, records_per_s);
  std::printf("disk: %.1f fdatasync/s (4 KiB writes), %.0f bytes/s at 8 KiB per sync\n", syncs, syncs * 8192);
  std::printf("ratio: journal records/s / fdatasync/s = %.3f\n", syncs > 0 ? records_per_s / syncs : 0.0);
  fs::remove_all(root);
  return 0;
}
