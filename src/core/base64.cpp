/*
 * Encodes by packing bytes into 24-bit groups and cutting each into four 6-bit alphabet indexes;
 * decodes by gathering those indexes in a bit accumulator and taking out a byte whenever eight
 * bits are ready. The same Form must be used in both directions, as it selects the alphabet and
 * whether "=" is required.
 */
#include "core/base64.hpp"

namespace brisel::base64 {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view alphabet(Form form) { return form.url_safe ? kUrl : kStandard; }

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes, Form form) {
  const std::string_view abc = alphabet(form);
  std::string out;
  // Exact with padding; without it up to two characters too many.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The bytes 4D 61 6E become 0x4D616E, whose indexes 19, 22, 5 and 46 give "TWFu".
    const std::uint32_t n = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(abc[(n >> shift) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  std::uint32_t n = std::uint32_t(bytes[i]) << 16;
  if (rest == 2) n |= std::uint32_t(bytes[i + 1]) << 8;
  out.push_back(abc[(n >> 18) & 63]);
  out.push_back(abc[(n >> 12) & 63]);
  if (rest == 2) out.push_back(abc[(n >> 6) & 63]);
  // One leftover byte gives two characters and "==", two give three characters and "=".
  if (form.padded) out.append(3 - rest, '=');
  return out;
}

std::string encode(std::string_view bytes, Form form) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), form);
}

Result<std::string, std::string> decode(std::string_view text, Form form) {
  std::size_t data = text.size();
  if (form.padded) {
    if (text.size() % 4 != 0) return fail(std::string("invalid base64: wrong length"));
    // Padding only at the very end, at most two characters.
    while (data > 0 && text.size() - data < 2 && text[data - 1] == '=') --data;
  }
  // A single character after the full groups holds six bits, too few for a byte.
  if (data % 4 == 1) return fail(std::string("invalid base64: wrong length"));
  const std::string_view abc = alphabet(form);
  std::string out;
  out.reserve(data / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data; ++i) {
    const auto value = abc.find(text[i]);
    if (value == std::string_view::npos)
      return fail(
          std::string(text[i] == '=' ? "invalid base64: misplaced padding" : "invalid base64: unexpected character"));
    // The mask drops bits already written out; at most twelve are pending here.
    acc = (acc << 6 | std::uint32_t(value)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Bits below the last byte must be zero (one text per value).
  if ((acc & ((1u << bits) - 1)) != 0) return fail(std::string("invalid base64: non-canonical ending"));
  return out;
}

}  // namespace brisel::base64
