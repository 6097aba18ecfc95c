// Fuzz target: the scanner and the reference reader must agree on any text,
// event for event and through the readers of this library's own records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "reader_differential.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  differential::check_fuzz_input(std::string_view(reinterpret_cast<const char*>(data), size),
                                 differential::core_readers());
  return 0;
}
