/*
 * Wraps OpenSSL's SHA-256 in a reusable streaming hasher and builds the one-shot, hexadecimal and
 * whole-file digests on it. Bytes enter through update(), and finish() takes the digest and starts
 * the context again, so one object can hash several messages in turn. A failure inside OpenSSL
 * ends the process, while file errors and cancelling come back as a FileDigestFailure.
 */
#include "core/digest.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace brisel::digest {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Aborting means that no caller ever receives a wrong or partial digest, so the hashing functions
// need no error result.
[[noreturn]] void crypto_failed(const char* what) {
  std::fprintf(stderr, "SHA-256 is unavailable: %s failed\n", what);
  std::abort();
}

// Gives -1 for anything else, upper-case digits included, which is how parse_sha256_hex refuses
// them.
int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High half first: the byte 0xA7 becomes "a7".
    out[2 * i] = hex_digits[bytes[i] >> 4];
    out[2 * i + 1] = hex_digits[bytes[i] & 0x0F];
  }
  return out;
}

bool is_sha256_hex(std::string_view text) { return parse_sha256_hex(text).has_value(); }

std::optional<Sha256Bytes> parse_sha256_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Sha256Bytes out{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = lower_hex_value(text[2 * i]);
    int lo = lower_hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

Sha256Bytes sha256(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}
Sha256Bytes sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }
std::string sha256_hex(std::span<const std::uint8_t> bytes) { return to_hex(sha256(bytes)); }
std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

Sha256::Sha256() {
  ctx_ = EVP_MD_CTX_new();
  if (ctx_ == nullptr) crypto_failed("EVP_MD_CTX_new");
  start();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

// The moved-from object is left with a null context, so it may only be destroyed or assigned to;
// update() or finish() on it would need a context.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

namespace {
// SHA-256 fetched from the provider once: an implicit fetch at every start looks the
// algorithm up under the library's locks, which costs more than hashing a small file and
// serialises threads that hash at the same time.
const EVP_MD* sha256_algorithm() {
  // The static is set once even when several threads arrive together, and it is kept until the
  // process ends. If the fetch fails, EVP_sha256() is used instead.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}
}  // namespace

void Sha256::start() {
  if (EVP_DigestInit_ex(ctx_, sha256_algorithm(), nullptr) != 1) crypto_failed("EVP_DigestInit_ex");
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // An empty span may carry a null pointer, and there is nothing to add.
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) crypto_failed("EVP_DigestUpdate");
}

void Sha256::update(std::string_view bytes) { update(as_bytes(bytes)); }

Sha256Bytes Sha256::finish() {
  Sha256Bytes out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &length) != 1 || length != out.size()) crypto_failed("EVP_DigestFinal_ex");
  // A finalised context takes no more data until it is initialised again.
  start();
  return out;
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

std::string FileDigestFailure::message() const {
  switch (kind) {
    case Kind::open_failed: return fmt::format("the file could not be opened: {}", std::strerror(error));
    case Kind::read_failed: return fmt::format("the file could not be read: {}", std::strerror(error));
    case Kind::cancelled: return "hashing was cancelled";
  }
  return "hashing failed";
}

Result<FileDigest, FileDigestFailure> sha256_file(const std::filesystem::path& path, const FileDigestOptions& options) {
  using Kind = FileDigestFailure::Kind;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(FileDigestFailure{Kind::open_failed, errno});
  // Closes the descriptor on each way out, cancelling and failed reads included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::vector<std::uint8_t> buffer(file_block_size);
  Sha256 hasher;
  FileDigest out;
  for (;;) {
    if (options.cancel != nullptr && options.cancel->load(std::memory_order_acquire))
      return fail(FileDigestFailure{Kind::cancelled, 0});
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) return fail(FileDigestFailure{Kind::read_failed, errno});
    // End of file; an empty file gets here at once and yields the digest of no bytes without a
    // progress call.
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    out.bytes += static_cast<std::uint64_t>(n);
    if (options.progress) options.progress(out.bytes);
  }
  out.hex = hasher.finish_hex();
  return out;
}

}  // namespace brisel::digest
