#include "encrypted_transfer/age.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base64.hpp"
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
    if (rekey) return EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key, nonce, encrypt ? 1 : 0) == 1;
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

// The shared encoder's unpadded form writes exactly the header's text; decoding stays here, as
// the header's strict reading.
std::string base64_encode(std::span<const std::uint8_t> bytes) { return base64::encode(bytes, base64::unpadded); }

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

// ---- the chunk pipeline --------------------------------------------------------------------
//
// The chunks of a stream are independent (each one's nonce is its counter and the last-chunk
// flag), so a stream seals and opens them on a few worker threads. Consecutive chunks travel in
// slots of a fixed ring: one role fills a slot (the caller's plaintext, or reads of the source),
// the workers seal or open it in place, and the writing role hands the slots to the sink or to
// the reader in stream order. However long the stream, it holds at most the ring in memory.

namespace {

constexpr std::size_t sealed_chunk_size = chunk_size + tag_size;
constexpr std::size_t chunks_per_slot = 6;
constexpr std::size_t slot_count = 8;
constexpr unsigned max_workers = 4;
// A payload of up to this many slots (1,152 KiB) is sealed or opened on the threads that fill and
// empty the ring: starting threads would cost more than they give.
constexpr std::uint64_t inline_slots = 3;
// A slot's room: its chunks at a stride of a sealed chunk, and (when decrypting) the first byte
// of the next slot, which tells that the slot's last chunk is not the stream's last.
constexpr std::size_t slot_room = chunks_per_slot * sealed_chunk_size + 1;

unsigned worker_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores > 1 ? cores - 1 : 1u, 1u, max_workers);
}

// Consecutive chunks of one stream, chunk i at i * sealed_chunk_size, sealed or opened in place:
// a sealed chunk is its ciphertext and tag, so the sealed chunks of a slot are contiguous.
struct Slot {
  enum class Stage { free, filling, queued, done };
  std::unique_ptr<std::uint8_t[]> buf;
  std::size_t touched = 0;  // how much of buf has ever held data (wiped at the end)
  std::size_t bytes = 0;    // plaintext (sealing) or ciphertext (opening) bytes held
  std::uint64_t first_counter = 0;
  bool last = false;            // holds the stream's last chunk (sealing) or ends the source (opening)
  bool read_failed = false;     // opening: the source failed while this slot was read
  std::size_t chunks = 0;       // chunks held, counted by the worker
  std::size_t good = 0;         // leading chunks that were sealed or authenticated
  std::size_t last_length = 0;  // opening: plaintext bytes of the stream's last chunk
  Stage stage = Stage::free;

  std::uint8_t* chunk(std::size_t i) { return buf.get() + i * sealed_chunk_size; }
  // Opening: plaintext bytes of chunk i once it authenticated.
  std::size_t plain_length(std::size_t i) const { return last && i + 1 == chunks ? last_length : chunk_size; }
  // Wipes all that ever held data, a slot still being filled included.
  void wipe() {
    const std::size_t filled = std::min(slot_room, bytes + (bytes / chunk_size + 1) * tag_size);
    if (buf) OPENSSL_cleanse(buf.get(), std::max(touched, filled));
    touched = 0;
  }
};

void seal_slot(Aead& aead, const std::uint8_t* key, Slot& s) {
  s.chunks = s.bytes == 0 ? 1 : (s.bytes + chunk_size - 1) / chunk_size;
  s.good = 0;
  for (std::size_t i = 0; i < s.chunks; ++i) {
    const std::size_t length = std::min(chunk_size, s.bytes - i * chunk_size);
    std::uint8_t nonce[12];
    stream_nonce(s.first_counter + i, s.last && i + 1 == s.chunks, nonce);
    if (!aead.seal(key, nonce, s.chunk(i), length, s.chunk(i))) return;
    s.good = i + 1;
  }
  s.touched = std::max(s.touched, s.bytes + s.chunks * tag_size);
}

// A slot that does not end the source holds chunks_per_slot whole chunks, each followed by more
// data and so not the last. The one that ends it holds what was left: whole chunks followed by
// more data, then the last chunk, which may be short and is empty only in an empty payload.
void open_slot(Aead& aead, const std::uint8_t* key, Slot& s) {
  s.good = 0;
  if (s.read_failed) {
    s.chunks = 1;
    return;
  }
  s.chunks = !s.last ? chunks_per_slot : s.bytes == 0 ? 1 : (s.bytes - 1) / sealed_chunk_size + 1;
  for (std::size_t i = 0; i < s.chunks; ++i) {
    const std::uint64_t counter = s.first_counter + i;
    std::uint8_t nonce[12];
    if (!s.last || i + 1 < s.chunks) {
      stream_nonce(counter, false, nonce);
      if (!aead.open(key, nonce, s.chunk(i), chunk_size, s.chunk(i))) return;
    } else {
      const std::size_t have = s.bytes - i * sealed_chunk_size;
      if (have < tag_size) return;
      const std::size_t length = have - tag_size;
      if (length == 0 && counter > 0) return;  // an empty last chunk only for an empty payload
      stream_nonce(counter, true, nonce);
      if (!aead.open(key, nonce, s.chunk(i), length, s.chunk(i))) return;
      s.last_length = length;
    }
    s.good = i + 1;
  }
}

// The ring of slots and the workers that seal or open them. Slots are numbered in stream order;
// slot number n lives at n % slot_count. Numbers below `next_out` are written out or read;
// those from `next_out` to `next_fill` are with the workers or done; `next_fill` may be filling.
//
// Single writer per counter: only the filling role (begin_fill, submit) moves `next_fill`, and
// only the writing role (wait_out, release_out) moves `next_out`; both move under `m_`. So a role
// reads its own counter without the lock, and the other's only under it (or while the other
// role runs on the same thread). A slot's contents belong to one side at a time, as its stage
// says: `filling` to the filling role, `queued` to a worker, `done` to the writing role; the
// stage changes under `m_`.
class Ring {
 public:
  Ring(bool sealing, const std::uint8_t* key) : sealing_(sealing), key_(key) {}
  ~Ring() {
    stop();
    for (Slot& s : slots_) s.wipe();
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // The counters as the rule above lets a role read them unlocked.
  std::uint64_t next_fill() const { return next_fill_; }
  std::uint64_t next_out() const { return next_out_; }

  Slot& at(std::uint64_t n) { return slots_[n % slot_count]; }

  // Runs `f` under the ring's lock and wakes the filling and writing roles: for a flag of
  // the caller's that those roles wait on.
  template <class F>
  void change(F&& f) {
    {
      std::lock_guard lock(m_);
      f();
    }
    cv_.notify_all();
  }
  // `f()` under the ring's lock.
  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(m_);
    return f();
  }
  // Waits until slot `next_out` is done or `give_up()` (called under the lock) holds; whether
  // the slot is done.
  template <class F>
  bool wait_out_or(F&& give_up) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return out_ready_locked() || give_up(); });
    return out_ready_locked();
  }
  // Nothing is with the workers or done, and slot `next_fill` has been begun: the writing role
  // waits for the filling role, which is this thread until a reader starts.
  bool waiting_on_fill() {
    std::lock_guard lock(m_);
    return next_out_ == next_fill_ && at(next_fill_).stage == Slot::Stage::filling;
  }

  // Readies slot `n` (next_fill, or the one after it) for filling; the caller has checked that
  // it is free.
  Slot& begin_fill(std::uint64_t n) {
    Slot& s = at(n);
    if (!s.buf) s.buf.reset(new std::uint8_t[slot_room]);
    s.bytes = 0;
    s.first_counter = n * chunks_per_slot;
    s.last = false;
    s.read_failed = false;
    s.stage = Slot::Stage::filling;
    return s;
  }
  void note_touched(Slot& s, std::size_t end) { s.touched = std::max(s.touched, end); }

  // Hands slot `next_fill` on: to the workers, started once more than `inline_slots` slots are
  // sure to come, or to this thread when there are none.
  void submit(bool more_follow) {
    std::uint64_t n;
    {
      std::lock_guard lock(m_);
      n = next_fill_++;
    }
    if (workers_.empty() && more_follow && n + 1 >= inline_slots) start_workers();
    Slot& s = at(n);
    if (workers_.empty()) {
      process(inline_aead_, s);
      std::lock_guard lock(m_);
      s.stage = Slot::Stage::done;
      cv_.notify_all();
    } else {
      {
        std::lock_guard lock(m_);
        s.stage = Slot::Stage::queued;
        queue_.push_back(n);
      }
      work_cv_.notify_one();
    }
  }

  // Waits until slot `next_out` is done; false when the ring was aborted first.
  bool wait_out() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return abort_ || out_ready_locked(); });
    return !abort_ || out_ready_locked();
  }
  bool out_ready() {
    std::lock_guard lock(m_);
    return out_ready_locked();
  }
  // Frees slot `next_out` for filling.
  void release_out() {
    {
      std::lock_guard lock(m_);
      at(next_out_).stage = Slot::Stage::free;
      ++next_out_;
    }
    cv_.notify_all();
  }
  // Waits until slot `n` (next_fill, or the one after it) is free; false when the ring was
  // aborted.
  bool wait_free(std::uint64_t n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return abort_ || n - next_out_ < slot_count; });
    return !abort_;
  }
  void set_abort() {
    {
      std::lock_guard lock(m_);
      abort_ = true;
    }
    cv_.notify_all();
    work_cv_.notify_all();
  }

 private:
  bool out_ready_locked() { return next_out_ < next_fill_ && at(next_out_).stage == Slot::Stage::done; }
  void process(Aead& aead, Slot& s) {
    if (sealing_)
      seal_slot(aead, key_, s);
    else
      open_slot(aead, key_, s);
  }
  void start_workers() {
    const unsigned n = worker_count();
    try {
      for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer workers than asked for, or none: this thread seals what no worker takes.
    }
  }
  void work() {
    Aead aead;
    for (;;) {
      std::uint64_t n;
      {
        std::unique_lock lock(m_);
        work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        n = queue_.front();
        queue_.pop_front();
      }
      process(aead, at(n));
      {
        std::lock_guard lock(m_);
        at(n).stage = Slot::Stage::done;
      }
      cv_.notify_all();
    }
  }
  void stop() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
      abort_ = true;
    }
    cv_.notify_all();
    work_cv_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  const bool sealing_;
  const std::uint8_t* key_;
  Slot slots_[slot_count];
  // m_ guards the counters' changes, every slot's stage, abort_, stopping_ and queue_ (and the
  // flags callers change through change()); the slots' contents follow their stage instead.
  std::mutex m_;
  std::condition_variable cv_;        // the filling and writing roles wait here
  std::condition_variable work_cv_;   // the workers wait here
  std::uint64_t next_fill_ = 0;       // moved by the filling role only
  std::uint64_t next_out_ = 0;        // moved by the writing role only
  bool abort_ = false;                // a role gave up: the others stop waiting
  std::deque<std::uint64_t> queue_;   // queued slot numbers, for the workers
  std::vector<std::thread> workers_;  // started by the filling role, joined by stop()
  bool stopping_ = false;
  Aead inline_aead_;  // the filling role's, while there are no workers
};

}  // namespace

// ---- encryption --------------------------------------------------------------------------

struct Encryptor::State {
  Sink* out = nullptr;
  std::uint8_t payload_key[32]{};
  std::unique_ptr<Ring> ring;
  bool filling = false;  // slot ring->next_fill() has plaintext that is not handed on yet
  bool finished = false;
  bool failed = false;
  ~State() {
    ring.reset();
    OPENSSL_cleanse(payload_key, sizeof payload_key);
  }

  static constexpr std::size_t full_slot = chunks_per_slot * chunk_size;

  // Writes out slot `next_out` once it is sealed.
  bool write_out() {
    if (!ring->wait_out()) return false;
    Slot& s = ring->at(ring->next_out());
    const bool ok = s.good == s.chunks && out->write(s.buf.get(), s.bytes + s.chunks * tag_size);
    ring->release_out();
    return ok;
  }
  // Writes out the slots that are sealed, in order, without waiting.
  bool write_ready() {
    while (ring->out_ready())
      if (!write_out()) return false;
    return true;
  }
  // The slot being filled; when the ring is full, this thread first writes out the oldest.
  Slot* fill_slot() {
    if (!filling) {
      while (ring->next_fill() - ring->next_out() >= slot_count)
        if (!write_out()) return nullptr;
      ring->begin_fill(ring->next_fill());
      filling = true;
    }
    return &ring->at(ring->next_fill());
  }
  // A filled slot goes to the workers: its last chunk is the stream's last only when `last`.
  void hand_on(bool last) {
    ring->at(ring->next_fill()).last = last;
    filling = false;
    ring->submit(!last);
  }
  static std::uint8_t* fill_point(Slot& s) { return s.chunk(s.bytes / chunk_size) + s.bytes % chunk_size; }
  static std::size_t fill_room(const Slot& s) { return chunk_size - s.bytes % chunk_size; }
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
  st->ring = std::make_unique<Ring>(true, st->payload_key);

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
    ok =
        hkdf_sha256({file_key, file_key_size}, {nonce, nonce_size}, "payload", st->payload_key, sizeof st->payload_key);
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
    Slot* s = st.fill_slot();
    if (!s) {
      st.failed = true;
      return false;
    }
    if (s->bytes == State::full_slot) {
      // More data follows a full slot, so its last chunk is not the stream's last.
      st.hand_on(false);
      if (!st.write_ready()) {
        st.failed = true;
        return false;
      }
      continue;
    }
    const std::size_t take = std::min(data.size(), State::fill_room(*s));
    std::memcpy(State::fill_point(*s), data.data(), take);
    s->bytes += take;
    data = data.subspan(take);
  }
  return true;
}

bool Encryptor::write_from(Source& in) {
  State& st = *state_;
  if (st.finished || st.failed) return false;
  Ring& ring = *st.ring;
  // The source is read straight into the slots: here up to `inline_slots` slots, then on a
  // thread of its own while this thread writes out the sealed slots.
  bool read_failed = false;
  bool reading = true;
  // Reads until the source ends or fails (true), or until slot `until` would be begun (false).
  auto fill = [&](std::uint64_t until) {
    for (;;) {
      if (!st.filling) {
        if (ring.next_fill() >= until) return false;
        if (!ring.wait_free(ring.next_fill())) return true;
        ring.begin_fill(ring.next_fill());
        st.filling = true;
      }
      Slot& s = ring.at(ring.next_fill());
      if (s.bytes == State::full_slot) {
        // Whether the full slot holds the stream's last chunk shows when the next slot is read.
        const std::uint64_t after = ring.next_fill() + 1;
        if (after >= until) return false;
        if (!ring.wait_free(after)) return true;
        Slot& t = ring.begin_fill(after);
        auto n = in.read(t.buf.get(), chunk_size);
        if (!n || *n == 0) {
          t.stage = Slot::Stage::free;
          read_failed = !n;
          return true;
        }
        t.bytes = *n;
        st.hand_on(false);
        st.filling = true;
        continue;
      }
      auto n = in.read(State::fill_point(s), State::fill_room(s));
      if (!n) {
        read_failed = true;
        return true;
      }
      if (*n == 0) return true;
      s.bytes += *n;
    }
  };
  // What write() handed on goes out first, so that the ring has room for what is read here.
  while (ring.next_out() < ring.next_fill())
    if (!st.write_out()) {
      st.failed = true;
      return false;
    }
  if (fill(ring.next_fill() + inline_slots)) {
    if (read_failed) st.failed = true;
    return !read_failed;
  }
  std::thread reader;
  try {
    reader = std::thread([&] {
      fill(std::numeric_limits<std::uint64_t>::max());
      ring.change([&] { reading = false; });
    });
  } catch (const std::system_error&) {
    // No thread to read on: this thread reads and writes by turns.
    std::vector<std::uint8_t> buf(chunk_size);
    for (;;) {
      auto n = in.read(buf.data(), buf.size());
      if (!n) {
        st.failed = true;
        return false;
      }
      if (*n == 0) return true;
      if (!write({buf.data(), *n})) return false;
    }
  }
  bool ok = true;
  for (;;) {
    if (ring.wait_out_or([&] { return !reading; })) {
      if (!st.write_out()) {
        ok = false;
        ring.set_abort();
        break;
      }
      continue;
    }
    if (!ring.locked([&] { return reading; })) break;
  }
  reader.join();
  if (!ok || read_failed) {
    st.failed = true;
    return false;
  }
  return true;
}

bool Encryptor::finish() {
  State& st = *state_;
  if (st.finished || st.failed) return false;
  st.finished = true;
  if (!st.fill_slot()) {
    st.failed = true;
    return false;
  }
  st.hand_on(true);
  while (st.ring->next_out() < st.ring->next_fill())
    if (!st.write_out()) {
      st.failed = true;
      return false;
    }
  return true;
}

// ---- decryption --------------------------------------------------------------------------

struct Decryptor::State {
  Source* in = nullptr;
  std::uint8_t payload_key[32]{};
  std::unique_ptr<Ring> ring;
  std::thread reader;
  bool no_reader = false;     // no thread could be started to read on
  std::size_t chunk = 0;      // the chunk of slot next_out being handed out
  std::size_t chunk_pos = 0;  // bytes of it handed out
  bool done = false;
  bool failed = false;
  ~State() {
    if (ring) ring->set_abort();
    if (reader.joinable()) reader.join();
    ring.reset();
    OPENSSL_cleanse(payload_key, sizeof payload_key);
  }

  // Reads slot next_fill (already begun, perhaps holding bytes) up to its room or the end of the
  // source and hands it to the workers; false when it ends the source.
  bool read_slot() {
    Slot& s = ring->at(ring->next_fill());
    while (s.bytes < slot_room) {
      auto n = in->read(s.buf.get() + s.bytes, slot_room - s.bytes);
      if (!n || *n == 0) {
        s.read_failed = !n;
        s.last = true;
        break;
      }
      s.bytes += *n;
      ring->note_touched(s, s.bytes);
    }
    if (s.last) {
      ring->submit(false);
      return false;
    }
    // The slot's last byte starts the next slot.
    const std::uint8_t next = s.buf[slot_room - 1];
    s.bytes = slot_room - 1;
    ring->submit(true);
    if (!ring->wait_free(ring->next_fill())) return false;
    Slot& t = ring->begin_fill(ring->next_fill());
    t.buf[0] = next;
    t.bytes = 1;
    return true;
  }

  // Slot next_out once it is opened; nothing when the stream was given up. The first
  // `inline_slots` slots are read here as they are needed; then a thread reads the rest ahead.
  Slot* out_slot() {
    if (!reader.joinable()) {
      if (ring->waiting_on_fill()) {
        if (ring->next_fill() >= inline_slots && !no_reader) {
          try {
            reader = std::thread([this] {
              while (read_slot()) {
              }
            });
          } catch (const std::system_error&) {
            no_reader = true;  // the slots are read here, one at a time as they are needed
          }
        }
        if (!reader.joinable()) read_slot();
      }
    }
    if (!ring->wait_out()) return nullptr;
    return &ring->at(ring->next_out());
  }

  // Moves past the chunks handed out: false with `failed` or `done` set when no more come.
  bool next(Slot& s) {
    if (chunk < s.good) return true;
    if (s.good < s.chunks) {
      failed = true;
      return false;
    }
    if (s.last) {
      done = true;
      return false;
    }
    chunk = 0;
    chunk_pos = 0;
    ring->release_out();
    return false;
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

// One recipient stanza after its "-> " line's text `args`: the arguments, then the body lines
// up to the first shorter than 64 characters. Nothing when either is malformed.
std::optional<Stanza> read_stanza(HeaderReader& reader, std::string_view args) {
  Stanza st;
  std::string_view rest = args;
  for (;;) {
    auto sp = rest.find(' ');
    std::string_view a = rest.substr(0, sp);
    if (!valid_arg(a)) return std::nullopt;
    st.args.emplace_back(a);
    if (sp == std::string_view::npos) break;
    rest = rest.substr(sp + 1);
  }
  for (;;) {
    auto b = reader.line();
    if (!b || b->size() > 64) return std::nullopt;
    auto bytes = base64_decode(*b);
    if (!bytes) return std::nullopt;
    st.body += *bytes;
    if (b->size() < 64) break;
  }
  return st;
}

struct Header {
  std::vector<Stanza> stanzas;
  std::string mac;             // the 32 bytes of the MAC line
  std::size_t mac_offset = 0;  // where the MAC line's text the MAC covers ends (after "---")
};

// The header from the version line to the MAC line; nothing when it is malformed, has no
// stanza or too many.
std::optional<Header> read_header(HeaderReader& reader) {
  auto first = reader.line();
  if (!first || *first != version_line) return std::nullopt;

  Header header;
  std::string mac_text;
  for (;;) {
    const std::size_t line_start = reader.consumed().size();
    auto l = reader.line();
    if (!l) return std::nullopt;
    if (l->rfind("--- ", 0) == 0 || *l == "---") {
      if (l->size() < 4) return std::nullopt;
      mac_text = l->substr(4);
      header.mac_offset = line_start + 3;
      break;
    }
    if (l->rfind("-> ", 0) != 0) return std::nullopt;
    if (header.stanzas.size() >= max_stanzas) return std::nullopt;
    auto st = read_stanza(reader, std::string_view(*l).substr(3));
    if (!st) return std::nullopt;
    header.stanzas.push_back(std::move(*st));
  }
  if (header.stanzas.empty()) return std::nullopt;
  auto mac = base64_decode(mac_text);
  if (!mac || mac->size() != 32 || mac_text.size() != 43) return std::nullopt;
  header.mac = std::move(*mac);
  return header;
}

// Unwraps the file key from the first X25519 stanza that opens with `identity`. False when none
// does, or when an X25519 stanza is malformed.
bool unwrap_file_key(const Identity& identity, const std::vector<Stanza>& stanzas,
                     std::uint8_t (&file_key)[file_key_size]) {
  Key32 own_public{};
  if (!public_key_of(identity.secret(), own_public)) return false;
  for (const Stanza& st : stanzas) {
    if (st.args[0] != "X25519") continue;
    Aead aead;  // a fresh context per stanza: each has its own wrap key
    if (st.args.size() != 2 || st.args[1].size() != 43) return false;
    auto share_bytes = base64_decode(st.args[1]);
    if (!share_bytes || share_bytes->size() != 32 || st.body.size() != file_key_size + tag_size) return false;
    Key32 share;
    std::memcpy(share.data(), share_bytes->data(), 32);
    Key32 shared{};
    if (!x25519(identity.secret(), share, shared)) return false;
    std::uint8_t salt[64];
    std::memcpy(salt, share.data(), 32);
    std::memcpy(salt + 32, own_public.data(), 32);
    std::uint8_t wrap_key[32];
    const std::uint8_t zero_nonce[12] = {};
    bool ok =
        hkdf_sha256(shared, salt, x25519_info, wrap_key, sizeof wrap_key) &&
        aead.open(wrap_key, zero_nonce, reinterpret_cast<const std::uint8_t*>(st.body.data()), file_key_size, file_key);
    OPENSSL_cleanse(wrap_key, sizeof wrap_key);
    OPENSSL_cleanse(shared.data(), shared.size());
    if (ok) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<Decryptor> Decryptor::open(const Identity& identity, Source& in) {
  HeaderReader reader(in);
  auto header = read_header(reader);
  if (!header) return nullptr;
  std::uint8_t file_key[file_key_size];
  if (!unwrap_file_key(identity, header->stanzas, file_key)) return nullptr;

  std::uint8_t expected[32];
  bool ok = header_mac(file_key, reader.consumed().substr(0, header->mac_offset), expected) &&
            CRYPTO_memcmp(expected, header->mac.data(), 32) == 0;
  auto st = std::make_unique<State>();
  st->in = &in;
  st->ring = std::make_unique<Ring>(false, st->payload_key);
  // The payload nonce, then whatever of the payload the header reader already took.
  std::uint8_t nonce[nonce_size];
  std::string_view rest = reader.rest();
  std::size_t from_rest = std::min(rest.size(), nonce_size);
  std::memcpy(nonce, rest.data(), from_rest);
  rest.remove_prefix(from_rest);
  std::size_t got = from_rest;
  while (ok && got < nonce_size) {
    auto n = in.read(nonce + got, nonce_size - got);
    if (!n || *n == 0)
      ok = false;
    else
      got += *n;
  }
  ok = ok &&
       hkdf_sha256({file_key, file_key_size}, {nonce, nonce_size}, "payload", st->payload_key, sizeof st->payload_key);
  OPENSSL_cleanse(file_key, sizeof file_key);
  if (!ok) return nullptr;
  // The header is read in small pieces, so what it read beyond itself fits the first slot.
  if (rest.size() >= slot_room) return nullptr;
  Slot& slot0 = st->ring->begin_fill(0);
  std::memcpy(slot0.buf.get(), rest.data(), rest.size());
  slot0.bytes = rest.size();
  st->ring->note_touched(slot0, slot0.bytes);
  return std::unique_ptr<Decryptor>(new Decryptor(std::move(st)));
}

std::optional<std::size_t> Decryptor::read(std::uint8_t* data, std::size_t size) {
  State& st = *state_;
  for (;;) {
    if (st.failed) return std::nullopt;
    if (st.done) return 0;
    Slot* s = st.out_slot();
    if (!s) {
      st.failed = true;
      return std::nullopt;
    }
    if (!st.next(*s)) continue;
    const std::size_t length = s->plain_length(st.chunk);
    const std::size_t n = std::min(size, length - st.chunk_pos);
    std::memcpy(data, s->chunk(st.chunk) + st.chunk_pos, n);
    st.chunk_pos += n;
    if (st.chunk_pos == length) {
      ++st.chunk;
      st.chunk_pos = 0;
    }
    if (n > 0 || size == 0) return n;
  }
}

bool Decryptor::read_all(Sink& out) {
  State& st = *state_;
  Sink::Piece pieces[chunks_per_slot];
  for (;;) {
    if (st.failed) return false;
    if (st.done) return true;
    Slot* s = st.out_slot();
    if (!s) {
      st.failed = true;
      return false;
    }
    if (!st.next(*s)) continue;
    std::size_t count = 0;
    for (; st.chunk < s->good; ++st.chunk) {
      const std::size_t length = s->plain_length(st.chunk);
      if (length > st.chunk_pos) pieces[count++] = {s->chunk(st.chunk) + st.chunk_pos, length - st.chunk_pos};
      st.chunk_pos = 0;
    }
    if (count > 0 && !out.write_pieces({pieces, count})) {
      st.failed = true;
      return false;
    }
  }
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
