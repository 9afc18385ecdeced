#pragma once
// Base64 (RFC 4648) in its three forms here: the standard alphabet with padding (signature and
// key files), without padding, and the URL-safe alphabet ("-", "_") without padding (tokens
// and challenges in URLs). Decoding is strict: no white space, no character outside the form's
// alphabet, padding only where the form has it and only at the end, and unused bits of the last
// character zero, so that each byte string has exactly one text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace brisel::base64 {

struct Form {
  bool url_safe = false;  // "-" and "_" in place of "+" and "/"
  bool padded = true;     // "=" to a multiple of four characters
};

inline constexpr Form standard{};
inline constexpr Form unpadded{.url_safe = false, .padded = false};
inline constexpr Form url{.url_safe = true, .padded = false};

std::string encode(std::span<const std::uint8_t> bytes, Form form = standard);
std::string encode(std::string_view bytes, Form form = standard);

// The bytes, or why the text is not base64 of the given form ("invalid base64: ...").
Result<std::string, std::string> decode(std::string_view text, Form form = standard);

}  // namespace brisel::base64
