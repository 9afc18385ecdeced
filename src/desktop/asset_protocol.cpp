#include "desktop/asset_protocol.hpp"

#include <charconv>
#include <vector>

#include "desktop/assets.hpp"

namespace brisel::desktop {

namespace {

// Grants are compared as exact text, so a path must have one spelling: "/a//b", "/a/./b",
// "/a/../b" and "/a/" are all refused, as is "/" alone.
bool is_normal_absolute(std::string_view path) {
  if (!path.starts_with('/') || path.size() < 2 || path.ends_with('/')) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both checks are needed: ec catches overflow and a missing digit, ptr catches trailing text
  // such as "12x".
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Status<Error> AssetScope::allow_file(std::string path) {
  if (!is_normal_absolute(path))
    return fail(Error{"invalid_asset_path", "Only absolute, normal file paths can be granted to the page."});
  std::lock_guard lock(mutex_);
  files_.insert(std::move(path));
  return {};
}

void AssetScope::revoke_file(std::string_view path) {
  std::lock_guard lock(mutex_);
  if (auto it = files_.find(path); it != files_.end()) files_.erase(it);
}

bool AssetScope::is_allowed(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return files_.contains(path);
}

std::optional<std::string> asset_path_from_uri(std::string_view uri) {
  constexpr std::string_view prefix = "asset://localhost/";
  if (!uri.starts_with(prefix)) return std::nullopt;
  auto rest = uri.substr(prefix.size());
  // Cut before decoding, so that an encoded %3F or %23 stays part of the file name.
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  auto path = percent_decode(rest);
  if (!path || !path->starts_with('/')) return std::nullopt;
  return path;
}

std::string asset_uri_for_path(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "asset://localhost/";
  // Unsigned, because a negative char would make c >> 4 a negative index for bytes from 0x80 up.
  for (unsigned char c : path) {
    // The unreserved set of encodeURIComponent.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' || c == ')') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

ByteRange parse_byte_range(std::string_view header, std::uint64_t size) {
  // An empty file also gives 0 to 0, since size - 1 would wrap; the size must be consulted too.
  ByteRange full{ByteRange::Kind::full, 0, size == 0 ? 0 : size - 1};
  header = trim(header);
  if (!header.starts_with("bytes=")) return full;
  auto spec = trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return full;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return full;
  auto first_text = trim(spec.substr(0, dash));
  auto last_text = trim(spec.substr(dash + 1));
  if (first_text.empty()) {
    // A suffix: the last N bytes.
    auto n = parse_u64(last_text);
    if (!n) return full;
    if (*n == 0 || size == 0) return {ByteRange::Kind::unsatisfiable, 0, 0};
    // With size 1000, "bytes=-200" gives 800 to 999 and "bytes=-5000" the whole file.
    std::uint64_t count = *n > size ? size : *n;
    return {ByteRange::Kind::partial, size - count, size - 1};
  }
  auto first = parse_u64(first_text);
  if (!first) return full;
  std::optional<std::uint64_t> last;
  if (!last_text.empty()) {
    last = parse_u64(last_text);
    if (!last || *last < *first) return full;
  }
  // This also catches size 0, so size - 1 below cannot wrap.
  if (*first >= size) return {ByteRange::Kind::unsatisfiable, 0, 0};
  std::uint64_t end = (!last || *last >= size) ? size - 1 : *last;
  return {ByteRange::Kind::partial, *first, end};
}

}  // namespace brisel::desktop
