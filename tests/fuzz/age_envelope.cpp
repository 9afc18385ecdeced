// The age v1 envelope with one fixed identity: the header (version line, stanzas, MAC) and the
// payload stream (nonce, chunks, the final flag). The first byte chooses between a whole file
// and the key texts. A file that opens and reads to its authenticated end gives a plaintext that,
// encrypted again, reads back the same; an accepted key text writes back as read (but for case).

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "encrypted_transfer/age.hpp"
#include "fuzz_target.hpp"

namespace {

namespace age = brisel::encrypted_transfer::age;
using brisel::fuzz::require;

// The seeds in the corpus are encrypted to this identity's recipient,
// age1022qrhe0zvykuqwdpp9wva5g7z7kexnfncw7x8p34rsj2ugepv5qssf56q.
constexpr std::string_view identity_line = "AGE-SECRET-KEY-13A5WJXDH5WWKKMPJC5KP6ZL96SLHHEWYPV6JDYS9LRSLS0MSV0RQK3WLMG";

class MemorySource final : public age::Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::optional<std::size_t> read(std::uint8_t* data, std::size_t size) override {
    // Short reads of varying size, as a pipe or a socket gives them.
    const std::size_t n = std::min({size, bytes_.size() - at_, step_});
    std::memcpy(data, bytes_.data() + at_, n);
    at_ += n;
    step_ = step_ * 3 % 70001 + 1;
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
  std::size_t step_ = 4093;
};

class MemorySink final : public age::Sink {
 public:
  bool write(const std::uint8_t* data, std::size_t size) override {
    bytes.append(reinterpret_cast<const char*>(data), size);
    return true;
  }
  std::string bytes;
};

std::optional<std::string> decrypt(const age::Identity& identity, std::string_view file) {
  MemorySource source(file);
  auto decryptor = age::Decryptor::open(identity, source);
  if (!decryptor) {
    return std::nullopt;
  }
  std::string plain;
  std::vector<std::uint8_t> buffer(age::chunk_size + 7);
  for (;;) {
    const auto n = decryptor->read(buffer.data(), buffer.size());
    if (!n) {
      return std::nullopt;
    }
    if (*n == 0) {
      return plain;
    }
    plain.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

bool same_but_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, {}, lower, lower);
}

}  // namespace

BRISEL_FUZZ_TARGET(age_envelope) {
  if (size == 0) {
    return 0;
  }
  static const age::Identity identity = *age::parse_identity(identity_line);
  const std::string_view rest = brisel::fuzz::text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    const auto plain = decrypt(identity, rest);
    if (plain) {
      MemorySink sink;
      auto encryptor = age::Encryptor::start(age::recipient_of(identity), sink);
      require(encryptor != nullptr, "encryption starts");
      require(encryptor->write({reinterpret_cast<const std::uint8_t*>(plain->data()), plain->size()}) &&
                  encryptor->finish(),
              "encryption finishes");
      require(decrypt(identity, sink.bytes) == plain, "a plaintext encrypted again reads back");
    }
    return 0;
  }
  // A key text is taken in either letter case and written back in the standard one: what must
  // hold is that the written text is the same text but for case, and reads back as the same key.
  if (const auto parsed = age::parse_identity(rest)) {
    const std::string written = age::identity_text(*parsed);
    require(same_but_case(written, rest), "an identity writes back as read");
    const auto again = age::parse_identity(written);
    require(again && again->secret() == parsed->secret(), "an identity's key reads back");
  }
  if (const auto parsed = age::parse_recipient(rest)) {
    const std::string written = age::recipient_text(*parsed);
    require(same_but_case(written, rest), "a recipient writes back as read");
    require(age::parse_recipient(written) == parsed, "a recipient's key reads back");
  }
  if (const auto parsed = age::parse_identity_file(rest)) {
    require(age::parse_identity(age::identity_text(*parsed)).has_value(), "an identity file's key reads back");
  }
  return 0;
}
