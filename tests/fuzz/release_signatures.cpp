// Signed releases: minisign public keys and signatures (as file text and as base64 of it), the
// check of data against a fixed key and signature, and the release envelope of an update offer.
// The first byte chooses the reader.

#include <string>

#include <nlohmann/json.hpp>

#include "core/json/json.hpp"
#include "core/minisign.hpp"
#include "core/semver.hpp"
#include "core/url.hpp"
#include "fuzz_target.hpp"
#include "launcher/release_envelope.hpp"

namespace {

using brisel::fuzz::require;
namespace minisign = brisel::minisign;

// Made with `minisign -G -W` and `minisign -S -W` (a prehashed "ED" and a legacy "Ed" signature of
// `payload`); the corpus holds the same files.
constexpr std::string_view public_key_file =
    "untrusted comment: minisign public key A2ACA7078796DF84\n"
    "RWSE35aHB6esojper+8JChKsWEFvQ6eehuRCl2/pdpa8a9y9KVGKg6IS\n";
constexpr std::string_view prehashed_signature_file =
    "untrusted comment: signature from minisign secret key\n"
    "RUSE35aHB6esovxy6onxxG3VCUEQbvJwvgBM61mkfs9hTygSFDpVKi6BKqIbxht4P8T81ZjNpL5gWSQrlS35bbEiJ5VGRmS3rQE=\n"
    "trusted comment: timestamp:1 file:payload.bin\n"
    "uSRKzQlXLzpfvzjbvtvrLwHVoNfGfZSUJ+c2Q14YMAu6SymH7HVPfBmH0AoLSD2y56klN/t1tqhysWtAVfKSDg==\n";
constexpr std::string_view legacy_signature_file =
    "untrusted comment: signature from minisign secret key\n"
    "RWSE35aHB6esovukGM9TVuha2SdGmiob4Vp/Esq2S6KW2FZL0SxFeGjjgLyw9bxuYAAqwXxd1SrlRoO3konk94RW5VX4FxU7EQc=\n"
    "trusted comment: timestamp:1797558106\tfile:payload.bin\n"
    "vVViXImQDDuleoC9HONfNoxEDvA1Ej4aPQqou0W5PDvfX3YX8xrJP9mn0uI4oI8MHrjhbxVi8tE0hxlWpGmwAQ==\n";
// Both signatures above cover exactly these bytes, without a terminating zero. The key, the
// signatures and this text belong together: a change to one means signing again.
constexpr std::string_view payload = "brisel-0.1.8 installer";

// Standard base64 with padding, built in groups of three bytes; empty input gives an empty string.
std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    // The cast keeps a byte of 0x80 or more from sign-extending over the bytes already in v.
    // Missing bytes of a short last group go in as zeros, so v holds 24 bits either way.
    for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<std::uint8_t>(bytes[i + k]) : 0u);
    // n bytes fill n + 1 digits and the rest is padding. For the single byte "M" (0x4D), v is
    // 0x4D0000, the digits are 19 and 16, and the result is "TQ==".
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? alphabet[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

bool same_key(const minisign::PublicKey& a, const minisign::PublicKey& b) {
  return a.key_id == b.key_id && a.key == b.key;
}

}  // namespace

BRISEL_FUZZ_TARGET(release_signatures) {
  if (size == 0) {
    return 0;
  }
  // The fixed key and signatures are parsed once, at the first non-empty input, and kept for later
  // ones. value() throws if a constant no longer parses, so a bad edit shows at once.
  static const minisign::PublicKey key = minisign::parse_public_key(public_key_file).value();
  static const minisign::Signature prehashed = minisign::parse_signature(prehashed_signature_file).value();
  static const minisign::Signature legacy = minisign::parse_signature(legacy_signature_file).value();
  const std::string_view text = brisel::fuzz::text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      // The check runs one way: text the file reader refuses is not tried as base64.
      if (const auto parsed = minisign::parse_public_key(text)) {
        const auto decoded = minisign::decode_public_key(base64(text));
        require(decoded.has_value() && same_key(*decoded, *parsed), "a key reads the same from its base64");
      }
      break;
    case 1:
      if (const auto parsed = minisign::parse_signature(text)) {
        const auto decoded = minisign::decode_signature(base64(text));
        require(decoded.has_value() && decoded->signature == parsed->signature &&
                    decoded->trusted_comment == parsed->trusted_comment,
                "a signature reads the same from its base64");
        // The signature comes from the input, while key and payload stay fixed. The untrusted
        // comment is not signed and may differ freely, so only the trusted comment is compared,
        // with those of the two known signatures.
        if (minisign::verify(key, *parsed, payload)) {
          require(
              parsed->trusted_comment == prehashed.trusted_comment || parsed->trusted_comment == legacy.trusted_comment,
              "only a signed trusted comment verifies");
        }
      }
      break;
    case 2: {
      // Data checked against the fixed signatures: only the signed bytes pass.
      const bool passes =
          minisign::verify(key, prehashed, text).has_value() || minisign::verify(key, legacy, text).has_value();
      // The equality works in both directions: the payload itself has to pass, and other bytes,
      // none at all included, have to fail.
      require(passes == (text == payload), "only the signed data verifies");
      break;
    }
    default: {
      const auto value = brisel::json::read<brisel::json::Value>(text);
      if (!value) {
        break;
      }
      static const auto running = *brisel::semver::parse("0.1.7");
      static const auto base = *brisel::url::parse("https://updates.brisel.invalid/");
      // Both channels try the same value, and a refusal by one moves on to the other.
      for (const auto channel :
           {brisel::launcher::UpdateChannel::production, brisel::launcher::UpdateChannel::staging}) {
        const auto envelope = brisel::launcher::validate_release_envelope(*value, channel, running, base);
        if (!envelope) {
          continue;
        }
        // The comparison is strict: against 0.1.7 an offer of 0.1.8 holds, while 0.1.7 itself
        // fails.
        const auto version = brisel::semver::parse(envelope->version);
        require(version.has_value() && running < *version, "an offer is a later version");
        require(brisel::launcher::same_origin(envelope->url, base) && envelope->url.scheme == "https",
                "an offer's installer comes from the service");
        // An accepted envelope may carry a signature that doesn't decode or verify; the result is
        // dropped, and the call only exercises verify with decoded input.
        if (const auto signature = minisign::decode_signature(envelope->signature)) {
          (void)minisign::verify(key, *signature, payload);
        }
      }
      break;
    }
  }
  return 0;
}
