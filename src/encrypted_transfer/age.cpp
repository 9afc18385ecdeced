#include "encrypted_transfer/age.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/ids.hpp"

namespace brisel::encrypted_transfer::age {

namespace {

constexpr std::string_view version_line = "age-encryption.org/v1";
constexpr std::string_view x25519_info = "age-encryption.org/v1/X25519";
constexpr std::string_view identity_hrp = "age-secret-key-";
constexpr std::string_view recipient_hrp = "age";
constexpr std::size_t nonce_size = 16;
constexpr std::size_t file_key_size = 16;
constexpr std::size_t max_stanzas = 1024;

// ---- Bech32 ------------------------------------------------------------------------------

constexpr std::string_view bech32_charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

std::uint32_t bech32_polymod(const std::vector<std::uint8_t>& values) {
  constexpr std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    std::uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= gen[i];
  }
  return chk;
}

// A byte buffer for key material: its room is reserved up front, so that no growth frees an
// unwiped copy, and all of it is overwritten with zeros when it goes.
class WipedBytes {
 public:
  explicit WipedBytes(std::size_t capacity) { bytes_.reserve(capacity); }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() {
    bytes_.resize(bytes_.capacity());
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
  std::vector<std::uint8_t>& get() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Overwrites a text with zeros when it goes (its room is never grown while it lives).
struct WipedOnExit {
  std::string& text;
  ~WipedOnExit() { OPENSSL_cleanse(text.data(), text.size()); }
};

void hrp_expand_into(std::string_view hrp, std::vector<std::uint8_t>& out) {
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
}

// Every buffer that holds the bytes, or their 5-bit groups, is sized once and wiped; the text
// returned is reserved at its final length.
std::string bech32_encode(std::string_view hrp, std::span<const std::uint8_t> bytes) {
  const std::size_t groups = (bytes.size() * 8 + 4) / 5;
  WipedBytes data_buffer(groups);
  auto& data = data_buffer.get();
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      data.push_back(static_cast<std::uint8_t>((acc >> bits) & 31));
    }
  }
  if (bits > 0) data.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));
  acc = 0;
  WipedBytes values_buffer(2 * hrp.size() + 1 + groups + 6);
  auto& values = values_buffer.get();
  hrp_expand_into(hrp, values);
  values.insert(values.end(), data.begin(), data.end());
  values.insert(values.end(), 6, 0);
  std::uint32_t mod = bech32_polymod(values) ^ 1;
  std::string out;
  out.reserve(hrp.size() + 1 + groups + 6);
  out.append(hrp);
  out.push_back('1');
  for (std::uint8_t d : data) out.push_back(bech32_charset[d]);
  for (int i = 0; i < 6; ++i) out.push_back(bech32_charset[(mod >> (5 * (5 - i))) & 31]);
  return out;
}

// Decodes a Bech32 text with the expected human-readable part (compared in lower case) into
// exactly 32 bytes. Every copy of the text or of the bytes is wiped, on every way out.
std::optional<Key32> bech32_decode_key(std::string_view text, std::string_view expected_hrp) {
  bool lower = false, upper = false;
  for (char c : text) {
    if (c < 33 || c > 126) return std::nullopt;
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  if (lower && upper) return std::nullopt;
  std::string s(text);
  WipedOnExit wipe_s{s};
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::size_t sep = s.rfind('1');
  if (sep == std::string::npos || sep == 0 || sep + 7 > s.size()) return std::nullopt;
  const std::string_view hrp(s.data(), sep);
  if (hrp != expected_hrp) return std::nullopt;
  WipedBytes data_buffer(s.size() - sep - 1);
  auto& data = data_buffer.get();
  for (std::size_t i = sep + 1; i < s.size(); ++i) {
    auto pos = bech32_charset.find(s[i]);
    if (pos == std::string_view::npos) return std::nullopt;
    data.push_back(static_cast<std::uint8_t>(pos));
  }
  WipedBytes values_buffer(2 * hrp.size() + 1 + data.size());
  auto& values = values_buffer.get();
  hrp_expand_into(hrp, values);
  values.insert(values.end(), data.begin(), data.end());
  if (bech32_polymod(values) != 1) return std::nullopt;
  data.resize(data.size() - 6);
  WipedBytes bytes_buffer(data.size() * 5 / 8 + 1);
  auto& bytes = bytes_buffer.get();
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t d : data) {
    acc = acc << 5 | d;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  const bool padded = bits >= 5 || (acc & ((1u << bits) - 1)) != 0;
  acc = 0;
  if (padded || bytes.size() != 32) return std::nullopt;
  Key32 key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// ---- primitives --------------------------------------------------------------------------

bool hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt, std::string_view info,
                 std::uint8_t* out, std::size_t out_len) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  if (!ctx) return false;
  bool ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
            (salt.empty() || EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())) == 1) &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())) == 1;
  std::size_t len = out_len;
  ok = ok && EVP_PKEY_derive(ctx, out, &len) == 1 && len == out_len;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

bool x25519(const Key32& secret, const Key32& peer_public, Key32& shared) {
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size());
  EVP_PKEY_CTX* ctx = priv ? EVP_PKEY_CTX_new(priv, nullptr) : nullptr;
  std::size_t len = shared.size();
  bool ok = priv && peer && ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, shared.data(), &len) == 1 && len == shared.size();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(priv);
  if (!ok) return false;
  // An all-zero shared secret means a low-order point: refused.
  std::uint8_t any = 0;
  for (std::uint8_t b : shared) any |= b;
  return any != 0;
}

bool public_key_of(const Key32& secret, Key32& out) {
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
  std::size_t len = out.size();
  bool ok = priv && EVP_PKEY_get_raw_public_key(priv, out.data(), &len) == 1 && len == out.size();
  EVP_PKEY_free(priv);
  return ok;
}

// One ChaCha20-Poly1305 context reused for every chunk of a stream: the key is set once, each
// chunk only sets its nonce, so the stream allocates nothing per chunk.
class Aead {
 public:
  Aead() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~Aead() { EVP_CIPHER_CTX_free(ctx_); }
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  bool seal(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* in, std::size_t len,
            std::uint8_t* out) {
    int n = 0, m = 0;
    if (!init(key, nonce, true)) return false;
    if (len > 0 && EVP_EncryptUpdate(ctx_, out, &n, in, static_cast<int>(len)) != 1) return false;
    if (EVP_EncryptFinal_ex(ctx_, out + n, &m) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, tag_size, out + len) == 1;
  }
  // `in` holds len ciphertext bytes followed by the tag.
  bool open(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* in, std::size_t len,
            std::uint8_t* out) {
    int n = 0, m = 0;
    if (!init(key, nonce, false)) return false;
    if (len > 0 && EVP_DecryptUpdate(ctx_, out, &n, in, static_cast<int>(len)) != 1) return false;
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, tag_size, const_cast<std::uint8_t*>(in + len)) != 1)
      return false;
    return EVP_DecryptFinal_ex(ctx_, out + n, &m) == 1;
  }

 private:
  bool init(const std::uint8_t* key, const std::uint8_t* nonce, bool encrypt) {
    if (!ctx_) return false;
    const bool rekey = key != key_ || encrypt != encrypt_;
    key_ = key;
    encrypt_ = encrypt;
    if (rekey)
      return EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key, nonce, encrypt ? 1 : 0) == 1;
    return EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, encrypt ? 1 : 0) == 1;
  }
  EVP_CIPHER_CTX* ctx_;
  const std::uint8_t* key_ = nullptr;
  bool encrypt_ = false;
};

void stream_nonce(std::uint64_t counter, bool last, std::uint8_t nonce[12]) {
  std::memset(nonce, 0, 12);
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  nonce[11] = last ? 1 : 0;
}

bool header_mac(const std::uint8_t* file_key, std::string_view header, std::uint8_t out[32]) {
  std::uint8_t mac_key[32];
  if (!hkdf_sha256({file_key, file_key_size}, {}, "header", mac_key, sizeof mac_key)) return false;
  unsigned int len = 32;
  bool ok = HMAC(EVP_sha256(), mac_key, sizeof mac_key, reinterpret_cast<const unsigned char*>(header.data()),
                 header.size(), out, &len) != nullptr &&
            len == 32;
  OPENSSL_cleanse(mac_key, sizeof mac_key);
  return ok;
}

constexpr std::string_view b64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(b64_alphabet[(v >> s) & 63]);
  }
  if (bytes.size() - i == 1) {
    std::uint32_t v = bytes[i] << 16;
    out.push_back(b64_alphabet[(v >> 18) & 63]);
    out.push_back(b64_alphabet[(v >> 12) & 63]);
  } else if (bytes.size() - i == 2) {
    std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
    out.push_back(b64_alphabet[(v >> 18) & 63]);
    out.push_back(b64_alphabet[(v >> 12) & 63]);
    out.push_back(b64_alphabet[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    auto pos = b64_alphabet.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    acc = (acc << 6 | static_cast<std::uint32_t>(pos)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Canonical form: the unused low bits of the last character are zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

Identity::~Identity() { wipe(); }
void Identity::wipe() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

Identity generate_identity() {
  Key32 secret;
  ids::random_bytes(secret);
  Identity id(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  return id;
}

Recipient recipient_of(const Identity& identity) {
  Recipient r;
  (void)public_key_of(identity.secret(), r.public_key);
  return r;
}

std::string identity_text(const Identity& identity) {
  std::string text = bech32_encode(identity_hrp, identity.secret());
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string recipient_text(const Recipient& recipient) { return bech32_encode(recipient_hrp, recipient.public_key); }

std::optional<Identity> parse_identity(std::string_view text) {
  auto key = bech32_decode_key(text, identity_hrp);
  if (!key) return std::nullopt;
  Identity id(*key);
  OPENSSL_cleanse(key->data(), key->size());
  return id;
}

std::optional<Recipient> parse_recipient(std::string_view text) {
  auto key = bech32_decode_key(text, recipient_hrp);
  if (!key) return std::nullopt;
  return Recipient{*key};
}

std::optional<Identity> parse_identity_file(std::string_view text) {
  std::optional<Identity> found;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (found) return std::nullopt;
    found = parse_identity(line);
    if (!found) return std::nullopt;
  }
  return found;
}

// ---- encryption --------------------------------------------------------------------------

struct Encryptor::State {
  Sink* out = nullptr;
  std::uint8_t payload_key[32]{};
  std::vector<std::uint8_t> plain;   // up to one chunk not yet sealed
  std::vector<std::uint8_t> sealed;  // one sealed chunk
  std::uint64_t counter = 0;
  Aead aead;
  bool finished = false;
  bool failed = false;
  ~State() {
    OPENSSL_cleanse(payload_key, sizeof payload_key);
    if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
  }

  bool seal(bool last) {
    std::uint8_t nonce[12];
    stream_nonce(counter, last, nonce);
    if (!aead.seal(payload_key, nonce, plain.data(), plain.size(), sealed.data())) return false;
    if (!out->write(sealed.data(), plain.size() + tag_size)) return false;
    ++counter;
    plain.clear();
    return true;
  }
};

Encryptor::Encryptor(std::unique_ptr<State> state) : state_(std::move(state)) {}
Encryptor::~Encryptor() = default;

// The random values of one file: its file key, the ephemeral X25519 secret and the payload nonce.
struct Encryptor::Randomness {
  std::uint8_t file_key[file_key_size];
  Identity ephemeral;
  std::uint8_t nonce[nonce_size];
  ~Randomness() { OPENSSL_cleanse(file_key, sizeof file_key); }
};

std::unique_ptr<Encryptor> Encryptor::start(const Recipient& recipient, Sink& out) {
  Randomness r;
  ids::random_bytes(r.file_key);
  r.ephemeral = generate_identity();
  ids::random_bytes(r.nonce);
  return start_from(recipient, out, r);
}

#ifdef BRISEL_TEST_HOOKS
std::unique_ptr<Encryptor> Encryptor::start_with(const Recipient& recipient, Sink& out, const Material& material) {
  Randomness r;
  std::memcpy(r.file_key, material.file_key.data(), file_key_size);
  r.ephemeral = Identity(material.ephemeral_secret);
  std::memcpy(r.nonce, material.payload_nonce.data(), nonce_size);
  return start_from(recipient, out, r);
}
#endif

std::unique_ptr<Encryptor> Encryptor::start_from(const Recipient& recipient, Sink& out, Randomness& r) {
  auto st = std::make_unique<State>();
  st->out = &out;
  st->plain.reserve(chunk_size);
  st->sealed.resize(chunk_size + tag_size);

  std::uint8_t* file_key = r.file_key;
  Identity& ephemeral = r.ephemeral;
  Key32 share{}, shared{};
  bool ok = public_key_of(ephemeral.secret(), share) && x25519(ephemeral.secret(), recipient.public_key, shared);
  std::uint8_t salt[64];
  std::memcpy(salt, share.data(), 32);
  std::memcpy(salt + 32, recipient.public_key.data(), 32);
  std::uint8_t wrap_key[32];
  std::uint8_t body[file_key_size + tag_size];
  const std::uint8_t zero_nonce[12] = {};
  Aead wrap;
  ok = ok && hkdf_sha256(shared, salt, x25519_info, wrap_key, sizeof wrap_key) &&
       wrap.seal(wrap_key, zero_nonce, file_key, file_key_size, body);
  OPENSSL_cleanse(wrap_key, sizeof wrap_key);
  OPENSSL_cleanse(shared.data(), shared.size());
  ephemeral.wipe();

  std::string header;
  std::uint8_t mac[32];
  const std::uint8_t* nonce = r.nonce;
  if (ok) {
    header.append(version_line).append("\n-> X25519 ").append(base64_encode(share)).append("\n");
    header.append(base64_encode(body)).append("\n---");
    ok = header_mac(file_key, header, mac);
  }
  if (ok) {
    header.append(" ").append(base64_encode(mac)).append("\n");
    ok = hkdf_sha256({file_key, file_key_size}, {nonce, nonce_size}, "payload", st->payload_key,
                     sizeof st->payload_key);
  }
  OPENSSL_cleanse(file_key, file_key_size);
  if (!ok) return nullptr;
  if (!out.write(reinterpret_cast<const std::uint8_t*>(header.data()), header.size())) return nullptr;
  if (!out.write(nonce, nonce_size)) return nullptr;
  return std::unique_ptr<Encryptor>(new Encryptor(std::move(st)));
}

bool Encryptor::write(std::span<const std::uint8_t> data) {
  State& st = *state_;
  if (st.finished || st.failed) return false;
  while (!data.empty()) {
    if (st.plain.size() == chunk_size) {
      // More data follows a full chunk, so that chunk is not the last one.
      if (!st.seal(false)) {
        st.failed = true;
        return false;
      }
    }
    std::size_t take = std::min(data.size(), chunk_size - st.plain.size());
    st.plain.insert(st.plain.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
  }
  return true;
}

bool Encryptor::finish() {
  State& st = *state_;
  if (st.finished || st.failed) return false;
  st.finished = true;
  if (!st.seal(true)) {
    st.failed = true;
    return false;
  }
  return true;
}

// ---- decryption --------------------------------------------------------------------------

struct Decryptor::State {
  Source* in = nullptr;
  std::uint8_t payload_key[32]{};
  std::vector<std::uint8_t> enc;  // ciphertext read ahead: up to one chunk, its tag and one byte
  std::size_t have = 0;
  std::vector<std::uint8_t> plain;
  std::size_t plain_pos = 0;
  std::uint64_t counter = 0;
  bool done = false;
  bool failed = false;
  bool eof = false;
  Aead aead;
  ~State() {
    OPENSSL_cleanse(payload_key, sizeof payload_key);
    if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
  }

  // Fills `enc` up to its capacity or the end of the source.
  bool fill() {
    while (!eof && have < enc.size()) {
      auto n = in->read(enc.data() + have, enc.size() - have);
      if (!n) return false;
      if (*n == 0) eof = true;
      have += *n;
    }
    return true;
  }

  bool next_chunk() {
    if (!fill()) return false;
    const std::size_t full = chunk_size + tag_size;
    std::uint8_t nonce[12];
    if (have > full) {
      plain.resize(chunk_size);
      stream_nonce(counter, false, nonce);
      if (!aead.open(payload_key, nonce, enc.data(), chunk_size, plain.data())) return false;
      std::memmove(enc.data(), enc.data() + full, have - full);
      have -= full;
    } else {
      if (have < tag_size) return false;
      const std::size_t len = have - tag_size;
      if (len == 0 && counter > 0) return false;  // an empty last chunk only for an empty payload
      plain.resize(chunk_size);
      stream_nonce(counter, true, nonce);
      if (!aead.open(payload_key, nonce, enc.data(), len, plain.data())) return false;
      plain.resize(len);
      have = 0;
      done = true;
    }
    plain_pos = 0;
    ++counter;
    return true;
  }
};

Decryptor::Decryptor(std::unique_ptr<State> state) : state_(std::move(state)) {}
Decryptor::~Decryptor() = default;

namespace {

// Reads the header line by line from the source, keeping what it read beyond the header.
class HeaderReader {
 public:
  explicit HeaderReader(Source& in) : in_(in) {}

  // The next line without its line feed; nothing on an error, the end, or too long a header.
  std::optional<std::string> line() {
    for (;;) {
      auto nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string l = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        return l;
      }
      if (buf_.size() >= max_header_bytes) return std::nullopt;
      std::uint8_t tmp[4096];
      auto n = in_.read(tmp, std::min<std::size_t>(sizeof tmp, max_header_bytes - buf_.size()));
      if (!n || *n == 0) return std::nullopt;
      buf_.append(reinterpret_cast<const char*>(tmp), *n);
    }
  }
  // Everything consumed so far.
  std::string_view consumed() const { return std::string_view(buf_).substr(0, pos_); }
  std::string_view rest() const { return std::string_view(buf_).substr(pos_); }
  void drop(std::size_t n) { pos_ += n; }

 private:
  Source& in_;
  std::string buf_;
  std::size_t pos_ = 0;
};

bool valid_arg(std::string_view a) {
  if (a.empty()) return false;
  for (char c : a)
    if (c < 33 || c > 126) return false;
  return true;
}

struct Stanza {
  std::vector<std::string> args;
  std::string body;
};

}  // namespace

std::unique_ptr<Decryptor> Decryptor::open(const Identity& identity, Source& in) {
  HeaderReader reader(in);
  auto first = reader.line();
  if (!first || *first != version_line) return nullptr;

  std::vector<Stanza> stanzas;
  std::string mac_text;
  std::size_t mac_offset = 0;
  for (;;) {
    const std::size_t line_start = reader.consumed().size();
    auto l = reader.line();
    if (!l) return nullptr;
    if (l->rfind("--- ", 0) == 0 || *l == "---") {
      if (l->size() < 4) return nullptr;
      mac_text = l->substr(4);
      mac_offset = line_start + 3;
      break;
    }
    if (l->rfind("-> ", 0) != 0) return nullptr;
    if (stanzas.size() >= max_stanzas) return nullptr;
    Stanza st;
    std::string_view rest = std::string_view(*l).substr(3);
    for (;;) {
      auto sp = rest.find(' ');
      std::string_view a = rest.substr(0, sp);
      if (!valid_arg(a)) return nullptr;
      st.args.emplace_back(a);
      if (sp == std::string_view::npos) break;
      rest = rest.substr(sp + 1);
    }
    for (;;) {
      auto b = reader.line();
      if (!b || b->size() > 64) return nullptr;
      auto bytes = base64_decode(*b);
      if (!bytes) return nullptr;
      st.body += *bytes;
      if (b->size() < 64) break;
    }
    stanzas.push_back(std::move(st));
  }
  if (stanzas.empty()) return nullptr;
  auto mac = base64_decode(mac_text);
  if (!mac || mac->size() != 32 || mac_text.size() != 43) return nullptr;

  Key32 own_public{};
  if (!public_key_of(identity.secret(), own_public)) return nullptr;
  std::uint8_t file_key[file_key_size];
  bool found = false;
  for (const Stanza& st : stanzas) {
    if (st.args[0] != "X25519") continue;
    Aead aead;  // a fresh context per stanza: each has its own wrap key
    if (st.args.size() != 2 || st.args[1].size() != 43) return nullptr;
    auto share_bytes = base64_decode(st.args[1]);
    if (!share_bytes || share_bytes->size() != 32 || st.body.size() != file_key_size + tag_size) return nullptr;
    Key32 share;
    std::memcpy(share.data(), share_bytes->data(), 32);
    Key32 shared{};
    if (!x25519(identity.secret(), share, shared)) return nullptr;
    std::uint8_t salt[64];
    std::memcpy(salt, share.data(), 32);
    std::memcpy(salt + 32, own_public.data(), 32);
    std::uint8_t wrap_key[32];
    const std::uint8_t zero_nonce[12] = {};
    bool ok = hkdf_sha256(shared, salt, x25519_info, wrap_key, sizeof wrap_key) &&
              aead.open(wrap_key, zero_nonce, reinterpret_cast<const std::uint8_t*>(st.body.data()), file_key_size,
                        file_key);
    OPENSSL_cleanse(wrap_key, sizeof wrap_key);
    OPENSSL_cleanse(shared.data(), shared.size());
    if (ok) {
      found = true;
      break;
    }
  }
  if (!found) return nullptr;

  std::uint8_t expected[32];
  bool ok = header_mac(file_key, reader.consumed().substr(0, mac_offset), expected) &&
            CRYPTO_memcmp(expected, mac->data(), 32) == 0;
  auto st = std::make_unique<State>();
  st->in = &in;
  st->enc.resize(chunk_size + tag_size + 1);
  st->plain.reserve(chunk_size);
  // The payload nonce, then whatever of the payload the header reader already took.
  std::uint8_t nonce[nonce_size];
  std::string_view rest = reader.rest();
  std::size_t from_rest = std::min(rest.size(), nonce_size);
  std::memcpy(nonce, rest.data(), from_rest);
  rest.remove_prefix(from_rest);
  std::size_t got = from_rest;
  while (ok && got < nonce_size) {
    auto n = in.read(nonce + got, nonce_size - got);
    if (!n || *n == 0) ok = false;
    else got += *n;
  }
  ok = ok && hkdf_sha256({file_key, file_key_size}, {nonce, nonce_size}, "payload", st->payload_key,
                         sizeof st->payload_key);
  OPENSSL_cleanse(file_key, sizeof file_key);
  if (!ok) return nullptr;
  std::memcpy(st->enc.data(), rest.data(), rest.size());
  st->have = rest.size();
  return std::unique_ptr<Decryptor>(new Decryptor(std::move(st)));
}

std::optional<std::size_t> Decryptor::read(std::uint8_t* data, std::size_t size) {
  State& st = *state_;
  if (st.failed) return std::nullopt;
  while (st.plain_pos == st.plain.size()) {
    if (st.done) return 0;
    if (!st.next_chunk()) {
      st.failed = true;
      return std::nullopt;
    }
  }
  std::size_t n = std::min(size, st.plain.size() - st.plain_pos);
  std::memcpy(data, st.plain.data() + st.plain_pos, n);
  st.plain_pos += n;
  return n;
}

bool Decryptor::read_exact(std::uint8_t* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    auto n = read(data + got, size - got);
    if (!n || *n == 0) return false;
    got += *n;
  }
  return true;
}

}  // namespace brisel::encrypted_transfer::age
