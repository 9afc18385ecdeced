/*
 * Makes identifiers of 16 raw bytes, either random or derived from a hash, and converts them to
 * and from text. Random ones take their bytes from OpenSSL through random_bytes and then have the
 * version and variant bits forced. Idempotency keys hash their inputs instead, so equal inputs
 * give equal keys. write_digits and parse_digits share one byte order and the same hyphen
 * positions, so printed text parses back to the same bytes.
 */
#include "core/ids.hpp"

#include "core/digest.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <openssl/rand.h>

namespace brisel::ids {

namespace {

// Hashed into every idempotency key, so changing this text changes all of them.
constexpr std::string_view idempotency_domain = "brisel-artifact-idempotency-v1";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hexadecimal digits, skipping the hyphens at the positions of the 8-4-4-4-12 form
// when `hyphens` is set.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphens) {
  // The exact length keeps the unchecked indexing below in bounds: 16 digit pairs, plus 4 hyphens
  // when set.
  if (text.size() != (hyphens ? 36u : 32u)) return std::nullopt;
  Uuid out;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // i counts bytes, not characters: hyphens before bytes 4, 6, 8 and 10 stand at text positions
    // 8, 13, 18 and 23.
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = hex_value(text[pos]);
    int lo = hex_value(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return out;
}

// Writes the 32 digits of `bytes` to `out`, with the hyphens of the 8-4-4-4-12 form when
// `hyphens` is set (36 characters then).
void write_digits(const std::array<std::uint8_t, 16>& bytes, char* out, bool hyphens) {
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) *out++ = '-';
    *out++ = hex[bytes[i] >> 4];
    *out++ = hex[bytes[i] & 0x0F];
  }
}

// Sets the version (4) and the RFC 4122 variant bits of random bytes.
Uuid as_version_4(Uuid id) {
  // Only the high bits are replaced: 0xC7 becomes 0x47 here and would become 0x87 in byte 8.
  id.bytes[6] = static_cast<std::uint8_t>(0x40 | (id.bytes[6] & 0x0F));
  id.bytes[8] = static_cast<std::uint8_t>(0x80 | (id.bytes[8] & 0x3F));
  return id;
}

}  // namespace

std::string Uuid::simple() const {
  std::string text(32, '\0');
  write_digits(bytes, text.data(), false);
  return text;
}

std::string Uuid::hyphenated() const {
  std::string text;
  append_hyphenated(text);
  return text;
}

void Uuid::append_hyphenated(std::string& out) const {
  const std::size_t at = out.size();
  out.resize(at + 36);
  write_digits(bytes, out.data() + at, true);
}

void random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes its length as an int, so larger requests are filled in pieces.
    std::size_t chunk = out.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : out.size();
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      // Aborting means no caller ever receives a partly filled or predictable identifier.
      std::fputs("the secure random generator failed; identifiers cannot be made safely\n", stderr);
      std::abort();
    }
    out = out.subspan(chunk);
  }
}

std::string random_hex(std::size_t byte_count) {
  std::vector<std::uint8_t> bytes(byte_count);
  random_bytes(bytes);
  return digest::to_hex(bytes);
}

Uuid new_uuid_v4() {
  Uuid id;
  random_bytes(id.bytes);
  return as_version_4(id);
}

Uuid UuidSource::next() {
  // Random bytes are drawn a block at a time; next_ counts the identifiers already handed out, and
  // no slice is used twice.
  if (next_ == block_ids) {
    random_bytes(block_);
    next_ = 0;
  }
  Uuid id;
  const auto first = block_.begin() + static_cast<std::ptrdiff_t>(next_ * id.bytes.size());
  std::copy_n(first, id.bytes.size(), id.bytes.begin());
  ++next_;
  return as_version_4(id);
}

std::string uuid_v4() { return new_uuid_v4().hyphenated(); }
std::string uuid_v4_simple() { return new_uuid_v4().simple(); }

std::string new_transfer_operation_id() { return "top_" + uuid_v4_simple(); }

std::string artifact_idempotency_key(std::string_view purpose, std::string_view identifier) {
  digest::Sha256 hasher;
  // The zero byte marks where each part ends, so "ab" with "c" and "a" with "bc" hash differently.
  const std::uint8_t zero[1] = {0};
  hasher.update(idempotency_domain);
  hasher.update(std::span<const std::uint8_t>(zero));
  hasher.update(purpose);
  hasher.update(std::span<const std::uint8_t>(zero));
  hasher.update(identifier);
  digest::Sha256Bytes d = hasher.finish();

  Uuid key;
  std::copy_n(d.begin(), key.bytes.size(), key.bytes.begin());
  // Version 8 marks a custom layout, here the first 16 of the 32 digest bytes.
  key.bytes[6] = static_cast<std::uint8_t>(0x80 | (key.bytes[6] & 0x0F));
  key.bytes[8] = static_cast<std::uint8_t>(0x80 | (key.bytes[8] & 0x3F));
  return key.hyphenated();
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  // The prefix matches in lower case only, while hex digits may be in either case. Version and
  // variant bits are not checked.
  constexpr std::string_view urn = "urn:uuid:";
  if (text.size() == 32) return parse_digits(text, false);
  if (text.size() == 36) return parse_digits(text, true);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_digits(text.substr(1, 36), true);
  if (text.size() == urn.size() + 36 && text.starts_with(urn)) return parse_digits(text.substr(urn.size()), true);
  return std::nullopt;
}

}  // namespace brisel::ids
