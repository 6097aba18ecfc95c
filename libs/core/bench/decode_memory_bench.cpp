// Peak heap memory while one 4 MiB quillet request body is decoded, as a
// multiple of the body, for bodies of several shapes; side by side with the
// reference reader the scanner replaced. Counts every allocation of the
// process (global operator new), so the figure is what decoding one frame in
// flight costs beyond the frame itself.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <fmt/format.h>

#include "quillet/protocol.hpp"
#include "reference/old_tokenizer.hpp"

namespace {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void* allocate(std::size_t n) {
  auto* p = static_cast<std::size_t*>(std::malloc(n + 16));
  if (p == nullptr) throw std::bad_alloc();
  *p = n;
  const std::size_t now = live.fetch_add(n) + n;
  std::size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return reinterpret_cast<char*>(p) + 16;
}

void release(void* q) {
  if (q == nullptr) return;
  auto* p = reinterpret_cast<std::size_t*>(static_cast<char*>(q) - 16);
  live.fetch_sub(*p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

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

double measure(const std::string& body, bool reference) {
  core::json::testing::use_tokenizer(
      reference ? +[](std::string_view t, unsigned d) { return core::json::reference::tokenize(t, d); } : nullptr);
  const std::size_t base = live.load();
  peak.store(base);
  auto call = quillet::decode_call(body);
  const std::size_t top = peak.load();
  if (!call) {
    std::fprintf(stderr, "decode failed: %s\n", call.error().message().c_str());
    std::exit(1);
  }
  core::json::testing::use_tokenizer(nullptr);
  return static_cast<double>(top - base) / static_cast<double>(body.size());
}

}  // namespace

int main() {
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
  std::printf("Peak heap while decoding one %zu-byte request body, as a multiple of the body\n", kBody);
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
