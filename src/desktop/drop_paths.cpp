/*
 * Extracts local file paths from the text of a drop. The text is cut into trimmed lines, each line
 * is checked as a file URI, and its path is then decoded. A line that fails at any step is skipped
 * without affecting the others.
 */
#include "desktop/drop_paths.hpp"

#include <optional>

namespace brisel::desktop {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      // A NUL would end the path early wherever it is used as a C string.
      if (text[i] == '\0') return std::nullopt;
      out.push_back(text[i]);
      continue;
    }
    // -1 stands for a missing or non-hex digit, so "%4" at the end is refused. "%41" gives 4 * 16
    // + 1 = 65, the letter A.
    const int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    out.push_back(c);
    // Skips the two digits; the loop itself steps over the percent sign.
    i += 2;
  }
  return out;
}

// Folds ASCII capitals in `text` alone, so `prefix` must be given in lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::optional<std::string> file_path(std::string_view uri) {
  if (!starts_with_ci(uri, "file:")) return std::nullopt;
  std::string_view rest = uri.substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    // The length test makes this a full match: "localhost.example" begins the same but is refused.
    if (!host.empty() && !(host.size() == 9 && starts_with_ci(host, "localhost"))) return std::nullopt;
    rest.remove_prefix(slash);
  }
  // The query and fragment are no part of a file's path.
  if (const auto end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
  if (!rest.starts_with('/')) return std::nullopt;
  // Decoding comes after the cut, so an encoded "%23" stays in the name as "#".
  return percent_decoded(rest);
}

}  // namespace

std::vector<std::string> file_paths_from_uri_list(std::string_view text) {
  std::vector<std::string> paths;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Moves on before the line is examined, so the `continue` below cannot loop forever.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (auto path = file_path(line)) paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace brisel::desktop
