// The age v1 format on its own: key texts, strict base64, the chunked stream at the chunk
// boundaries, and refusals of damaged files.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <thread>

#include "core/digest.hpp"
#include "encrypted_transfer/age.hpp"
#include "support.hpp"

namespace {

namespace age = brisel::encrypted_transfer::age;
using brisel::testing_support::pattern_bytes;

struct StringSink final : age::Sink {
  std::string bytes;
  bool write(const std::uint8_t* d, std::size_t n) override {
    bytes.append(reinterpret_cast<const char*>(d), n);
    return true;
  }
};

struct StringSource final : age::Source {
  explicit StringSource(std::string b) : bytes(std::move(b)) {}
  std::string bytes;
  std::size_t pos = 0;
  std::optional<std::size_t> read(std::uint8_t* d, std::size_t n) override {
    n = std::min(n, bytes.size() - pos);
    std::memcpy(d, bytes.data() + pos, n);
    pos += n;
    return n;
  }
};

// Hands out at most `most` bytes a read, and fails at `fail_at` when that is set.
struct PieceSource final : age::Source {
  PieceSource(std::string b, std::size_t m, std::size_t f = std::string::npos)
      : bytes(std::move(b)), most(m), fail_at(f) {}
  std::string bytes;
  std::size_t most;
  std::size_t fail_at;
  std::size_t pos = 0;
  std::optional<std::size_t> read(std::uint8_t* d, std::size_t n) override {
    if (pos >= fail_at) return std::nullopt;
    n = std::min({n, most, bytes.size() - pos, fail_at - pos});
    std::memcpy(d, bytes.data() + pos, n);
    pos += n;
    return n;
  }
};

std::string encrypt(const age::Recipient& r, const std::string& plain) {
  StringSink sink;
  auto enc = age::Encryptor::start(r, sink);
  EXPECT_TRUE(enc);
  EXPECT_TRUE(enc->write({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}));
  EXPECT_TRUE(enc->finish());
  return sink.bytes;
}

// The whole plaintext, or nothing when the file is refused anywhere.
std::optional<std::string> decrypt(const age::Identity& id, const std::string& cipher) {
  StringSource source(cipher);
  auto dec = age::Decryptor::open(id, source);
  if (!dec) return std::nullopt;
  std::string out;
  std::uint8_t buf[10000];
  for (;;) {
    auto n = dec->read(buf, sizeof buf);
    if (!n) return std::nullopt;
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

std::size_t header_size(const std::string& cipher) { return cipher.find("\n", cipher.find("\n---") + 1) + 1; }

TEST(AgeKeys, TextsHaveTheStandardFormsAndReadBack) {
  auto id = age::generate_identity();
  const std::string id_text = age::identity_text(id);
  const std::string r_text = age::recipient_text(age::recipient_of(id));
  EXPECT_EQ(id_text.size(), 74u);
  EXPECT_EQ(id_text.rfind("AGE-SECRET-KEY-1", 0), 0u);
  EXPECT_EQ(id_text.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  EXPECT_EQ(r_text.size(), 62u);
  EXPECT_EQ(r_text.rfind("age1", 0), 0u);
  auto parsed = age::parse_identity(id_text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->secret(), id.secret());
  auto recipient = age::parse_recipient(r_text);
  ASSERT_TRUE(recipient);
  EXPECT_EQ(*recipient, age::recipient_of(id));
  // Bech32 is case-insensitive as a whole, never mixed.
  std::string lower = id_text;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(age::parse_identity(lower));
}

TEST(AgeKeys, MalformedTextsAreRefused) {
  auto id = age::generate_identity();
  const std::string id_text = age::identity_text(id);
  const std::string r_text = age::recipient_text(age::recipient_of(id));
  std::string flipped = r_text;
  flipped[20] = flipped[20] == 'q' ? 'p' : 'q';
  // One letter of the key's data part in lower case (the data may hold digits at any place).
  std::string mixed = id_text;
  for (std::size_t i = 30; i < mixed.size(); ++i) {
    if (std::isalpha(static_cast<unsigned char>(mixed[i]))) {
      mixed[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(mixed[i])));
      break;
    }
  }
  ASSERT_NE(mixed, id_text);
  for (const std::string& bad : {std::string(), r_text + " ", " " + r_text, flipped, r_text.substr(0, 61),
                                 std::string("age1") + std::string(58, 'q'), id_text})
    EXPECT_FALSE(age::parse_recipient(bad)) << bad;
  for (const std::string& bad : {mixed, r_text, id_text.substr(1), id_text + "\n"})
    EXPECT_FALSE(age::parse_identity(bad)) << bad;
  // An identity file: comments and blank lines around exactly one identity.
  EXPECT_TRUE(age::parse_identity_file("# created: now\n# public key: x\n" + id_text + "\n"));
  EXPECT_FALSE(age::parse_identity_file(id_text + "\n" + id_text + "\n"));
  EXPECT_FALSE(age::parse_identity_file("# nothing\n"));
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*);

// Heap blocks freed on the watching thread while watching, searched for any of the needles as
// they go (before the allocator reuses them).
namespace freed_blocks {
std::atomic<bool> watching{false};
std::thread::id watcher;
const std::vector<std::string>* needles = nullptr;
std::atomic<int> holding{0};
void on_malloc(const volatile void*, std::size_t) {}
void on_free(const volatile void* p) {
  if (!watching.load() || std::this_thread::get_id() != watcher || p == nullptr) return;
  const std::string_view block(static_cast<const char*>(const_cast<const void*>(p)), __sanitizer_get_allocated_size(p));
  for (const auto& needle : *needles)
    if (block.find(needle) != std::string_view::npos) ++holding;
}
}  // namespace freed_blocks

TEST(AgeKeys, TheKeyTextsLeaveNoCopyOfTheSecretInFreedMemory) {
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks(&freed_blocks::on_malloc, &freed_blocks::on_free) != 0;
  ASSERT_TRUE(installed);
  const age::Identity identity = age::generate_identity();
  // What would give the secret away: its raw bytes, its 5-bit groups, and a run of the key
  // text in either letter case.
  std::string text = age::identity_text(identity);
  constexpr std::string_view charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  std::string groups, lower;
  for (char c : text.substr(16)) {
    const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lower.push_back(l);
    groups.push_back(static_cast<char>(charset.find(l)));
  }
  const std::vector<std::string> needles = {std::string(reinterpret_cast<const char*>(identity.secret().data()), 16),
                                            groups.substr(0, 16), text.substr(16, 20), lower.substr(0, 20)};
  std::fill(text.begin(), text.end(), '\0');

  freed_blocks::needles = &needles;
  freed_blocks::watcher = std::this_thread::get_id();
  freed_blocks::watching = true;
  bool parsed = false;
  {
    std::string again = age::identity_text(identity);
    parsed = age::parse_identity(again).has_value();
    std::fill(again.begin(), again.end(), '\0');
  }
  freed_blocks::watching = false;
  EXPECT_TRUE(parsed);
  EXPECT_EQ(freed_blocks::holding.load(), 0);
}
#endif

TEST(AgeBase64, OnlyTheCanonicalUnpaddedFormReads) {
  EXPECT_EQ(age::base64_encode({reinterpret_cast<const std::uint8_t*>("ab"), 2}), "YWI");
  EXPECT_EQ(age::base64_decode("YWI"), "ab");
  EXPECT_EQ(age::base64_decode(""), "");
  for (const char* bad : {"YWI=", "YWJ", "Y", "YW I", "YW-I"}) EXPECT_FALSE(age::base64_decode(bad)) << bad;
}

TEST(AgeStream, RoundTripsAtTheChunkBoundaries) {
  auto id = age::generate_identity();
  const auto r = age::recipient_of(id);
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, age::chunk_size - 1, age::chunk_size, age::chunk_size + 1,
                        3 * age::chunk_size, 3 * age::chunk_size + 7}) {
    const std::string plain = pattern_bytes(n);
    const std::string cipher = encrypt(r, plain);
    const std::size_t chunks = n == 0 ? 1 : (n + age::chunk_size - 1) / age::chunk_size;
    EXPECT_EQ(cipher.size(), header_size(cipher) + 16 + n + 16 * chunks) << n;
    EXPECT_EQ(decrypt(id, cipher), plain) << n;
  }
}

TEST(AgeStream, DamagedOrForeignFilesAreRefused) {
  auto id = age::generate_identity();
  const auto r = age::recipient_of(id);
  const std::string two_chunks = encrypt(r, pattern_bytes(age::chunk_size + 100));
  const std::size_t h = header_size(two_chunks);
  const std::string one_full = encrypt(r, pattern_bytes(2 * age::chunk_size));

  auto flip = [](std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 1);
    return s;
  };
  struct Case {
    const char* what;
    std::string cipher;
  };
  const std::size_t mac_at = two_chunks.find("\n---") + 6;
  std::vector<Case> cases = {
      {"payload byte", flip(two_chunks, h + 16 + 10)},
      {"payload nonce", flip(two_chunks, h + 3)},
      {"header mac", flip(two_chunks, mac_at)},
      {"stanza body", flip(two_chunks, two_chunks.find('\n', two_chunks.find("-> ")) + 5)},
      {"last chunk dropped", one_full.substr(0, one_full.size() - (age::chunk_size + 16))},
      {"truncated tag", two_chunks.substr(0, two_chunks.size() - 1)},
      {"byte appended", two_chunks + "x"},
      {"header only", two_chunks.substr(0, h)},
      {"no version line", two_chunks.substr(two_chunks.find('\n') + 1)},
      {"armour", "-----BEGIN AGE ENCRYPTED FILE-----\n" +
                     age::base64_encode({reinterpret_cast<const std::uint8_t*>(two_chunks.data()), 64}) +
                     "\n-----END AGE ENCRYPTED FILE-----\n"},
      {"empty", ""},
      {"foreign recipient", encrypt(age::recipient_of(age::generate_identity()), "x")},
      // A low-order share makes the shared secret all zero.
      {"zero share", "age-encryption.org/v1\n-> X25519 " + std::string(43, 'A') + "\n" + std::string(43, 'A') +
                         "\n--- " + std::string(43, 'A') + "\n" + std::string(40, '\0')},
      {"no stanza", "age-encryption.org/v1\n--- " + std::string(43, 'A') + "\n" + std::string(40, '\0')},
  };
  for (const auto& c : cases) EXPECT_FALSE(decrypt(id, c.cipher)) << c.what;
}

// A long file damaged in one place: the reader hands out every chunk before the damage, each
// whole and authenticated, and fails at the damaged one, wherever it lies in the stream.
TEST(AgeStream, PlaintextBeforeTheDamageIsHandedOutAndNothingAfter) {
  auto id = age::generate_identity();
  const auto r = age::recipient_of(id);
  const std::size_t c = age::chunk_size, sealed = c + 16;
  const std::string plain = pattern_bytes(20 * c + 100, 5);  // 21 chunks, the last short
  const std::string cipher = encrypt(r, plain);
  const std::size_t h = header_size(cipher) + 16;
  const std::string exact = encrypt(r, pattern_bytes(16 * c, 5));  // 16 full chunks
  const std::size_t he = header_size(exact) + 16;
  auto flip_in_chunk = [&](std::size_t k) {
    std::string s = cipher;
    s[h + k * sealed + 40] ^= 1;
    return s;
  };
  auto swap_chunks = [&](std::size_t a, std::size_t b) {
    std::string s = cipher;
    std::swap_ranges(s.begin() + static_cast<std::ptrdiff_t>(h + a * sealed),
                     s.begin() + static_cast<std::ptrdiff_t>(h + (a + 1) * sealed),
                     s.begin() + static_cast<std::ptrdiff_t>(h + b * sealed));
    return s;
  };
  struct Case {
    std::string what;
    std::string cipher;
    std::size_t chunks_out;
  };
  std::vector<Case> cases;
  for (std::size_t k : {0, 1, 5, 6, 7, 8, 9, 11, 12, 13, 15, 16, 17, 18, 20})
    cases.push_back({"chunk " + std::to_string(k), flip_in_chunk(k), k});
  for (std::size_t k : {1, 6, 7, 8, 9, 12, 13, 16, 17})
    cases.push_back({"swapped " + std::to_string(k), swap_chunks(k - 1, k), k - 1});
  // Cut after k whole chunks: the k-th is then taken for the last one and does not authenticate.
  for (std::size_t k : {1, 6, 7, 8, 9, 12, 13, 16, 17, 18, 20})
    cases.push_back({"cut after " + std::to_string(k), cipher.substr(0, h + k * sealed), k - 1});
  cases.push_back({"byte appended", cipher + "x", 20});
  cases.push_back({"tag byte missing", cipher.substr(0, cipher.size() - 1), 20});
  cases.push_back({"last full chunk dropped", exact.substr(0, he + 15 * sealed), 14});
  cases.push_back({"empty chunk appended", exact + std::string(16, '\0'), 15});
  for (const auto& k : cases) {
    {
      StringSource source(k.cipher);
      auto dec = age::Decryptor::open(id, source);
      ASSERT_TRUE(dec) << k.what;
      std::string out;
      std::uint8_t buf[50000];
      std::optional<std::size_t> n;
      while ((n = dec->read(buf, sizeof buf)) && *n > 0) out.append(reinterpret_cast<char*>(buf), *n);
      EXPECT_FALSE(n) << k.what;
      EXPECT_EQ(out.size(), k.chunks_out * c) << k.what;
      EXPECT_TRUE(plain.compare(0, out.size(), out) == 0) << k.what;
      EXPECT_FALSE(dec->read(buf, sizeof buf)) << k.what << ": a failed stream stays failed";
    }
    // The same through read_all, from a source that hands out odd-sized reads.
    PieceSource source(k.cipher, 9999);
    auto dec = age::Decryptor::open(id, source);
    ASSERT_TRUE(dec) << k.what;
    StringSink sink;
    EXPECT_FALSE(dec->read_all(sink)) << k.what;
    EXPECT_EQ(sink.bytes.size(), k.chunks_out * c) << k.what;
    EXPECT_TRUE(plain.compare(0, sink.bytes.size(), sink.bytes) == 0) << k.what;
  }
  // A source that fails: the chunks read whole before the failure at most, never a later one.
  for (std::size_t k : {3, 9, 17}) {
    PieceSource source(cipher, 9999, h + k * sealed + 100);
    auto dec = age::Decryptor::open(id, source);
    ASSERT_TRUE(dec);
    StringSink sink;
    EXPECT_FALSE(dec->read_all(sink)) << k;
    EXPECT_LE(sink.bytes.size(), k * c) << k;
    EXPECT_TRUE(plain.compare(0, sink.bytes.size(), sink.bytes) == 0) << k;
  }
  for (std::size_t most : {std::size_t{1} << 20, std::size_t{9999}}) {
    PieceSource source(cipher, most);
    auto dec = age::Decryptor::open(id, source);
    ASSERT_TRUE(dec);
    StringSink sink;
    EXPECT_TRUE(dec->read_all(sink));
    EXPECT_EQ(sink.bytes, plain);
  }
  EXPECT_EQ(decrypt(id, cipher), plain);
  EXPECT_EQ(decrypt(id, exact), pattern_bytes(16 * c, 5));
}

#ifdef BRISEL_TEST_HOOKS
// Files written with fixed random values. The digests are those of files written by the stream
// when it sealed one chunk at a time and by a separate implementation of the format, which agree:
// a change of layout, counter or last-chunk flag shows here, however the plaintext is handed over.
TEST(AgeStream, FixedRandomValuesGiveTheSameFilesAsBefore) {
  age::Encryptor::Material material;
  material.file_key.fill(0x11);
  material.ephemeral_secret.fill(0x22);
  material.payload_nonce.fill(0x33);
  age::Key32 secret;
  secret.fill(0x44);
  const auto r = age::recipient_of(age::Identity(secret));
  const std::size_t c = age::chunk_size;
  struct Case {
    std::size_t size;
    const char* sha256;
  };
  const Case cases[] = {
      {0, "584c8a964b997b4c45426696127bae96b6d4096d1fc3b75d73fcbfe0b2b5b120"},
      {1, "3b4ea92069589cc17b4c2b0f7c80e7b0304939a09457559668884a20d1bf2da1"},
      {c, "e2a8ce195a268cffc555b9e1d788ef83e5699a602cfab61f48ca2d4d84d9dca4"},
      {6 * c, "21c42d522f86984143ff20054e7cc507b26a42944c5e0c2b2cf706406e7d7f58"},
      {8 * c, "e9ae50b7da05d3a096a7821d182b4cb169b38f8851c4fbdc9c3df3ddf820441f"},
      {12 * c, "38347d75e0e018b0da1f327790659fc93c34fe44ad7f7ff0efa4b27d2208c920"},
      {8 * c + 1, "a523e8d5a27c1ca657224b198d9d1ae873a9de0a1fe450ce3b45fa61fb6df5b1"},
      {16 * c, "f470c546acbf32a5ac51d273106e707952315fc938faf9a81586b7816147ecf7"},
      {17 * c + 5, "e785eb5d23ce606d0196907a032ccd91c10c1eb4fd9a43b28701a498f6e401ea"},
      {18 * c, "ebdbf7edf3beb58e1682d1c5b9045f50a65e7698e786c16665ede5f83222cd17"},
      {18 * c + 1, "aa8d4d4110443361673c8b16d9180b46bcf2b02120f116f9d840b4fb63f48d68"},
      {41 * c - 3, "991d9594209e191e5ea1cb4ed6d5add1e9ad00e1de9a7d747b5922a1b9086afa"},
  };
  for (const auto& k : cases) {
    const std::string plain = pattern_bytes(k.size, 3);
    // One write, and writes of 7,001 bytes that straddle every boundary.
    for (std::size_t piece : {k.size + 1, std::size_t{7001}}) {
      StringSink sink;
      auto enc = age::Encryptor::start_with(r, sink, material);
      ASSERT_TRUE(enc);
      for (std::size_t at = 0; at < plain.size(); at += piece)
        ASSERT_TRUE(
            enc->write({reinterpret_cast<const std::uint8_t*>(plain.data()) + at, std::min(piece, plain.size() - at)}));
      ASSERT_TRUE(enc->finish());
      EXPECT_EQ(brisel::digest::sha256_hex(sink.bytes), k.sha256) << k.size << " in pieces of " << piece;
    }
    // Read from a source in whole reads or in reads of 7,001 bytes, after a first write of 17
    // bytes or none.
    for (std::size_t most : {k.size + 1, std::size_t{7001}})
      for (std::size_t head : {std::size_t{0}, std::size_t{17}}) {
        if (head > k.size) continue;
        StringSink sink;
        auto enc = age::Encryptor::start_with(r, sink, material);
        ASSERT_TRUE(enc);
        ASSERT_TRUE(enc->write({reinterpret_cast<const std::uint8_t*>(plain.data()), head}));
        PieceSource source(plain.substr(head), most);
        ASSERT_TRUE(enc->write_from(source));
        ASSERT_TRUE(enc->finish());
        EXPECT_EQ(brisel::digest::sha256_hex(sink.bytes), k.sha256)
            << k.size << " read " << most << " at a time after " << head;
      }
  }
}
#endif

}  // namespace
