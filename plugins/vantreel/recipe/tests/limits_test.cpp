// The running-limit bounds, in their order, and the conversion to the
// Engine's fields.
#include "vantreel/recipe/limits.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace vantreel::recipe {
namespace {

// One more than the largest signed 64-bit value, so it has to be unsigned.
constexpr std::uint64_t k2p63 = 9'223'372'036'854'775'808ull;

// Shortens the tables below; std::nullopt stands for a limit that is not set, which is different
// from 0.
ResourceLimits limits(std::optional<std::uint32_t> cpu, std::optional<std::uint64_t> memory,
                      std::optional<std::uint32_t> tasks) {
  return ResourceLimits{cpu, memory, tasks};
}

// Several cases break two bounds at once, which pins the order of the checks: changing it would
// swap the message even though the limits are still refused.
TEST(RunningLimits, Refusals) {
  struct Case {
    const char* name;
    ResourceLimits limits;
    long page_size;
    ActionErrorKind kind;
    const char* message;
  };
  // The memory cases sit next to their bounds. With 4096-byte pages, 2^63 - 4096 is aligned but
  // equals the no-limit value. With 65536-byte pages, 6'291'456 is exactly 96 pages, so 4096 more
  // leaves a remainder although it would pass with the smaller page.
  const Case cases[] = {
      {"cpu 0", limits(0, std::nullopt, std::nullopt), 4096, ActionErrorKind::Invalid,
       "CPU 限额必须大于零，省略表示不设置"},
      {"memory 0", limits(std::nullopt, 0, std::nullopt), 4096, ActionErrorKind::Invalid,
       "内存限额必须大于零，省略表示不设置"},
      {"tasks 0", limits(std::nullopt, std::nullopt, 0), 4096, ActionErrorKind::Invalid,
       "任务数限额必须大于零，省略表示不设置"},
      {"zero cpu before a small memory", limits(0, 1, std::nullopt), 4096, ActionErrorKind::Invalid,
       "CPU 限额必须大于零，省略表示不设置"},
      {"zero tasks before a small cpu", limits(9, std::nullopt, 0), 4096, ActionErrorKind::Invalid,
       "任务数限额必须大于零，省略表示不设置"},
      {"cpu 9", limits(9, std::nullopt, std::nullopt), 4096, ActionErrorKind::Invalid,
       "Docker CPU 限额至少为 10 毫核，避免内核抬高配额"},
      {"small cpu before a bad memory", limits(9, 1, std::nullopt), 4096, ActionErrorKind::Invalid,
       "Docker CPU 限额至少为 10 毫核，避免内核抬高配额"},
      {"memory 2^63", limits(std::nullopt, k2p63, std::nullopt), 4096, ActionErrorKind::Invalid,
       "Docker 内存限额超出 Engine 整数范围"},
      {"memory 6291455", limits(std::nullopt, 6'291'455, std::nullopt), 4096, ActionErrorKind::Invalid,
       "Docker 内存限额至少为 6291456 字节"},
      {"memory without a page size", limits(std::nullopt, 6'291'456, std::nullopt), 0, ActionErrorKind::Unavailable,
       "无法核对 Linux 内存页大小，未派发限额操作"},
      {"small memory before the page size", limits(std::nullopt, 6'291'455, std::nullopt), -1,
       ActionErrorKind::Invalid, "Docker 内存限额至少为 6291456 字节"},
      {"memory 6291457", limits(std::nullopt, 6'291'457, std::nullopt), 4096, ActionErrorKind::Invalid,
       "Docker 内存限额须按 4096 字节的页大小对齐，且不能达到无限制哨兵"},
      {"memory at the no-limit value", limits(std::nullopt, k2p63 - 4096, std::nullopt), 4096,
       ActionErrorKind::Invalid, "Docker 内存限额须按 4096 字节的页大小对齐，且不能达到无限制哨兵"},
      {"memory 2^63-1", limits(std::nullopt, k2p63 - 1, std::nullopt), 4096, ActionErrorKind::Invalid,
       "Docker 内存限额须按 4096 字节的页大小对齐，且不能达到无限制哨兵"},
      {"memory aligned to 4096, not to 65536", limits(std::nullopt, 6'291'456 + 4096, std::nullopt), 65536,
       ActionErrorKind::Invalid, "Docker 内存限额须按 65536 字节的页大小对齐，且不能达到无限制哨兵"},
      {"cpu 92233721", limits(92'233'721, std::nullopt, std::nullopt), 4096, ActionErrorKind::Invalid,
       "Docker CPU 限额超出 Engine CFS 配额整数范围"},
      {"bad memory before a large cpu", limits(92'233'721, 6'291'457, std::nullopt), 4096, ActionErrorKind::Invalid,
       "Docker 内存限额须按 4096 字节的页大小对齐，且不能达到无限制哨兵"},
  };
  for (const auto& c : cases) {
    // The page size comes from the case, so the results do not depend on the machine running the
    // test.
    auto r = validate_running_limits(c.limits, c.page_size);
    // Has to stop the test on an unexpected success, because the lines after it read the error.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

// The accepting side of the same bounds: the lowest and highest CPU limit, the lowest memory
// limit, and the last page multiple below the no-limit value.
TEST(RunningLimits, Conversions) {
  struct Case {
    const char* name;
    ResourceLimits limits;
    EngineLimits expected;
  };
  // 1500 millicores times 1'000'000 gives 1'500'000'000 nano CPUs. The task limit in that case is
  // the largest 32-bit value, which must stay positive in the signed 64-bit field.
  const Case cases[] = {
      {"none", limits(std::nullopt, std::nullopt, std::nullopt), {}},
      {"cpu 10", limits(10, std::nullopt, std::nullopt), {10'000'000, std::nullopt, std::nullopt}},
      {"cpu 92233720", limits(92'233'720, std::nullopt, std::nullopt),
       {92'233'720'000'000, std::nullopt, std::nullopt}},
      {"memory 6 MiB", limits(std::nullopt, 6'291'456, std::nullopt), {std::nullopt, 6'291'456, std::nullopt}},
      {"memory below the no-limit value",
       limits(std::nullopt, k2p63 - 8192, std::nullopt),
       {std::nullopt, static_cast<std::int64_t>(k2p63 - 8192), std::nullopt}},
      {"all three", limits(1500, 1'073'741'824, 4'294'967'295u), {1'500'000'000, 1'073'741'824, 4'294'967'295}},
  };
  for (const auto& c : cases) {
    auto r = validate_running_limits(c.limits, 4096);
    // The streamed message is evaluated only on failure, so error() is not read from a successful
    // result.
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

// The one test of the overload that asks the system for its page size.
TEST(RunningLimits, ReadsThePageSizeOfThisSystem) {
  // Every Linux page size divides 64 MiB.
  auto r = validate_running_limits(limits(std::nullopt, 67'108'864, std::nullopt));
  ASSERT_TRUE(r) << r.error().message;
  // An absent memory limit would fail here as well, since an empty optional equals no number.
  EXPECT_EQ(r->memory, 67'108'864);
}

}  // namespace
}  // namespace vantreel::recipe
