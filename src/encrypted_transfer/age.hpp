#pragma once
// The age v1 file format (https://age-encryption.org/v1) with X25519 recipients, on OpenSSL 3:
// key texts (Bech32), the header with its stanzas and MAC, and the chunked payload stream.
//
// Only the plain binary form is written or read (armour is refused). Encryption writes exactly
// one X25519 stanza; decryption skips stanzas of other types and tries the one identity on
// every X25519 stanza. Every refusal of a file is one undifferentiated failure: the callers
// report it as "decryption_failed".

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brisel::encrypted_transfer::age {

inline constexpr std::size_t chunk_size = 64 * 1024;
inline constexpr std::size_t tag_size = 16;
// The header (version line, stanzas and MAC line) is read up to this many bytes.
inline constexpr std::size_t max_header_bytes = 64 * 1024;

using Key32 = std::array<std::uint8_t, 32>;

// A private X25519 key. Its bytes are overwritten with zeros when it is destroyed.
class Identity {
 public:
  Identity() = default;
  explicit Identity(const Key32& secret) : secret_(secret) {}
  Identity(const Identity& other) = default;
  Identity& operator=(const Identity& other) = default;
  ~Identity();
  [[nodiscard]] const Key32& secret() const { return secret_; }
  void wipe();

 private:
  Key32 secret_{};
};

struct Recipient {
  Key32 public_key{};
  friend bool operator==(const Recipient&, const Recipient&) = default;
};

// A new identity from 32 bytes of the secure random generator.
Identity generate_identity();
// The public key of an identity.
Recipient recipient_of(const Identity& identity);

// "AGE-SECRET-KEY-1" and 58 more upper-case characters (74 in all).
std::string identity_text(const Identity& identity);
// "age1" and 58 more lower-case characters (62 in all).
std::string recipient_text(const Recipient& recipient);

// Strict readers of the two texts: Bech32 with the right prefix and checksum, a 32-byte key, all
// in one letter case. Anything else (surrounding white space included) gives nothing.
std::optional<Identity> parse_identity(std::string_view text);
std::optional<Recipient> parse_recipient(std::string_view text);

// Reads an identity file as age-keygen writes it: lines, "#" comments and blank lines skipped,
// exactly one identity line.
std::optional<Identity> parse_identity_file(std::string_view text);

// Where ciphertext (or, from Decryptor::read_all, plaintext) goes; false on a write failure.
class Sink {
 public:
  struct Piece {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
  };
  virtual ~Sink() = default;
  virtual bool write(const std::uint8_t* data, std::size_t size) = 0;
  // Several pieces in order, as one write where the sink can.
  virtual bool write_pieces(std::span<const Piece> pieces) {
    for (const Piece& p : pieces)
      if (!write(p.data, p.size)) return false;
    return true;
  }
};

// Where ciphertext comes from: the number of bytes read (0 at the end), or nothing on an error.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::optional<std::size_t> read(std::uint8_t* data, std::size_t size) = 0;
};

// Encrypts one payload to one recipient. The header is written by start(); write() and
// write_from() may be called any number of times; finish() writes the last chunk. Past its first
// 1,152 KiB a payload's chunks are sealed on a few worker threads; at most a fixed number of chunks
// are held at once (3 MiB), and the sink is written on the calling thread only. Keys and
// plaintext are wiped on destruction.
class Encryptor {
 public:
  static std::unique_ptr<Encryptor> start(const Recipient& recipient, Sink& out);
#ifdef BRISEL_TEST_HOOKS
  // The random values of a file given by the caller, so that tests can compare whole files.
  struct Material {
    std::array<std::uint8_t, 16> file_key{};
    Key32 ephemeral_secret{};
    std::array<std::uint8_t, 16> payload_nonce{};
  };
  static std::unique_ptr<Encryptor> start_with(const Recipient& recipient, Sink& out, const Material& material);
#endif
  ~Encryptor();
  Encryptor(const Encryptor&) = delete;
  Encryptor& operator=(const Encryptor&) = delete;

  bool write(std::span<const std::uint8_t> data);
  // Encrypts what `in` gives up to its end, reading it straight into the chunks (past its first
  // 1,152 KiB on a thread of its own); false on a read or write failure.
  bool write_from(Source& in);
  bool finish();

 private:
  struct State;
  struct Randomness;
  static std::unique_ptr<Encryptor> start_from(const Recipient& recipient, Sink& out, Randomness& randomness);
  explicit Encryptor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Opens one age file with one identity and streams its plaintext. open() reads and
// authenticates the header; read() authenticates each chunk before handing out its bytes. Past
// its first 1,152 KiB the source is read ahead (a fixed number of chunks, 3 MiB) on a thread of its
// own and the chunks are opened on a few worker threads; a chunk's bytes are handed out only
// after it and every chunk before it authenticated.
class Decryptor {
 public:
  static std::unique_ptr<Decryptor> open(const Identity& identity, Source& in);
  ~Decryptor();
  Decryptor(const Decryptor&) = delete;
  Decryptor& operator=(const Decryptor&) = delete;

  // Up to `size` plaintext bytes; 0 only at the authenticated end; nothing when the stream
  // fails (a chunk that does not authenticate, truncation, data after the last chunk, ...).
  std::optional<std::size_t> read(std::uint8_t* data, std::size_t size);
  // Writes the rest of the plaintext to `out`, each chunk once it authenticated; false when the
  // stream fails (after writing the chunks before the failure) or `out` refuses a write.
  bool read_all(Sink& out);
  // Reads exactly `size` bytes; false on failure or a short stream.
  bool read_exact(std::uint8_t* data, std::size_t size);

 private:
  struct State;
  explicit Decryptor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Strict unpadded base64 (standard alphabet), as the header uses it.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace brisel::encrypted_transfer::age
