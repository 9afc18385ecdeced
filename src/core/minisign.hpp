#pragma once
// Minisign signatures: Ed25519 over the file's bytes ("Ed") or over their BLAKE2b-512 digest
// ("ED"), with a global signature over the signature and its trusted comment. Keys and
// signatures come as their files' text (".pub", ".minisig") or as base64 of that text (strict,
// standard alphabet, padded: base64::standard).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace brisel::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature is over BLAKE2b-512 of the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a ".pub" file: an optional "untrusted comment:" line, then the key line.
Result<PublicKey, std::string> parse_public_key(std::string_view file_text);
// The text of a ".minisig" file: the untrusted comment, the signature, the trusted comment and
// the global signature, one line each.
Result<Signature, std::string> parse_signature(std::string_view file_text);

// Base64 of the files' text, as update offers and build settings carry them.
Result<PublicKey, std::string> decode_public_key(std::string_view base64_text);
Result<Signature, std::string> decode_signature(std::string_view base64_text);

// Checks the key id, the signature over the data and the global signature.
Status<std::string> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);
Status<std::string> verify(const PublicKey& key, const Signature& signature, std::string_view data);

}  // namespace brisel::minisign
