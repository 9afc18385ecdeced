#pragma once
// Helpers shared by the local freeze unit tests.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace brisel::local_freeze::testing {

inline std::string fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(BRISEL_SOURCE_DIR) / "tests/fixtures/local_freeze" / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text without the white space between tokens (strings are kept as they are).
inline std::string compact(const std::string& text) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\')
        out += text[++i];
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
      out += c;
    }
  }
  return out;
}

inline std::string hex64(char c) { return std::string(64, c); }

}  // namespace brisel::local_freeze::testing
