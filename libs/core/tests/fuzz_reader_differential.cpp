// Fuzz target: the scanner and the reference reader must agree on any text,
// event for event and through every record reader of both programs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "reader_differential.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (unsigned depth : {127u, 128u}) {
    if (const std::string d = differential::compare_events(text, depth); !d.empty()) {
      std::fprintf(stderr, "%s\n", d.c_str());
      std::abort();
    }
  }
  if (const std::string d = differential::compare_records(text); !d.empty()) {
    std::fprintf(stderr, "%s\n", d.c_str());
    std::abort();
  }
  return 0;
}
