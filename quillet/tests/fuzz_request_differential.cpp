// Fuzz target: the JSON scanner and the reference reader must agree on any
// text, event for event and through the executor's request reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "request_differential.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  differential::check_fuzz_input(std::string_view(reinterpret_cast<const char*>(data), size),
                                 quillet::differential_check::request_readers());
  return 0;
}
