#include "project_library/paths.hpp"

#include <fmt/format.h>

#include <iterator>
#include <limits>
#include <locale>
#include <vector>

namespace brisel::project_library {

namespace {

__extension__ typedef unsigned __int128 u128;

// Decodes one UTF-8 sequence at `i`; returns the code point or -1 for an invalid sequence
// (and advances by one byte then).
long decode_one(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  long cp = 0;
  long min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return -1;
  }
  if (i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

void append_utf8(std::string& out, long cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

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

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    const long cp = decode_one(bytes, i);
    if (cp < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

namespace {

constexpr long escape_base = 0x10FF00;  // + the byte, for bytes 0x80 to 0xFF

bool is_escape(long cp) { return cp >= escape_base + 0x80 && cp <= escape_base + 0xFF; }

}  // namespace

std::string path_text(const std::filesystem::path& path) {
  const std::string_view bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    const long cp = decode_one(bytes, i);
    if (cp >= 0 && !is_escape(cp)) {
      out.append(bytes.substr(start, i - start));
      continue;
    }
    for (std::size_t k = start; k < i; ++k) append_utf8(out, escape_base + static_cast<unsigned char>(bytes[k]));
  }
  return out;
}

std::filesystem::path path_from_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const long cp = decode_one(text, i);
    if (is_escape(cp)) {
      out.push_back(static_cast<char>(cp - escape_base));
    } else {
      out.append(text.substr(start, i - start));  // text that is not UTF-8 is taken as bytes
    }
  }
  return out;
}

std::string display_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const long cp = decode_one(text, i);
    if (cp < 0 || is_escape(cp)) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string normalize_project_key(const std::filesystem::path& path) { return path_text(path); }

std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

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
  std::vector<long> cps;
  cps.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const long cp = decode_one(utf8, i);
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
      const bool after_letter = k > 0 && is_letter(cps[k - 1]);
      const bool before_letter = k + 1 < cps.size() && is_letter(cps[k + 1]);
      append_utf8(out, after_letter && !before_letter ? 0x03C2 : 0x03C3);
    } else if (ct != nullptr) {
      append_utf8(out, static_cast<long>(ct->tolower(static_cast<wchar_t>(cp))));
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

std::uint64_t modified_at_ms(const struct timespec& mtime) {
  if (mtime.tv_sec < 0) return 0;
  const auto secs = static_cast<u128>(mtime.tv_sec);
  const u128 ms = secs * 1000u + static_cast<u128>(mtime.tv_nsec / 1'000'000);
  if (ms > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

std::string nanoseconds_text(const struct timespec& mtime) {
  if (mtime.tv_sec < 0) return "0";
  // The usual form, as the system gives it: the seconds' digits, then nine of nanoseconds.
  if (mtime.tv_nsec >= 0 && mtime.tv_nsec < 1'000'000'000) {
    if (mtime.tv_sec == 0) return fmt::format("{}", mtime.tv_nsec);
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
