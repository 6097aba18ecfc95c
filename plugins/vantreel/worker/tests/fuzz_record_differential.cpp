// Fuzz target: the JSON scanner and the reference reader must agree on any
// text, event for event and through every record reader of the provider.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "record_differential.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  differential::check_fuzz_input(std::string_view(reinterpret_cast<const char*>(data), size),
                                 vantreel::differential_check::provider_readers());
  return 0;
}
