#pragma once
// The text form of local paths, where they meet JSON: the page, stored files, dialogs and the
// asset scheme's addresses.
//
// Paths are bytes, and names that are not UTF-8 do occur (archives made on other systems,
// Latin-1 file systems). Their text form is lossless UTF-8: bytes that are part of valid UTF-8
// stand for themselves, and every other byte B (0x80 to 0xFF) is written as the code point
// U+10FF00 + B, a private-use character. The characters of that range that a name really holds
// are written byte by byte the same way, so the form is reversible; every name without such
// bytes or characters is its own text. Every path the page is given is in this form, and every
// path it hands back is read with `path_from_text`.

#include <filesystem>
#include <string>
#include <string_view>

namespace brisel::text {

std::string path_text(const std::filesystem::path& path);
// The bytes that `path_text` wrote as `text` (text that is not UTF-8 is taken as bytes).
std::filesystem::path path_from_text(std::string_view text);
// Text for the screen only: the escaped bytes of `text` (a `path_text`) shown as U+FFFD.
std::string display_text(std::string_view text);
// Raw bytes as UTF-8 text, invalid sequences as U+FFFD (for the screen only).
std::string lossy_utf8(std::string_view bytes);

// One UTF-8 sequence at `i`: its code point, or -1 for an invalid sequence (`i` then advances
// by one byte).
long decode_utf8_at(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, long cp);

}  // namespace brisel::text
