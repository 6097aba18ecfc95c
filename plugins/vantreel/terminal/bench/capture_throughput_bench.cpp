// Capture throughput: a busybox container prints as fast as it can for 10 s
// while the start capture writes its journal; a follower reads the journal
// beside it every 10 ms and counts what was written: data records (and of them the full
// 8,192-byte ones) against gap markers, and payload bytes per second.
// Beside it, on the same file system, the journal's own rate of 8 KiB
// appends to a journal nobody else writes (the bound of the capture), and
// the rate of 4 KiB write + fdatasync pairs.
//   capture_throughput_bench [seconds]   (ZELK_TEST_ENGINE_SOCKET, ZELK_TEST_IMAGE)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "vantreel_testing/tty_containers.hpp"
#include "vantreel/terminal/capture.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vantreel;
using namespace vantreel::terminal;

namespace {

// Tallies of one follow call. The follower thread alone fills them and main reads them after the
// join, so plain integers are enough. The full records are counted in records as well.
struct Follow {
  std::uint64_t bytes = 0;
  std::uint64_t records = 0;
  std::uint64_t full = 0;  // records of kMaxJournalRecord bytes
  std::uint64_t gaps = 0;
};

// The cursor is the sequence of the last entry taken, so each read goes on behind it. The loop
// ends when stop is seen or at the first entry that is neither a record nor a gap; stop is tested
// once per round, so a round already begun is still counted.
Follow follow(const fs::path& dir, std::atomic<bool>& stop) {
  Follow f;
  std::uint64_t cursor = 0;
  while (!stop) {
    // A read every 10 ms keeps up with 3,200 records/s (32 entries a read)
    // while the ring holds 128; reading back to back would hold the writer
    // up and measure the follower instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto got = read_journal_after(dir, cursor);
    // A failed read counts like an empty one: the cursor stays put and the same position is tried
    // again 10 ms later.
    if (!got || got->empty()) continue;
    for (auto& e : *got) {
      if (auto* r = std::get_if<JournalRecord>(&e)) {
        cursor = r->sequence;
        f.bytes += r->data.size();
        ++f.records;
        if (r->data.size() == kMaxJournalRecord) ++f.full;
      } else if (auto* g = std::get_if<JournalGap>(&e)) {
        // The cursor names the entry before the one wanted. With next = 200 it becomes 199, and
        // the following read starts at 200. One marker adds one to gaps, however many sequences it
        // spans.
        cursor = g->next - 1;
        ++f.gaps;
      } else {
        return f;
      }
    }
  }
  return f;
}

// Returns 0 when the probe file cannot be opened. A failed write or sync ends the loop early, and
// the rate then covers the pairs completed until then.
double fdatasync_rate(const fs::path& dir, double seconds) {
  const auto path = dir / "fdatasync-probe";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::string block(4096, 'x');
  std::uint64_t n = 0;
  const auto start = Clock::now();
  while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
    // The offset wraps after 256 blocks of 4,096 bytes, so the file stops growing at 1 MiB: n =
    // 255 writes at 1,044,480 and n = 256 at 0 again. From there on fdatasync has no new file size
    // to flush.
    if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>((n % 256) * block.size())) < 0) break;
    if (::fdatasync(fd) != 0) break;
    ++n;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  fs::remove(path);
  return static_cast<double>(n) / elapsed;
}

// Appends of full records to a fresh journal for `seconds`: records/s.
double journal_append_rate(const fs::path& root, double seconds) {
  // Fresh random ids give a directory of its own under the same root, so the file system is the
  // one the capture used and no other writer is involved.
  const fs::path dir = journal_generation_dir(root, core::Uuid::v4(), core::Uuid::v4());
  auto opened = open_journal_writer(dir);
  if (!opened || !*opened) return 0;
  JournalWriter writer = std::move(**opened);
  const std::string record(kMaxJournalRecord, 'j');
  std::uint64_t n = 0;
  const auto start = Clock::now();
  while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
    // The append consumes the writer and hands it back on success. After an error there is no
    // writer left to go on with, so the loop has to end.
    auto appended = append_journal_record(std::move(writer), record);
    if (!appended) break;
    writer = std::move(*appended);
    ++n;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(n) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  // mkdtemp replaces the X characters in place, which is why the template is a mutable string.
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
    // The text has 62 characters; with the CR LF a terminal puts out by default, a line is 64
    // bytes, and 128 lines fill one 8,192-byte record.
    const std::string id = co_await testing::create_tty_container(
        client, "yes 0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", label);
    // Attached before the start, so that the first output is not missed.
    auto attached = co_await engine::attach_container(client, id, false);
    if (!attached) co_return ombrel::Status(std::unexpected(ombrel::Error(engine::to_string(attached.error()))));
    StartupBuffer buffer(std::move(*attached));
    auto writer = open_journal_writer(dir);
    if (!writer || !*writer) co_return ombrel::Status(std::unexpected(ombrel::Error("no journal writer")));
    // A thread of its own, because follow sleeps and reads in a blocking way and would hold up a
    // runtime thread.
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
    // Taken before the waits below, so that they do not lower the rate. It runs from before the
    // container start to the end of the capture, hence somewhat longer than the requested seconds.
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (done && done->value && !*done->value) std::fprintf(stderr, "capture: %s\n", done->value->error().message.c_str());
    // Waits at most 2,000 pauses of 5 ms, about 10 s, for the end status; a capture that gave up
    // leaves the journal live.
    for (int i = 0; i < 2000 && parse_journal_head(dir).value().status.is_live(); ++i) {
      co_await ombrel::sleep_for(std::chrono::milliseconds(5));
    }
    // Time for about 20 more follower reads. At 32 entries a read, a full ring of 128 takes four.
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
  const double appends = journal_append_rate(root, 3.0);
  const double syncs = fdatasync_rate(root, 3.0);
  const double records_per_s = static_cast<double>(head.sequence) / elapsed;
  // At least 1, so that a run that published nothing prints shares of 0 % instead of dividing by
  // zero.
  const auto published = static_cast<double>(std::max<std::uint64_t>(head.sequence, 1));
  std::printf("capture: %.1f s, %llu records published; a follower saw %llu data records (%llu of %zu bytes), "
              "%llu gaps, %llu payload bytes\n",
              elapsed, static_cast<unsigned long long>(head.sequence), static_cast<unsigned long long>(followed.records),
              static_cast<unsigned long long>(followed.full), kMaxJournalRecord,
              static_cast<unsigned long long>(followed.gaps), static_cast<unsigned long long>(followed.bytes));
  std::printf("share of published records: data %.1f %%, full data %.1f %%, gaps %.1f %%\n",
              100.0 * static_cast<double>(followed.records) / published,
              100.0 * static_cast<double>(followed.full) / published,
              100.0 * static_cast<double>(followed.gaps) / published);
  // The bytes are those the follower read, while the records come from the journal head and
  // include gap markers.
  std::printf("capture journal: %.0f payload bytes/s, %.1f records/s\n", static_cast<double>(followed.bytes) / elapsed,
              records_per_s);
  std::printf("journal alone:   %.0f payload bytes/s, %.1f records/s (full records, one writer)\n",
              appends * static_cast<double>(kMaxJournalRecord), appends);
  std::printf("disk: %.1f fdatasync/s (4 KiB writes)\n", syncs);
  std::printf("ratio: capture records/s / journal records/s = %.3f\n", appends > 0 ? records_per_s / appends : 0.0);
  fs::remove_all(root);
  return 0;
}
