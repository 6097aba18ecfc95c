/*
 * Turns an error and its chain of causes into one line of text, cut to length for startup and
 * shutdown failure frames or printed whole at exit.
 */
#include "ombrel/error.hpp"

#include <cstdio>

namespace ombrel {

std::string Error::alternate() const {
  std::string out = message_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

std::string truncate_chars(std::string text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Count every byte that starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Reached only where a further character starts, so none is split: "aéb" with limit 2 is cut
      // at byte 3, leaving "aé".
      if (chars == limit) {
        text.resize(i);
        return text;
      }
      ++chars;
    }
  }
  return text;
}

std::string format_error_text(const Error& e) { return truncate_chars(e.alternate(), 2048); }

int report_exit(const Status& result) {
  if (result) return 0;
  const std::string line = "Error: " + result.error().alternate() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace ombrel
