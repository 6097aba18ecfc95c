// Writes the C++ source of encoded_actions() (encoded_actions.hpp): the
// catalogue's descriptors as the kit encodes the ready frame's list of
// actions, in a raw string literal. Run by the build:
//
//   vantreel_encode_actions OUTPUT
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "core/json_write.hpp"
#include "vantreel/worker/catalogue.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vantreel_encode_actions OUTPUT\n");
    return 2;
  }
  const std::string text = core::json::write_text(vantreel::worker::collect_action_descriptors());
  // Compact JSON holds no raw line break; the delimiter must not occur.
  constexpr std::string_view kDelimiter = "actions";
  if (text.find(")" + std::string(kDelimiter) + "\"") != std::string::npos) {
    std::fprintf(stderr, "vantreel_encode_actions: the text holds the literal's delimiter\n");
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << "// Made by vantreel_encode_actions from the action table when the program is built.\n"
         "#include \"vantreel/worker/encoded_actions.hpp\"\n\n"
         "namespace vantreel::worker {\n\n"
         "namespace {\n"
         "constexpr char kText[] = R\""
      << kDelimiter << "(" << text << ")" << kDelimiter
      << "\";\n"
         "}  // namespace\n\n"
         "std::string_view encoded_actions() { return {kText, sizeof kText - 1}; }\n\n"
         "}  // namespace vantreel::worker\n";
  out.close();
  if (!out) {
    std::remove(argv[1]);
    std::fprintf(stderr, "vantreel_encode_actions: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
