#pragma once
// SHA-256 digests as lower-case hexadecimal text: of bytes, streamed, and of whole files read in
// blocks of 64 KiB with an optional cancel flag checked before every block.

#include "core/result.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace brisel::digest {

using Sha256Bytes = std::array<std::uint8_t, 32>;

inline constexpr std::size_t file_block_size = 65536;

// Lower-case hexadecimal digits of the bytes, two per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// True when the text is exactly 64 lower-case hexadecimal digits (upper case is refused).
bool is_sha256_hex(std::string_view text);
// The 32 bytes of a digest written as 64 lower-case hexadecimal digits; anything else gives nothing.
std::optional<Sha256Bytes> parse_sha256_hex(std::string_view text);

Sha256Bytes sha256(std::string_view bytes);
Sha256Bytes sha256(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// A streaming SHA-256: feed pieces with update(), then take the digest once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything fed so far; the hasher starts over afterwards.
  Sha256Bytes finish();
  std::string finish_hex();

 private:
  void start();
  evp_md_ctx_st* ctx_ = nullptr;
};

// A cancel flag that other threads set; the hashing only reads it.
using CancelFlag = std::atomic<bool>;

struct FileDigest {
  std::string hex;          // 64 lower-case hexadecimal digits
  std::uint64_t bytes = 0;  // how many bytes were hashed
};

struct FileDigestFailure {
  enum class Kind : std::uint8_t { open_failed, read_failed, cancelled };
  Kind kind;
  int error = 0;  // errno of the failed open or read; 0 when cancelled
  std::string message() const;
};

struct FileDigestOptions {
  // Checked before every block (the first included); once set, the hashing stops with `cancelled`.
  const CancelFlag* cancel = nullptr;
  // Called after every block with the number of bytes hashed so far.
  std::function<void(std::uint64_t bytes_so_far)> progress;
};

// The SHA-256 of the whole file, read in blocks of 64 KiB through one buffer until a read returns
// no bytes. A failed open or read ends it with that error; an interrupted read is not retried.
Result<FileDigest, FileDigestFailure> sha256_file(const std::filesystem::path& path,
                                                  const FileDigestOptions& options = {});

}  // namespace brisel::digest
