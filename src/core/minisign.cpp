/*
 * Turns minisign key and signature text into fixed-size records and checks data against them with
 * OpenSSL's Ed25519. The parsers split the text into lines, decode the base64 ones and check each
 * decoded length before copying fields out by offset. The decode functions remove one outer base64
 * layer and hand the result to the parsers. verify then takes both records and stops at the first
 * mismatch. Nothing is kept between calls, and failures come back as sentences in the result.
 */
#include "core/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/base64.hpp"

namespace brisel::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space counts: parse_signature cuts off exactly this prefix, and what remains must
// be the bytes the global signature covers.
constexpr std::string_view kTrusted = "trusted comment: ";

// The file's lines without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. A final line end adds no empty line:
  // "a\nb\n" gives two lines, while "a\n\n" gives "a" and an empty one.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  // Reads N bytes without looking at the size of `bytes`, so callers check the decoded length
  // first.
  std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.data()), N, out.begin());
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> message,
                    const std::array<std::uint8_t, 64>& signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; naming one here makes
  // OpenSSL refuse the setup.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match; 0 and negative values are both failures, so the result must not be
  // tested as a plain truth value.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Result<std::array<std::uint8_t, 64>, std::string> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1 || size != 64)
    return fail(std::string("the BLAKE2b-512 digest could not be computed"));
  return digest;
}

}  // namespace

Result<PublicKey, std::string> parse_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  std::size_t at = 0;
  if (at < lines.size() && lines[at].starts_with(kUntrusted)) ++at;
  if (at >= lines.size()) return fail(std::string("invalid minisign public key: the key line is missing"));
  // Blank lines after the key are accepted, but any text there refuses the whole file.
  for (std::size_t rest = at + 1; rest < lines.size(); ++rest)
    if (!lines[rest].empty()) return fail(std::string("invalid minisign public key: unexpected text after the key"));
  auto raw = base64::decode(lines[at]);
  if (!raw) return fail("invalid minisign public key: " + raw.error());
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42; the offsets 2 and 10 below rest on
  // this check.
  if (raw->size() != 42) return fail(std::string("invalid minisign public key: wrong length"));
  if (raw->substr(0, 2) != "Ed") return fail(std::string("invalid minisign public key: unsupported algorithm"));
  PublicKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<Signature, std::string> parse_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Blank lines at the end are already dropped, so one between the four parts still counts and is
  // refused.
  if (lines.size() != 4) return fail(std::string("invalid minisign signature: expected four lines"));
  if (!lines[0].starts_with(kUntrusted))
    return fail(std::string("invalid minisign signature: the untrusted comment is missing"));
  auto raw = base64::decode(lines[1]);
  if (!raw) return fail("invalid minisign signature: " + raw.error());
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  if (raw->size() != 74) return fail(std::string("invalid minisign signature: wrong length"));
  Signature sig;
  const std::string_view alg = std::string_view(*raw).substr(0, 2);
  // The two algorithm marks differ only in letter case, so this comparison must stay
  // case-sensitive.
  if (alg == "ED")
    sig.prehashed = true;
  else if (alg != "Ed")
    return fail(std::string("invalid minisign signature: unsupported algorithm"));
  copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
  if (!lines[2].starts_with(kTrusted))
    return fail(std::string("invalid minisign signature: the trusted comment is missing"));
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64::decode(lines[3]);
  if (!global) return fail("invalid minisign signature: global signature: " + global.error());
  if (global->size() != 64) return fail(std::string("invalid minisign signature: wrong global signature length"));
  copy_into(sig.global_signature, *global);
  return sig;
}

Result<PublicKey, std::string> decode_public_key(std::string_view base64_text) {
  auto text = base64::decode(base64_text);
  if (!text) return fail("invalid minisign public key: " + text.error());
  return parse_public_key(*text);
}

Result<Signature, std::string> decode_signature(std::string_view base64_text) {
  auto text = base64::decode(base64_text);
  if (!text) return fail("invalid minisign signature: " + text.error());
  return parse_signature(*text);
}

Status<std::string> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data) {
  // Comparing ids first gives a wrong key its own message; the id proves nothing, and the Ed25519
  // checks below decide.
  if (key.key_id != signature.key_id)
    return fail(std::string("the signature was made with another key than the trusted one"));
  bool ok = false;
  if (signature.prehashed) {
    // The 64 raw digest bytes become the signed message; a digest failure returns from here with
    // its own error.
    BRISEL_TRY(auto digest, blake2b512(data));
    ok = ed25519_verify(key.key, digest, signature.signature);
  } else {
    ok = ed25519_verify(key.key, data, signature.signature);
  }
  if (!ok) return fail(std::string("the signature does not match the data"));
  // The global signature covers the 64 signature bytes followed directly by the comment, so a
  // 10-byte comment makes a 74-byte message. This ties the comment to this one signature: changing
  // it, or moving it to another signature, fails the check.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key.key, global, signature.global_signature))
    return fail(std::string("the trusted comment's signature does not match"));
  return {};
}

Status<std::string> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  return verify(key, signature,
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace brisel::minisign
