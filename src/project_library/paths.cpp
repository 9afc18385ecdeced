/*
 * Turns the library's paths and file times into the texts the rest of the library compares and
 * stores. The extension tests cut a path to its last component, split that at its last dot and
 * compare the ending without regard to ASCII case. Containment and relative paths are worked out
 * on whole path components, not on characters. File times become milliseconds or nanosecond
 * digits, and the digits join the file size in a change stamp.
 */
#include "project_library/paths.hpp"

#include <fmt/format.h>

#include <iterator>
#include <limits>
#include <locale>
#include <vector>

namespace brisel::project_library {

namespace {

__extension__ typedef unsigned __int128 u128;

// Gives null where the system has no C.UTF-8 locale, so callers must check. The locale is static
// because the facet belongs to it; with a local one the returned pointer would dangle.
const std::ctype<wchar_t>* unicode_ctype() {
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      static const std::locale loc("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(loc);
    } catch (...) {
      return nullptr;
    }
  }();
  return facet;
}

bool ascii_iequal(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::string normalize_project_key(const std::filesystem::path& path) { return path_text(path); }

std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A trailing dot gives an empty extension, not none: "song." yields "", while "a.tar.gz" yields
// "gz".
std::optional<std::string_view> file_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

std::string_view file_stem(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return file_name;
  return file_name.substr(0, dot);
}

// Cutting to the last component first keeps a dot in a folder name from counting: "/a.wav/take"
// has no extension.
bool has_extension(std::string_view file_name, std::string_view lower_ext) {
  const auto ext = file_extension(file_name_of(file_name));
  return ext && ascii_iequal(*ext, lower_ext);
}

bool is_project_file_name(std::string_view file_name) { return has_extension(file_name, "flp"); }
bool is_zip_file_name(std::string_view file_name) { return has_extension(file_name, "zip"); }
bool is_supported_audio_path(std::string_view path) { return has_extension(path, "wav") || has_extension(path, "mp3"); }
bool is_library_file_path(std::string_view path) {
  return is_project_file_name(path) || is_zip_file_name(path) || is_supported_audio_path(path);
}

// "/music/ab" does not lie inside "/music/a", although the text starts the same. Links and ".."
// are not resolved but compared as they stand.
bool path_lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    // A trailing separator shows up as an empty last component; it adds nothing.
    if (o->empty() && std::next(o) == outer.end()) break;
    if (i == inner.end() || i->native() != o->native()) return false;
  }
  return true;
}

std::string relative_path_text(const std::filesystem::path& path, const std::filesystem::path& root) {
  if (!path_lies_inside(path, root)) return path_text(path);
  std::filesystem::path rest;
  // Stepping past as many components as `root` has relies on the check above. "/m/a/x.flp" under
  // "/m/" leaves "a/x.flp"; the root itself leaves an empty text.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty() && std::next(r) == root.end()) break;
    ++p;
  }
  for (; p != path.end(); ++p) rest /= *p;
  return path_text(rest);
}

std::string unicode_lower(std::string_view utf8) {
  const auto* ct = unicode_ctype();
  // All code points are decoded first because the sigma rule below looks at both neighbours.
  std::vector<long> cps;
  cps.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const long cp = text::decode_utf8_at(utf8, i);
    cps.push_back(cp < 0 ? 0xFFFD : cp);
  }
  auto is_letter = [&](long cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    return ct != nullptr && ct->is(std::ctype_base::alpha, static_cast<wchar_t>(cp));
  };
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t k = 0; k < cps.size(); ++k) {
    const long cp = cps[k];
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp));
    } else if (cp == 0x0130) {  // capital I with dot above: "i" and a combining dot
      out += "i\xCC\x87";
    } else if (cp == 0x03A3) {  // capital sigma: final form at the end of a word
      // In "ΟΔΟΣ" the sigma follows a letter and ends the text, so it becomes "ς"; standing alone
      // or before a letter it becomes "σ".
      const bool after_letter = k > 0 && is_letter(cps[k - 1]);
      const bool before_letter = k + 1 < cps.size() && is_letter(cps[k + 1]);
      text::append_utf8(out, after_letter && !before_letter ? 0x03C2 : 0x03C3);
    } else if (ct != nullptr) {
      text::append_utf8(out, static_cast<long>(ct->tolower(static_cast<wchar_t>(cp))));
    } else {
      text::append_utf8(out, cp);
    }
  }
  return out;
}

std::uint64_t modified_at_ms(const struct timespec& mtime) {
  if (mtime.tv_sec < 0) return 0;
  const auto secs = static_cast<u128>(mtime.tv_sec);
  // Seconds times 1000 can pass 64 bits, so the sum is made in 128 and capped below.
  const u128 ms = secs * 1000u + static_cast<u128>(mtime.tv_nsec / 1'000'000);
  if (ms > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

std::string nanoseconds_text(const struct timespec& mtime) {
  if (mtime.tv_sec < 0) return "0";
  // The usual form, as the system gives it: the seconds' digits, then nine of nanoseconds.
  if (mtime.tv_nsec >= 0 && mtime.tv_nsec < 1'000'000'000) {
    if (mtime.tv_sec == 0) return fmt::format("{}", mtime.tv_nsec);
    // The padding keeps the place value: 5 s and 42 ns give "5000000042", where unpadded digits
    // would give "542".
    return fmt::format("{}{:09}", mtime.tv_sec, mtime.tv_nsec);
  }
  u128 ns = static_cast<u128>(mtime.tv_sec) * 1'000'000'000u + static_cast<u128>(mtime.tv_nsec);
  if (ns == 0) return "0";
  std::string digits;
  while (ns > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(ns % 10)));
    ns /= 10;
  }
  return {digits.rbegin(), digits.rend()};
}

void assign_change_stamp(std::string& out, std::uint64_t size, const struct timespec& mtime) {
  fmt::memory_buffer text;  // on the stack: `out` keeps its own buffer when the stamp fits it
  // Zero seconds go to the other branch, since padding would add leading zeros that
  // `nanoseconds_text` leaves out. Size 10 at 5 s and 42 ns gives "10:5000000042".
  if (mtime.tv_sec > 0 && mtime.tv_nsec >= 0 && mtime.tv_nsec < 1'000'000'000) {
    fmt::format_to(std::back_inserter(text), "{}:{}{:09}", size, mtime.tv_sec, mtime.tv_nsec);
  } else {
    fmt::format_to(std::back_inserter(text), "{}:{}", size, nanoseconds_text(mtime));
  }
  out.assign(text.data(), text.size());
}

std::string change_stamp(std::uint64_t size, const struct timespec& mtime) {
  std::string out;
  assign_change_stamp(out, size, mtime);
  return out;
}

}  // namespace brisel::project_library
