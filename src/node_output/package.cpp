/*
 * Turns a rendered payload into an encrypted package for one reserved artifact. The payload's size
 * is recorded first and written with the caller's digest into a manifest; both go into a ZIP, and
 * the payload is checked against those two values while libzip reads it. The payload is then
 * hashed once more from its path, and the ZIP is framed with a handoff manifest and encrypted. The
 * manifest's digest runs through the later steps, into the handoff manifest and one of the two
 * commitments.
 */
#include "node_output/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/digest.hpp"
#include "encrypted_transfer/archive.hpp"
#include "encrypted_transfer/crypto.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::node_output {

namespace fs = std::filesystem;
namespace et = encrypted_transfer;

namespace {

constexpr std::array payload_extensions = {"json", "wav", "mp3", "ogg", "zip", "flp"};
// DOS dates hold the years since 1980 from bit 9, the month from bit 5 and the day below: 0 + 32 +
// 1 = 33.
constexpr zip_uint16_t dos_date_1980_01_01 = (0 << 9) | (1 << 5) | 1;

// The payload entry's content: the payload read in 64 KiB blocks, hashed and counted as libzip
// takes them, refusing a file that grows past its recorded size or ends with another size or
// digest than the one recorded.
struct PayloadSource {
  int fd = -1;
  std::uint64_t recorded = 0;
  // The smaller of the recorded size and 4 GiB, so a larger payload is refused during the read.
  std::uint64_t limit = 0;
  std::uint64_t total = 0;
  std::string expected_sha256;
  digest::Sha256 hash;
  // Tells a payload that failed its checks or could not be read from other libzip failures, which
  // zip_close reports alike.
  bool changed = false;
  // Set only after the end of the file was reached with the recorded size and digest.
  bool finished = false;
  zip_error_t error{};
};

zip_int64_t payload_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<PayloadSource*>(state);
  const auto refuse = [s] {
    s->changed = true;
    zip_error_set(&s->error, ZIP_ER_READ, EIO);
    return zip_int64_t{-1};
  };
  switch (cmd) {
    case ZIP_SOURCE_OPEN: return 0;
    case ZIP_SOURCE_READ: {
      // A further read after the end must not finish the hash a second time.
      if (s->finished) return 0;
      const std::size_t want = static_cast<std::size_t>(std::min<zip_uint64_t>(len, digest::file_block_size));
      ssize_t got;
      do got = ::read(s->fd, data, want);
      while (got < 0 && errno == EINTR);
      if (got < 0) return refuse();
      if (got == 0) {
        // A shrunken file fails on the size; one rewritten at the same length fails on the digest.
        if (s->total != s->recorded || s->hash.finish_hex() != s->expected_sha256) return refuse();
        s->finished = true;
        return 0;
      }
      s->total += static_cast<std::uint64_t>(got);
      // Growth shows as soon as the count passes the limit. With 100000 bytes recorded and 100010
      // in the file, full blocks give 65536, then 100010, which is refused.
      if (s->total > s->limit) return refuse();
      s->hash.update(std::span(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(got)));
      return got;
    }
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->valid |= ZIP_STAT_SIZE;
      // Gives libzip the size before it has read anything; the read branch holds the file to the
      // same number.
      st->size = s->recorded;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE: return 0;
    case ZIP_SOURCE_SUPPORTS:
      // Seeking is not listed, so libzip takes the payload as a forward-only stream, which the
      // running hash needs. The -1 ends the argument list.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default: zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0); return -1;
  }
}

// Gives both entries the same method, date and attributes, so neither the clock nor the payload's
// file times and permissions show in the ZIP.
bool fix_entry(zip_t* za, zip_int64_t index) {
  const auto i = static_cast<zip_uint64_t>(index);
  return zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) == 0 &&
         zip_file_set_dostime(za, i, 0, dos_date_1980_01_01, 0) == 0 &&
         zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_DOS, 0) == 0;
}

enum class ZipOutcome { ok, packaging_failed, output_unusable, output_changed };

ZipOutcome write_package_zip(const fs::path& zip_path, const std::string& manifest_bytes, const std::string& entry_name,
                             const fs::path& payload, std::uint64_t recorded, std::string_view expected_sha256) {
  int zerr = 0;
  // ZIP_EXCL makes an existing file at this path an error, so each build needs a work folder
  // without an earlier ZIP.
  zip_t* za = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_EXCL, &zerr);
  if (za == nullptr) return ZipOutcome::packaging_failed;
  const auto abandon = [&](ZipOutcome outcome) {
    // Drops the archive without writing it, along with the sources it has already taken over.
    zip_discard(za);
    return outcome;
  };

  // The final 0 leaves the buffer with the caller: libzip reads manifest_bytes during zip_close,
  // so the string must live until then.
  zip_source_t* manifest_source = zip_source_buffer(za, manifest_bytes.data(), manifest_bytes.size(), 0);
  if (manifest_source == nullptr) return abandon(ZipOutcome::packaging_failed);
  const zip_int64_t first =
      zip_file_add(za, std::string(output_manifest_name).c_str(), manifest_source, ZIP_FL_ENC_UTF_8);
  if (first < 0) {
    // zip_file_add takes over the source only on success; after a failure it still has to be freed
    // here.
    zip_source_free(manifest_source);
    return abandon(ZipOutcome::packaging_failed);
  }
  if (!fix_entry(za, first)) return abandon(ZipOutcome::packaging_failed);

  auto fd = platform::open_read_nofollow(payload);
  if (!fd) return abandon(ZipOutcome::output_unusable);
  PayloadSource state;
  // The callback uses this state and descriptor during zip_close, so both must stay alive until
  // the archive is closed or discarded.
  state.fd = fd->get();
  state.recorded = recorded;
  state.limit = std::min(recorded, max_payload_bytes);
  state.expected_sha256 = std::string(expected_sha256);
  zip_error_init(&state.error);
  zip_source_t* payload_source = zip_source_function(za, payload_callback, &state);
  if (payload_source == nullptr) return abandon(ZipOutcome::packaging_failed);
  const zip_int64_t second = zip_file_add(za, entry_name.c_str(), payload_source, ZIP_FL_ENC_UTF_8);
  if (second < 0) {
    zip_source_free(payload_source);
    return abandon(ZipOutcome::packaging_failed);
  }
  if (!fix_entry(za, second)) return abandon(ZipOutcome::packaging_failed);

  // The payload is read, hashed and compressed here, not when the entry was added. A failed close
  // leaves the archive open, hence the discard.
  const bool closed = zip_close(za) == 0;
  if (!closed) zip_discard(za);
  zip_error_fini(&state.error);
  // Checked before the close result, because a refused read also makes zip_close fail and would
  // otherwise be reported as packaging_failed.
  if (state.changed) return ZipOutcome::output_changed;
  if (!closed || !state.finished) return ZipOutcome::packaging_failed;
  return ZipOutcome::ok;
}

}  // namespace

std::uint32_t output_part_count(std::uint64_t ciphertext_bytes) {
  // Rounds up without adding to the byte count first: 8388608 bytes give 1 part, 8388609 give 2,
  // and 0 give 0.
  return static_cast<std::uint32_t>(ciphertext_bytes / output_part_size +
                                    (ciphertext_bytes % output_part_size ? 1 : 0));
}

std::optional<std::string> payload_entry_name(const fs::path& payload) {
  const std::string name = payload.filename().string();
  const auto dot = name.rfind('.');
  // Names without a dot, or with only a leading one such as ".wav", have no extension here.
  // "mix.final.WAV" yields "Output/result.wav".
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* allowed : payload_extensions)
    if (ext == allowed) return "Output/result." + ext;
  return std::nullopt;
}

Result<NodeOutputPackage, NodeOutputFailure> build_node_output_package(const PackageJob& job, const fs::path& payload,
                                                                       NodeOutputKind kind,
                                                                       const OutputReservation& reservation,
                                                                       const fs::path& work_folder,
                                                                       std::string_view expected_payload_sha256) {
  auto entry_name = payload_entry_name(payload);
  if (!entry_name) return fail(NodeOutputFailure::output_unusable);
  struct stat st {};
  if (::stat(payload.c_str(), &st) != 0) return fail(NodeOutputFailure::output_unusable);
  // This one size goes into the manifest and bounds the read, so a later change in length cannot
  // pass unnoticed.
  const auto recorded = static_cast<std::uint64_t>(st.st_size);

  NodeOutputPackageManifest manifest;
  manifest.schema_version = 1;
  manifest.job_id = job.job_id;
  manifest.request_id = job.request_id;
  manifest.project_id = job.project_id;
  manifest.source_revision_id = job.revision_id;
  manifest.output_revision_id = reservation.output_revision_id;
  manifest.output_kind = kind;
  manifest.payload = {*entry_name, recorded, std::string(expected_payload_sha256)};
  const std::string manifest_bytes = write_node_output_manifest(manifest);
  // Hashes the exact bytes stored in the ZIP, since the receiving check hashes the file it reads
  // and not a rewritten form.
  const std::string manifest_hex = digest::sha256_hex(manifest_bytes);

  const fs::path zip_path = work_folder / package_zip_name;
  switch (write_package_zip(zip_path, manifest_bytes, *entry_name, payload, recorded, expected_payload_sha256)) {
    case ZipOutcome::ok: break;
    case ZipOutcome::packaging_failed: return fail(NodeOutputFailure::packaging_failed);
    case ZipOutcome::output_unusable: return fail(NodeOutputFailure::output_unusable);
    case ZipOutcome::output_changed: return fail(NodeOutputFailure::output_changed);
  }

  // Hashes the payload again through its path, which catches a change or replacement made after
  // the ZIP took its bytes.
  auto again = et::sha256_regular_file_hex(payload);
  if (!again) return fail(NodeOutputFailure::output_unusable);
  if (*again != expected_payload_sha256) return fail(NodeOutputFailure::output_changed);

  if (!et::validate_transport_key(reservation.transport_key)) return fail(NodeOutputFailure::reply_invalid);

  // The handoff manifest carries the output revision and the digest of the node output manifest;
  // verify_node_output_package compares both with the manifest it unpacks.
  auto handoff = et::build_handoff_manifest(
      zip_path, {reservation.artifact_id, reservation.project_id, reservation.output_revision_id},
      reservation.source_revision_id, reservation.recipient.user_id, reservation.recipient.device_id, manifest_hex);
  if (!handoff) return fail(NodeOutputFailure::packaging_failed);
  auto handoff_json = et::handoff_manifest_to_json(*handoff);
  if (!handoff_json) return fail(NodeOutputFailure::packaging_failed);

  auto encrypted = et::encrypt_handoff_package(zip_path, *handoff_json, reservation.transport_key.public_recipient,
                                               reservation.artifact_id, work_folder);
  if (!encrypted) return fail(NodeOutputFailure::encryption_failed);

  auto manifest_digest = digest::parse_sha256_hex(manifest_hex);
  if (!manifest_digest) return fail(NodeOutputFailure::packaging_failed);

  NodeOutputPackage out;
  out.ciphertext_path = encrypted->path;
  // Binds the manifest digest to the artifact id; verification recomputes this value from the
  // manifest bytes and the expected id.
  out.provenance.source_fingerprint_commitment = et::artifact_commitment(reservation.artifact_id, *manifest_digest);
  out.provenance.package_manifest_commitment =
      et::artifact_commitment(reservation.artifact_id, encrypted->manifest_sha256);
  out.envelope_version = std::string(et::envelope_version);
  out.ciphertext_sha256 = encrypted->ciphertext_sha256;
  out.ciphertext_bytes = encrypted->ciphertext_bytes;
  out.recipient_key_version = reservation.transport_key.key_version;
  // Counts parts of the ciphertext, not of the payload or the ZIP, using the size that part_size
  // defaults to.
  out.part_count = output_part_count(encrypted->ciphertext_bytes);
  out.declaration = {reservation.artifact_id, out.ciphertext_bytes, out.ciphertext_sha256, out.envelope_version};
  out.payload_sha256 = std::string(expected_payload_sha256);
  return out;
}

}  // namespace brisel::node_output
