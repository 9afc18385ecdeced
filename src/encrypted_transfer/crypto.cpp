/*
 * Seals a manifest and a package ZIP into one age-encrypted file, opens such a file again, and
 * supplies the hashing, size checks, naming and key checks around those two steps. Reads go
 * through raw descriptors, and writes through a buffering sink that must be flushed before its
 * file is measured, closed or hashed. The functions that create an output file delete it again if
 * a later step fails, so a caller finds either a complete file or none. Long loops poll an
 * optional cancel flag and report progress once per chunk.
 */
#include "encrypted_transfer/crypto.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include <openssl/crypto.h>

#include "core/digest.hpp"
#include "core/ids.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::encrypted_transfer {

namespace fs = std::filesystem;

namespace {

// Bytes asked for per read in the copy loops, so also the longest stretch between two looks at the
// cancel flag.
constexpr std::size_t copy_chunk = 65536;
constexpr std::size_t io_buffer = 1024 * 1024;
// The test against this is "at least", so a full copy_chunk of 65536 bytes already bypasses the
// buffer and is not copied twice.
constexpr std::size_t direct_write = 64 * 1024;

// A null pointer means the call cannot be cancelled. Relaxed order is enough because the flag only
// says "stop" and no other data is read on the strength of it.
bool is_cancelled(const CancelFlag* cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

// Reads up to `size` bytes; nothing on an error.
std::optional<std::size_t> read_some(int fd, std::uint8_t* data, std::size_t size) {
  // A read interrupted by a signal is tried again rather than reported. A result of 0 means end of
  // file, so callers must pass a size above 0 or they would mistake an empty request for the end.
  for (;;) {
    ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    return static_cast<std::size_t>(n);
  }
}

// A buffered writer on a file descriptor. Small writes gather in a buffer that is written whole;
// a block of at least `direct_write` bytes goes to the file as it is, after what was gathered.
class FdSink final : public age::Sink {
 public:
  // The descriptor is borrowed: the caller keeps it open while the sink is in use and closes it.
  // Nothing is flushed on destruction, so bytes still gathered are lost unless flush() is called.
  explicit FdSink(int fd) : fd_(fd), buf_(io_buffer) {}
  bool write(const std::uint8_t* data, std::size_t size) override {
    if (size >= direct_write) return flush() && written(platform::write_all(fd_, data, size));
    while (size > 0) {
      // With 1048000 bytes gathered, a write of 1000 takes 576 to fill the buffer, flushes, then
      // gathers the other 424.
      const std::size_t take = std::min(size, buf_.size() - used_);
      std::memcpy(buf_.data() + used_, data, take);
      used_ += take;
      data += take;
      size -= take;
      // Emptying the buffer as soon as it is full leaves room for at least one byte on the next
      // pass, which keeps this loop moving.
      if (used_ == buf_.size() && !flush()) return false;
    }
    return true;
  }
  bool write_pieces(std::span<const Piece> pieces) override {
    // Bytes gathered earlier belong before these pieces in the file, so they go out first.
    if (!flush()) return false;
    iovec vec[16];
    while (!pieces.empty()) {
      std::size_t n = 0;
      // Takes up to 16 pieces per system call and leaves the rest for the next round. Empty pieces
      // are dropped: a call holding only those would return 0, which is treated as a failure
      // below.
      for (; !pieces.empty() && n < std::size(vec); pieces = pieces.subspan(1))
        if (pieces.front().size > 0) vec[n++] = {const_cast<std::uint8_t*>(pieces.front().data), pieces.front().size};
      std::span<iovec> left(vec, n);
      while (!left.empty()) {
        ssize_t w = ::writev(fd_, left.data(), static_cast<int>(left.size()));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return written(false);
        auto done = static_cast<std::size_t>(w);
        // A call may write only part of what it was given. With pieces of 100 and 50 bytes and 120
        // written, the first piece is dropped, 20 remains in done, and the second restarts 20
        // bytes in with 30 left.
        while (!left.empty() && done >= left.front().iov_len) {
          done -= left.front().iov_len;
          left = left.subspan(1);
        }
        if (!left.empty()) {
          left.front().iov_base = static_cast<std::uint8_t*>(left.front().iov_base) + done;
          left.front().iov_len -= done;
        }
      }
    }
    return true;
  }
  bool flush() {
    if (used_ == 0) return true;
    bool ok = platform::write_all(fd_, buf_.data(), used_);
    // The buffer counts as empty even after a failed write, so a failure is final for the output:
    // calling again would not write those bytes.
    used_ = 0;
    return written(ok);
  }
  // The system's error of the first write that failed; 0 while every write succeeded.
  int error() const { return error_; }

 private:
  bool written(bool ok) {
    // Keeps the first cause, since later failures may only follow from it. EIO stands in when the
    // system gave no reason, so error() is nonzero after any failure and callers can test it.
    if (!ok && error_ == 0) error_ = errno != 0 ? errno : EIO;
    return ok;
  }
  int error_ = 0;
  int fd_;
  std::vector<std::uint8_t> buf_;
  std::size_t used_ = 0;
};

class FdSource final : public age::Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  std::optional<std::size_t> read(std::uint8_t* data, std::size_t size) override { return read_some(fd_, data, size); }

 private:
  int fd_;
};

// Hashes from the descriptor's current position to the end, so it must be handed over at the start
// of the file. A read error becomes integrity_mismatch, while cancellation keeps its own failure.
TResult<std::string> sha256_fd(int fd, const CancelFlag* cancel, const BytesDone& hashed = {}) {
  std::vector<std::uint8_t> buf(copy_chunk);
  digest::Sha256 h;
  std::uint64_t total = 0, done = 0;
  if (hashed) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) total = static_cast<std::uint64_t>(st.st_size);
    hashed(0, total);
  }
  for (;;) {
    if (is_cancelled(cancel)) return fail(failures::cancelled());
    auto n = read_some(fd, buf.data(), buf.size());
    if (!n) return fail(failures::integrity_mismatch());
    if (*n == 0) break;
    h.update(std::span<const std::uint8_t>(buf.data(), *n));
    done += *n;
    // The total is raised if the file grew after it was measured, or could not be measured, so
    // progress never exceeds it. For 100000 bytes read in full chunks the calls are 0, 65536 and
    // 100000, each out of 100000.
    if (hashed) hashed(done, std::max(done, total));
  }
  return h.finish_hex();
}

// Removes a file this call created, ignoring the outcome.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

TResult<std::string> sha256_file_with_cancel(const fs::path& path, const CancelFlag* cancel, const BytesDone& hashed) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(failures::integrity_mismatch());
  return sha256_fd(fd.get(), cancel, hashed);
}

FileCheckResult check_file_digest(const fs::path& path, std::uint64_t expected_size, std::string_view expected_sha256,
                                  const CancelFlag* cancel) {
  // The checks and the hashing use one descriptor, so the file cannot be swapped between them.
  auto fd = platform::open_read_nofollow(path);
  if (!fd) return {FileCheck::refused, {}};
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return {FileCheck::refused, {}};
  // A wrong size settles the matter without reading the content.
  if (static_cast<std::uint64_t>(st.st_size) != expected_size) return {FileCheck::refused, {}};
  auto hex = sha256_fd(fd->get(), cancel);
  if (!hex) return {FileCheck::hash_failed, hex.error()};
  // This is a plain text comparison, so the expected digest must use the same hex form and letter
  // case as finish_hex produces.
  if (*hex != expected_sha256) return {FileCheck::mismatch, {}};
  return {FileCheck::ok, {}};
}

TStatus verify_file_digest(const fs::path& path, std::uint64_t expected_size, std::string_view expected_sha256,
                           const CancelFlag* cancel) {
  auto r = check_file_digest(path, expected_size, expected_sha256, cancel);
  switch (r.outcome) {
    case FileCheck::ok: return {};
    case FileCheck::hash_failed:
      // With a flag the failure is passed on as it is, so the caller can tell a cancelled check
      // from a bad file. Without one, only a read error can end up here.
      if (cancel) return fail(r.hash_failure);
      return fail(failures::integrity_mismatch());
    default: return fail(failures::integrity_mismatch());
  }
}

Result<std::string, RegularFileFailure> sha256_regular_file_hex(const fs::path& path) {
  auto fd = platform::open_read_nofollow(path);
  if (!fd) return fail(RegularFileFailure::unusable);
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(RegularFileFailure::unusable);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Both ends are inclusive: an empty file is refused, one of exactly 4294967296 bytes is
  // accepted.
  if (size < 1 || size > 4294967296ull) return fail(RegularFileFailure::unusable);
  auto hex = sha256_fd(fd->get(), nullptr);
  if (!hex) return fail(RegularFileFailure::unusable);
  return *hex;
}

TResult<std::uint64_t> available_disk_space(const fs::path& path) {
  auto space = platform::free_space(path);
  if (!space) return fail(failures::integrity_mismatch());
  return *space;
}

TResult<bool> outgoing_storage_available(const fs::path& package, const fs::path& work_folder) {
  struct stat st {};
  if (::stat(package.c_str(), &st) != 0) return fail(failures::integrity_mismatch());
  std::uint64_t reservation = static_cast<std::uint64_t>(st.st_size);
  constexpr std::uint64_t margin = 1048576;
  // Adds the 1 MiB margin twice, testing before each addition that the sum cannot wrap round. A
  // package of 10000000 bytes therefore needs 12097152 bytes free.
  for (int i = 0; i < 2; ++i) {
    if (reservation > std::numeric_limits<std::uint64_t>::max() - margin)
      return fail(failures::storage_reservation_too_large());
    reservation += margin;
  }
  BRISEL_TRY(std::uint64_t available, available_disk_space(work_folder));
  return available >= reservation;
}

TResult<fs::path> unique_transfer_work_path(const fs::path& folder, std::string_view identifier,
                                            std::string_view name) {
  // The identifier becomes part of a file name, so it must parse first. The fresh UUID keeps two
  // attempts for the same identifier apart; nothing is created on disk here.
  BRISEL_TRY(std::string id, parse_service_identifier(identifier));
  return folder / (id + "-" + ids::uuid_v4() + "-" + std::string(name));
}

std::string artifact_commitment(std::string_view label, const std::array<std::uint8_t, 32>& digest) {
  digest::Sha256 h;
  h.update(commitment_domain_tag);
  h.update(label);
  // The zero byte marks where the label ends and the digest begins. The digest goes in as its 32
  // raw bytes, not as hex, so a two-character label adds 35 bytes after the domain tag. Changing
  // the order or form changes every commitment.
  const std::uint8_t zero = 0;
  h.update(std::span<const std::uint8_t>(&zero, 1));
  h.update(std::span<const std::uint8_t>(digest.data(), digest.size()));
  return h.finish_hex();
}

std::string artifact_idempotency_key(std::string_view purpose, std::string_view identifier) {
  return ids::artifact_idempotency_key(purpose, identifier);
}

TResult<std::string> transport_key_credential_name(std::string_view environment, std::string_view device_id,
                                                   std::uint32_t key_version) {
  BRISEL_TRY(std::string env, parse_service_identifier(environment));
  BRISEL_TRY(std::string device, parse_service_identifier(device_id));
  // The version is part of the name, so a new key version gets its own entry instead of replacing
  // the old one. Stored keys are found by this exact text, so a changed format would no longer
  // reach them.
  return "brisel/" + env + "/transport-key/" + device + "/" + std::to_string(key_version);
}

namespace {
// One check for both key types, which share these field names. It hands back the parsed recipient,
// so a caller that needs it does not parse the text again.
template <class Key>
TResult<age::Recipient> validate_key(const Key& key) {
  if (key.algorithm != transport_key_algorithm || key.envelope_version != envelope_version || key.key_version == 0)
    return fail(failures::integrity_mismatch());
  auto recipient = age::parse_recipient(key.public_recipient);
  if (!recipient) return fail(failures::integrity_mismatch());
  return *recipient;
}
}  // namespace

TResult<age::Recipient> validate_transport_key(const DraftTransportKey& key) { return validate_key(key); }
TResult<age::Recipient> validate_transport_key(const OutputTransportKey& key) { return validate_key(key); }

TStatus verify_download_metadata(const DownloadMetadata& metadata, const IncomingHandoff& expected) {
  // The size must match the handoff and also lie within the limits, so a handoff that itself
  // states an impossible size is refused too. The digest is checked for its form only; whether the
  // bytes match it takes a separate hash of the download.
  const bool ok = metadata.artifact_id == expected.artifact.id && metadata.ciphertext_bytes >= 1 &&
                  metadata.ciphertext_bytes <= max_ciphertext_bytes &&
                  metadata.ciphertext_bytes == expected.artifact.ciphertext_bytes &&
                  metadata.envelope_version == envelope_version &&
                  metadata.recipient_key_version == expected.artifact.recipient_key_version &&
                  digest::is_sha256_hex(metadata.ciphertext_sha256);
  if (!ok) return fail(failures::integrity_mismatch());
  return {};
}

// ---- the handoff package ---------------------------------------------------------------------

TResult<EncryptedPackage> encrypt_handoff_package(const fs::path& zip, std::string_view manifest_json,
                                                  std::string_view recipient_text, std::string_view artifact_id,
                                                  const fs::path& work_folder, const CancelFlag* cancel,
                                                  const BytesDone& encrypted, const BytesDone& hashed) {
  // The plaintext sealed below is the framing line, the manifest length in 8 bytes, the manifest,
  // then the ZIP up to the end of the stream. decrypt_handoff_package reads the same order, so the
  // two must change together.
  auto recipient = age::parse_recipient(recipient_text);
  if (!recipient) return fail(failures::invalid_envelope());
  // Every reader refuses a manifest outside 1 byte to 1 MiB: such a package would never open.
  if (manifest_json.empty()) return fail(failures::encryption_failed());
  if (manifest_json.size() > max_manifest_bytes) return fail(failures::manifest_too_large());
  BRISEL_TRY(fs::path work, unique_transfer_work_path(work_folder, artifact_id, "upload.age"));
  auto out = platform::create_new_file(work);
  if (!out) return fail(failures::materialization_failed());

  // Every exit after the file exists runs through this lambda, which leaves one place below to
  // delete a partial file.
  auto attempt = [&]() -> TResult<EncryptedPackage> {
    FdSink sink(out->get());
    // A write that fails is the device's storage, with the system's reason.
    auto sealing_failure = [&] {
      return sink.error() != 0 ? failures::storage_write_failed(sink.error()) : failures::encryption_failed();
    };
    auto enc = age::Encryptor::start(*recipient, sink);
    if (!enc) return fail(sealing_failure());
    std::uint8_t length[8];
    const std::uint64_t l = manifest_json.size();
    // Most significant byte first: a length of 300 gives six zero bytes, then 1 and 44.
    for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(l >> (56 - 8 * i));
    if (!enc->write({reinterpret_cast<const std::uint8_t*>(framing_line.data()), framing_line.size()}) ||
        !enc->write({length, 8}) ||
        !enc->write({reinterpret_cast<const std::uint8_t*>(manifest_json.data()), manifest_json.size()}))
      return fail(sealing_failure());
    platform::UniqueFd in(::open(zip.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return fail(failures::encryption_failed());
    struct stat zip_st {};
    if (::fstat(in.get(), &zip_st) != 0) return fail(failures::encryption_failed());
    const auto zip_size = static_cast<std::uint64_t>(zip_st.st_size);
    std::uint64_t done = 0;
    if (encrypted) encrypted(0, zip_size);
    std::vector<std::uint8_t> buf(copy_chunk);
    for (;;) {
      if (is_cancelled(cancel)) return fail(failures::cancelled());
      auto n = read_some(in.get(), buf.data(), buf.size());
      if (!n) return fail(failures::encryption_failed());
      if (*n == 0) break;
      if (!enc->write({buf.data(), *n})) return fail(sealing_failure());
      done += *n;
      if (encrypted) encrypted(done, std::max(done, zip_size));
    }
    // The order matters: finish() hands the last encrypted bytes to the sink, and flush() moves
    // them to the file. Measured any earlier, the file would look too short.
    if (!enc->finish() || !sink.flush()) return fail(sealing_failure());
    struct stat st {};
    if (::fstat(out->get(), &st) != 0) return fail(failures::encryption_failed());
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < 1 || size > max_ciphertext_bytes) return fail(failures::encryption_failed());
    out->reset();
    // The digest comes from reading the finished file back, so it covers the bytes on disk, and
    // this second pass can be cancelled as well.
    BRISEL_TRY(std::string hex, sha256_file_with_cancel(work, cancel, hashed));
    EncryptedPackage pkg;
    pkg.path = work.string();
    pkg.ciphertext_sha256 = std::move(hex);
    pkg.ciphertext_bytes = size;
    pkg.manifest_sha256 = digest::sha256(manifest_json);
    return pkg;
  };
  auto result = attempt();
  if (!result) {
    out->reset();
    remove_quietly(work);
  }
  return result;
}

TResult<HandoffManifest> decrypt_handoff_package(std::string_view identity_text, const fs::path& ciphertext,
                                                 const fs::path& output_zip, const CancelFlag* cancel,
                                                 const BytesDone& decrypted) {
  // An unreadable identity is reported as a key problem, apart from the failures that concern the
  // package.
  auto identity = age::parse_identity(identity_text);
  if (!identity) return fail(failures::transport_key_unavailable());
  platform::UniqueFd in(::open(ciphertext.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(failures::decryption_failed());
  FdSource source(in.get());
  auto dec = age::Decryptor::open(*identity, source);
  // The secret is wiped before the result is looked at, so the failure path clears it too.
  identity->wipe();
  if (!dec) return fail(failures::decryption_failed());

  // The buffer must stay exactly as long as framing_line, whose size is the count for the
  // comparison below.
  std::uint8_t head[17];
  if (!dec->read_exact(head, sizeof head)) return fail(failures::decryption_failed());
  if (std::memcmp(head, framing_line.data(), framing_line.size()) != 0) return fail(failures::integrity_mismatch());
  std::uint8_t length[8];
  if (!dec->read_exact(length, sizeof length)) return fail(failures::decryption_failed());
  std::uint64_t l = 0;
  for (std::uint8_t b : length) l = l << 8 | b;
  // Checked before the string is allocated, since 8 bytes can state a length far beyond available
  // memory.
  if (l < 1 || l > max_manifest_bytes) return fail(failures::integrity_mismatch());
  std::string manifest_bytes(l, '\0');
  if (!dec->read_exact(reinterpret_cast<std::uint8_t*>(manifest_bytes.data()), l))
    return fail(failures::decryption_failed());
  auto manifest = json::read<HandoffManifest>(manifest_bytes);
  if (!manifest) return fail(integrity_error_from_json());
  BRISEL_TRY(std::string canonical, handoff_manifest_to_json(*manifest));
  // Only the canonical bytes are accepted. A manifest that parses to the same values but has extra
  // spaces or another key order is refused, so one manifest has one digest.
  if (canonical != manifest_bytes) return fail(failures::integrity_mismatch());

  // Created only once the manifest has been accepted, so the failures above leave no file behind.
  auto out = platform::create_new_file(output_zip);
  if (!out) return fail(failures::materialization_failed());
  auto attempt = [&]() -> TStatus {
    std::vector<std::uint8_t> buf(copy_chunk);
    FdSink sink(out->get());
    // The progress counts the ciphertext read, out of its size.
    std::uint64_t total = 0;
    if (decrypted) {
      struct stat st {};
      if (::fstat(in.get(), &st) == 0) total = static_cast<std::uint64_t>(st.st_size);
    }
    auto report = [&] {
      if (!decrypted) return;
      // The input position shows how much ciphertext the decryptor has taken. Counting the
      // decrypted bytes would never reach the total, as the ciphertext is the larger of the two.
      const off_t at = ::lseek(in.get(), 0, SEEK_CUR);
      const std::uint64_t done = at < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(at), total);
      decrypted(done, total);
    };
    if (decrypted) decrypted(0, total);
    for (;;) {
      if (is_cancelled(cancel)) return fail(failures::cancelled());
      auto n = dec->read(buf.data(), buf.size());
      if (!n) return fail(failures::decryption_failed());
      report();
      if (*n == 0) break;
      // A write that fails is the device's storage, not the package's authenticity.
      if (!sink.write(buf.data(), *n)) return fail(failures::storage_write_failed(sink.error()));
    }
    if (!sink.flush()) return fail(failures::storage_write_failed(sink.error()));
    out->reset();
    BRISEL_TRY(std::string hex, sha256_file_with_cancel(output_zip, cancel));
    // Ties the ZIP to its manifest. Until this passes, the written file is provisional, and a
    // mismatch deletes it like any other failure.
    if (hex != manifest->collector_zip_sha256) return fail(failures::integrity_mismatch());
    return {};
  };
  auto status = attempt();
  if (!status) {
    out->reset();
    remove_quietly(output_zip);
    return fail(status.error());
  }
  return std::move(*manifest);
}

// Encrypts the input alone, with no framing line or manifest, so its output is for decrypt_file
// and not for decrypt_handoff_package. The input is opened first, so a missing one creates no
// output.
TStatus encrypt_file(const age::Recipient& recipient, const fs::path& input, const fs::path& output) {
  platform::UniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(failures::encryption_failed());
  auto out = platform::create_new_file(output, 0644);
  if (!out) return fail(failures::materialization_failed());
  auto attempt = [&]() -> TStatus {
    FdSink sink(out->get());
    auto enc = age::Encryptor::start(recipient, sink);
    if (!enc) return fail(failures::encryption_failed());
    FdSource source(in.get());
    if (!enc->write_from(source)) return fail(failures::encryption_failed());
    if (!enc->finish() || !sink.flush()) return fail(failures::encryption_failed());
    return {};
  };
  auto status = attempt();
  if (!status) {
    out->reset();
    remove_quietly(output);
  }
  return status;
}

TStatus decrypt_file(const age::Identity& identity, const fs::path& input, const fs::path& output) {
  platform::UniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(failures::decryption_failed());
  FdSource source(in.get());
  auto dec = age::Decryptor::open(identity, source);
  if (!dec) return fail(failures::decryption_failed());
  // By now the encrypted header has opened with this identity, so a wrong key fails without
  // creating a file.
  auto out = platform::create_new_file(output, 0644);
  if (!out) return fail(failures::materialization_failed());
  auto attempt = [&]() -> TStatus {
    FdSink sink(out->get());
    // Bytes may reach the file before a later part proves damaged or cut off, which is why a
    // failure here has to remove the whole output.
    if (!dec->read_all(sink) || !sink.flush()) return fail(failures::decryption_failed());
    return {};
  };
  auto status = attempt();
  if (!status) {
    out->reset();
    remove_quietly(output);
  }
  return status;
}

}  // namespace brisel::encrypted_transfer
