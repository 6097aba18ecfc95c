// Peak resident memory while one 4 MiB quillet request body is decoded, as a
// multiple of the body, for bodies of several shapes; side by side with the
// reference reader the scanner replaced. Each decoding runs in a child
// process of its own, whose peak resident size is reset just before it, so
// the figure is what decoding one frame in flight costs beyond the frame.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "quillet/protocol.hpp"
#include "reference/old_tokenizer.hpp"

namespace {

constexpr std::size_t kBody = 4194304;

// A scoped request whose `fill` part repeats `unit` (separated by commas)
// until the body is kBody bytes long.
std::string body_of(const std::string& head, const std::string& unit, const std::string& tail, bool commas = true) {
  std::string body = head;
  body.reserve(kBody);
  bool first = true;
  while (body.size() + tail.size() + unit.size() + 1 <= kBody) {
    if (!first && commas) body += ',';
    body += unit;
    first = false;
  }
  body += tail;
  // Whitespace before the head's last byte makes up the exact size.
  const std::size_t cut = head.size() - 1;
  return body.substr(0, cut) + std::string(kBody - body.size(), ' ') + body.substr(cut);
}

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS").
std::size_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(std::string(field) + ":", 0) == 0) return std::stoull(line.substr(std::strlen(field) + 1)) * 1024;
  }
  return 0;
}

double measure(const std::string& body, bool reference) {
  // Free memory the child could reuse without growing its resident size
  // goes back to the system first.
  ::malloc_trim(0);
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (reference) {
      core::json::testing::use_tokenizer(
          +[](std::string_view t, unsigned d) { return core::json::reference::tokenize(t, d); });
    }
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const std::size_t base = status_bytes("VmRSS");
    auto call = quillet::decode_call(body);
    double ratio = static_cast<double>(status_bytes("VmHWM") - base) / static_cast<double>(body.size());
    if (!call) ratio = -1;
    if (::write(fds[1], &ratio, sizeof ratio) != sizeof ratio) std::abort();
    ::_exit(0);
  }
  ::close(fds[1]);
  double ratio = -1;
  if (::read(fds[0], &ratio, sizeof ratio) != sizeof ratio) ratio = -1;
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return ratio;
}

}  // namespace

int main() {
  // Fixed thresholds: large blocks are always fresh mappings, and the heap
  // is trimmed, so what a child allocates shows in its resident size.
  ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
  ::mallopt(M_TRIM_THRESHOLD, 128 << 10);
  struct Shape {
    const char* name;
    std::string body;
  };
  const std::string g = R"({"generation":"g","request":)";
  Shape shapes[] = {
      {"byte array (Write data)", body_of(g + R"({"Write":{"data":[)", "7", "]}}}")},
      {"nested empty arrays, ignored key", body_of(g + R"({"Stat":{"path":"a","junk":[)", "[]", "]}}}")},
      {"nested arrays [[[]]], ignored key", body_of(g + R"({"Stat":{"path":"a","junk":[)", "[[[]]]", "]}}}")},
      {"many small objects, ignored key", body_of(g + R"({"Stat":{"path":"a","junk":[)", R"({"a":1})", "]}}}")},
      {"long string, kept", body_of(g + R"({"Stat":{"path":")", "abcdefgh", "\"}}}", false)},
      {"long string, ignored key", body_of(g + R"({"Stat":{"path":"a","junk":")", "abcdefgh", "\"}}}", false)},
      {"escaped string, kept", body_of(g + R"({"Stat":{"path":")", "\\u00e9", "\"}}}", false)},
  };
  std::printf("Peak resident memory while decoding one %zu-byte request body, beyond the body, as a multiple of it\n",
              kBody);
  std::printf("%-36s %12s %12s\n", "shape", "reference", "scanner");
  for (const auto& s : shapes) {
    if (s.body.size() != kBody) {
      std::fprintf(stderr, "%s: %zu bytes\n", s.name, s.body.size());
      return 1;
    }
    const double before = measure(s.body, true);
    const double after = measure(s.body, false);
    std::printf("%-36s %11.2fx %11.2fx\n", s.name, before, after);
  }
  return 0;
}
