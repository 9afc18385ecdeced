#pragma once
// Identifiers: random UUIDs (version 4) from OpenSSL's generator, name-based idempotency keys
// (version 8 over SHA-256), transfer operation identifiers and random hexadecimal text.
//
// The random generator failing is not something a caller can recover from (an identifier made
// without it would be predictable), so the functions that draw random bytes end the process with
// a message on the error stream in that case instead of returning an error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brisel::ids {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // 8-4-4-4-12 lower-case hexadecimal digits, 36 characters.
  std::string hyphenated() const;
  // The hyphenated form added to the end of `out`.
  void append_hyphenated(std::string& out) const;
  // 32 lower-case hexadecimal digits.
  std::string simple() const;
  unsigned version() const { return bytes[6] >> 4; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Fills `out` from the cryptographic random generator.
void random_bytes(std::span<std::uint8_t> out);
// 2 * byte_count lower-case hexadecimal digits of random data.
std::string random_hex(std::size_t byte_count);

Uuid new_uuid_v4();
// A random UUID in its hyphenated lower-case form ("0f8e...-...").
std::string uuid_v4();
// A random UUID as 32 lower-case hexadecimal digits.
std::string uuid_v4_simple();

// Random version-4 UUIDs for a task that makes many at once (a scan naming thousands of new
// projects): the generator's output is drawn a block of ids at a time, not once per id. Each id
// is as random as one of new_uuid_v4. A source belongs to one thread and one task and is made
// for it: it is not safe to share between threads, and one kept across a fork would give the
// child the ids the parent gives next.
class UuidSource {
 public:
  static constexpr std::size_t block_ids = 256;

  UuidSource() = default;
  UuidSource(const UuidSource&) = delete;
  UuidSource& operator=(const UuidSource&) = delete;

  Uuid next();

 private:
  std::array<std::uint8_t, 16 * block_ids> block_{};
  std::size_t next_ = block_ids;  // the next id's index in the block; at block_ids it is used up
};

// "top_" followed by the 32 lower-case hexadecimal digits of a random UUID.
std::string new_transfer_operation_id();

// The Idempotency-Key for a request: the first 16 bytes of the SHA-256 of
// "brisel-artifact-idempotency-v1", 0x00, purpose, 0x00, identifier, with the version set to 8
// and the RFC 4122 variant, in the hyphenated lower-case form. The same inputs always give the
// same key.
std::string artifact_idempotency_key(std::string_view purpose, std::string_view identifier);

// Parses a UUID in any of its usual text forms: 32 hexadecimal digits, the hyphenated
// 8-4-4-4-12 form, that form in braces, or "urn:uuid:" and the hyphenated form. Hexadecimal
// digits may be in either case. Anything else gives nothing.
std::optional<Uuid> parse_uuid(std::string_view text);

}  // namespace brisel::ids
