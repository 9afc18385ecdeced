#pragma once
// Path texts, keys, extensions and time stamps of the project library.
//
// Local paths follow Linux: they are case-sensitive, "/" is the separator and "\" is an
// ordinary character, so two paths name the same project only when their bytes are equal.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace brisel::project_library {

// Paths are bytes; their stored and page form is the lossless text of core/text.hpp.
using text::display_text;
using text::lossy_utf8;
using text::path_from_text;
using text::path_text;

// The key under which a project is known: the lossless path text, compared byte for byte.
std::string normalize_project_key(const std::filesystem::path& path);

// Text after the last "." of the file name; none when there is no "." or when the only "."
// is the name's first character.
std::optional<std::string_view> file_extension(std::string_view file_name);
// The file name without its last extension (a name like ".flp" is kept whole).
std::string_view file_stem(std::string_view file_name);
std::string_view file_name_of(std::string_view path);

// Extension tests, ASCII letters in any case, exact length.
bool has_extension(std::string_view file_name, std::string_view lower_ext);
bool is_project_file_name(std::string_view file_name);  // .flp
bool is_zip_file_name(std::string_view file_name);      // .zip
bool is_supported_audio_path(std::string_view path);    // .wav or .mp3
// .flp, .zip, .wav or .mp3: the files whose changes are waited for before a rescan.
bool is_library_file_path(std::string_view path);

// True when `inner`'s components, compared whole and exactly, begin with all of `outer`'s
// (a path lies inside itself).
bool path_lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

// `path` with `root` removed from its front when it lies under it, else the whole path; as
// lossless text.
std::string relative_path_text(const std::filesystem::path& path, const std::filesystem::path& root);

// Lower-casing with the full Unicode mapping (simple mappings, the dotted capital I and the
// word-final capital sigma).
std::string unicode_lower(std::string_view utf8);

// Milliseconds since the epoch: 0 before it, the largest value when it does not fit.
std::uint64_t modified_at_ms(const struct timespec& mtime);
// Nanoseconds since the epoch in decimal (0 before it).
std::string nanoseconds_text(const struct timespec& mtime);
// "<size>:<nanoseconds>".
std::string change_stamp(std::uint64_t size, const struct timespec& mtime);
// The same, written over `out` (whose buffer is kept where the text fits it).
void assign_change_stamp(std::string& out, std::uint64_t size, const struct timespec& mtime);

}  // namespace brisel::project_library
