#include "core/text.hpp"

namespace brisel::text {

// Decodes one UTF-8 sequence at `i`; returns the code point or -1 for an invalid sequence
// (and advances by one byte then).
long decode_utf8_at(std::string_view s, std::size_t& i) {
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

namespace {

// Walks `text` one UTF-8 sequence at a time; `piece(out, sequence, cp)` writes each (cp is -1 for
// a byte that starts no valid sequence). Every rewrite keeps ASCII as it is, so a run of ASCII
// bytes (nearly all of a name or a path) is copied at once.
template <class Piece>
std::string rewrite_sequences(std::string_view text, Piece piece) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t ascii = i;
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    if (ascii != i) {
      out.append(text.substr(i, ascii - i));
      i = ascii;
      continue;
    }
    const std::size_t start = i;
    const long cp = decode_utf8_at(text, i);
    piece(out, text.substr(start, i - start), cp);
  }
  return out;
}

constexpr std::string_view replacement = "\xEF\xBF\xBD";
constexpr long escape_base = 0x10FF00;  // + the byte, for bytes 0x80 to 0xFF

bool is_escape(long cp) { return cp >= escape_base + 0x80 && cp <= escape_base + 0xFF; }

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  return rewrite_sequences(
      bytes, [](std::string& out, std::string_view sequence, long cp) { out.append(cp < 0 ? replacement : sequence); });
}

std::string path_text(const std::filesystem::path& path) {
  return rewrite_sequences(path.native(), [](std::string& out, std::string_view sequence, long cp) {
    if (cp >= 0 && !is_escape(cp)) {
      out.append(sequence);
      return;
    }
    for (const char byte : sequence) append_utf8(out, escape_base + static_cast<unsigned char>(byte));
  });
}

std::filesystem::path path_from_text(std::string_view text) {
  return rewrite_sequences(text, [](std::string& out, std::string_view sequence, long cp) {
    if (is_escape(cp)) {
      out.push_back(static_cast<char>(cp - escape_base));
    } else {
      out.append(sequence);  // text that is not UTF-8 is taken as bytes
    }
  });
}

std::string display_text(std::string_view text) {
  return rewrite_sequences(text, [](std::string& out, std::string_view sequence, long cp) {
    out.append(cp < 0 || is_escape(cp) ? replacement : sequence);
  });
}

}  // namespace brisel::text
