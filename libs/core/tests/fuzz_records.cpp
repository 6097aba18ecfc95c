// Fuzz target for the record reader: any input must give a record or a fault
// text, never a crash or a hang; a value that parses must survive a compact
// write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sample_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace core::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto check = [](const auto& result) {
    if (!result && result.error().empty()) std::abort();
  };
  check(read_text<sample::Mount>(text));
  check(read_text<sample::Port>(text));
  check(read_text<sample::Lenient>(text));
  check(read_text<sample::Frame>(text));
  check(read_text<sample::Outcome>(text));

  auto value = parse_value(text);
  check(value);
  if (value) {
    const std::string once = dump_compact(*value);
    auto again = parse_value(once);
    if (!again || dump_compact(*again) != once) std::abort();
    check(read_value<sample::Mount>(*value));
    check(read_value<sample::Frame>(*value));
  }
  return 0;
}
