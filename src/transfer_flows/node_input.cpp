/*
 * Turns a node job's encrypted input into an unpacked project folder, and checks the rendered
 * output package before it is accepted. Input arrives either through custody, as a local copy
 * checked against the authority's size and digest, or through the relay path, where a requested
 * record supplies those values. Both routes meet in unseal_node_input, which decrypts to a
 * temporary zip and materializes the project. On the output side, one function checks and extracts
 * an archive and another checks a folder already on disk. The ciphertext file and decrypted folder
 * named in the receipt are shared by the input steps, so digest checks must precede unsealing.
 */
#include "transfer_flows/node_input.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <openssl/crypto.h>

#include "core/digest.hpp"
#include "audio_sniffer/audio_sniffer.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::encrypted_transfer {

namespace fs = std::filesystem;

namespace {

bool cancelled(const NodeInputReceipt& r) { return r.cancel && r.cancel->load(); }

// Holds the private key text so that each way out of the enclosing scope, early error returns
// included, overwrites it before its memory is released.
struct WipedText {
  std::string text;
  ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// The error_code overload keeps a failed removal from throwing, and the code is dropped so that
// the caller's earlier result is the one reported. A missing file is fine; a folder with contents
// stays.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Errors keep their detail here, but receive_node_input_over_relay folds them all into
// input_receive_failed. The key version comes from the downloaded record, whereas the custody
// route takes it from the authority.
TResult<std::string> relay_receipt(const NodeInputReceipt& r) {
  BRISEL_TRY(std::string artifact_id, parse_service_identifier(r.job.artifact_id));
  BRISEL_TRY(NodeArtifactDownload record, request_node_artifact_download(r.call, artifact_id));
  // The size is bounded before it is handed to the download: 0 is refused, 1 and
  // max_ciphertext_bytes itself are accepted.
  if (record.artifact_id != artifact_id || record.envelope_version != envelope_version || record.ciphertext_bytes < 1 ||
      record.ciphertext_bytes > max_ciphertext_bytes)
    return fail(failures::integrity_mismatch());
  BRISEL_TRY_VOID(check_sha256_hex(record.ciphertext_sha256));
  if (record.committed_transport == CommittedTransport::artifact_relay) {
    BRISEL_TRY_VOID(parse_service_identifier(record.artifact_id));
    auto downloaded = download_artifact_ciphertext(r.call, record.artifact_id, record.ciphertext_bytes,
                                                   record.ciphertext_sha256, r.ciphertext_path);
    if (!downloaded) {
      // A stale input left by an earlier attempt is removed too, so that the next receipt
      // starts from an empty path.
      remove_quietly(r.ciphertext_path);
      return fail(downloaded.error());
    }
  } else {
    // With any other committed transport nothing is fetched here: the ciphertext must already lie
    // at ciphertext_path and match the record's size and digest.
    auto checked = verify_file_digest(r.ciphertext_path, record.ciphertext_bytes, record.ciphertext_sha256);
    if (!checked) return fail(failures::integrity_mismatch());
  }
  NodeInputReceipt unseal = r;
  return unseal_node_input(unseal, record.recipient_key_version);
}

}  // namespace

// Compares no ciphertext digest itself, so callers settle that first. The project lands in the
// "project" subfolder of the decrypted input folder.
TResult<std::string> unseal_node_input(const NodeInputReceipt& r, std::uint32_t key_version) {
  // The zip sits beside the ciphertext under the same stem: "in.bin" gives "in.zip". The
  // ciphertext name must not itself end in .zip, or both paths would be the same file.
  fs::path zip = r.ciphertext_path;
  zip.replace_extension("zip");
  const fs::path destination = r.decrypted_input_folder / "project";
  // The steps run in a lambda so that an early return leaves just the lambda, and the decrypted
  // zip is removed below on success and failure alike.
  auto steps = [&]() -> TResult<std::string> {
    auto session = r.broker->current_session();
    if (!session) return fail(wrap_transfer_outcome_unknown(session.error().code));
    BRISEL_TRY(std::string name,
               transport_key_credential_name(r.broker->environment(), session->device.id, key_version));
    auto stored = r.broker->credential_store().read_credential(name);
    if (!stored) return fail(failures::transport_key_unavailable());
    WipedText identity{std::move(*stored)};
    BRISEL_TRY(HandoffManifest manifest, decrypt_handoff_package(identity.text, r.ciphertext_path, zip));
    // The session is read again because it may have changed while the package was decrypted. The
    // manifest's recipient must match the user and device signed in now, not those whose key was
    // looked up.
    auto again = r.broker->current_session();
    if (!again) return fail(wrap_transfer_outcome_unknown(again.error().code));
    if (manifest.schema_version != 1 || manifest.envelope_version != envelope_version ||
        manifest.artifact_id != r.job.artifact_id || manifest.project_id != r.job.project_id ||
        manifest.revision_id != r.job.revision_id || manifest.recipient_user_id != again->user.id ||
        manifest.recipient_device_id != again->device.id)
      return fail(failures::integrity_mismatch());
    return materialize_node_input(zip, manifest, destination);
  };
  auto result = steps();
  remove_quietly(zip);
  return result;
}

// The flag is read before and after the transfer, not during it. A transfer that fails after a
// cancel is reported as input_receive_failed, because the result is examined first.
Result<std::string, NodeFailureCode> receive_node_input_over_relay(const NodeInputReceipt& r) {
  if (cancelled(r)) return fail(NodeFailureCode::cancelled);
  auto result = relay_receipt(r);
  if (!result) return fail(NodeFailureCode::input_receive_failed);
  if (cancelled(r)) return fail(NodeFailureCode::cancelled);
  return std::move(*result);
}

// Without custody the relay route is taken. Once custody is present, a failure ends the receipt;
// there is no fallback to the relay.
Result<std::string, NodeFailureCode> receive_node_input(const NodeInputReceipt& r) {
  if (!r.custody) return receive_node_input_over_relay(r);
  const NodeInputCustody& c = *r.custody;
  // The custody declaration must agree with both the job and the authority before any bytes are
  // copied. The artifact id also serves as the transfer id.
  if (c.artifact_id != r.job.artifact_id || c.declaration.transfer_id != r.job.artifact_id ||
      c.declaration.ciphertext_bytes != r.authority.expected_ciphertext_bytes ||
      c.declaration.ciphertext_sha256 != r.authority.ciphertext_sha256 ||
      c.declaration.envelope_version != r.authority.envelope_version)
    return fail(NodeFailureCode::input_receive_failed);
  BRISEL_TRY_VOID(copy_custody_ciphertext(r.custody_folder, c.ciphertext_path, r.ciphertext_path));
  auto unsealed = [&]() -> TResult<std::string> {
    BRISEL_TRY_VOID(check_sha256_hex(r.authority.ciphertext_sha256));
    // The digest is taken from the copy at ciphertext_path, not from the custody file, so the file
    // checked is the file then decrypted.
    if (!verify_file_digest(r.ciphertext_path, r.authority.expected_ciphertext_bytes, r.authority.ciphertext_sha256))
      return fail(failures::integrity_mismatch());
    return unseal_node_input(r, r.authority.recipient_key_version);
  }();
  if (!unsealed) return fail(NodeFailureCode::input_receive_failed);
  // A job cancelled while its input was received is not rendered, whichever way it came.
  if (cancelled(r)) return fail(NodeFailureCode::cancelled);
  return std::move(*unsealed);
}

// ---- output verification -------------------------------------------------------------------

namespace {

// A null flag means that the work cannot be cancelled.
bool is_cancel_set(const CancelFlag* cancel) { return cancel && cancel->load(); }

// The names in a folder, sorted; nothing when it cannot be listed.
std::optional<std::vector<std::string>> list_names(const fs::path& folder) {
  // O_NOFOLLOW refuses a folder that is itself a symbolic link. The descriptor is released to the
  // directory stream below, since closedir closes it too.
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  DIR* d = ::fdopendir(fd.release());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // readdir promises no order, and callers compare the whole list with a fixed one.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// The destination must not exist yet; after success the extracted folder stays there for the
// caller.
TResult<node_output::VerifiedOutput> verify_handoff_package_blocking(const HandoffManifest& manifest,
                                                                     const node_output::ExpectedOutput& expected,
                                                                     const fs::path& zip, const fs::path& destination,
                                                                     const CancelFlag* cancel) {
  if (is_cancel_set(cancel)) return fail(failures::cancelled());
  BRISEL_TRY(std::string bytes, handoff_manifest_to_json(manifest));
  // The commitment covers the manifest as serialized again here, so a change to the JSON form,
  // even in field order, would break the match.
  const auto manifest_digest = digest::sha256(bytes);
  if (manifest.schema_version != 1 || manifest.envelope_version != envelope_version ||
      manifest.artifact_id != expected.output_artifact_id || manifest.project_id != expected.project_id ||
      manifest.revision_id != expected.output_revision_id || !manifest.parent_revision_id ||
      *manifest.parent_revision_id != expected.source_revision_id ||
      manifest.recipient_user_id != expected.recipient_user_id ||
      manifest.recipient_device_id != expected.recipient_device_id)
    return fail(failures::integrity_mismatch());
  if (artifact_commitment(expected.output_artifact_id, manifest_digest) != expected.package_manifest_commitment)
    return fail(failures::integrity_mismatch());
  BRISEL_TRY_VOID(verify_archive_against_manifest(zip, manifest));
  BRISEL_TRY(auto rows, scan_package_archive(zip));
  const auto count = [&](std::string_view p) {
    return std::count_if(rows.begin(), rows.end(), [&](const ManifestEntry& e) { return e.path == p; });
  };
  // Two rows, no folders and one of each name leave no room for extras. Two copies of the wav, for
  // example, give counts of 2 and 0 and are refused.
  if (rows.size() != 2 || std::any_of(rows.begin(), rows.end(), [](const auto& e) { return e.is_directory; }) ||
      count(node_output::output_manifest_name) != 1 || count(node_output::output_wav_path) != 1)
    return fail(failures::integrity_mismatch());
  struct stat st {};
  // An existing destination is refused before extraction because a failed verification removes the
  // whole folder.
  if (::stat(destination.c_str(), &st) == 0) return fail(failures::materialization_failed());
  BRISEL_TRY_VOID(extract_package_archive(zip, destination, cancel));
  auto verified = node_output::verify_node_output_package(destination, expected, manifest, cancel);
  if (!verified) {
    // Normalizing turns "a/x/../b" into "a/b", whose parent "a" bounds the removal. A bare name
    // such as "b" has no parent and is not removed.
    const fs::path d = destination.lexically_normal();
    if (!d.has_parent_path()) return fail(failures::materialization_failed());
    (void)platform::remove_directory_safely(d.parent_path(), d);
    return fail(verified.error());
  }
  return verified;
}

// Checks run from cheap to costly: folder shape, manifest, file size and format, then the hash of
// the whole wav. The caller's size and digest must match both the manifest and the file.
TResult<node_output::VerifiedOutput> verify_node_output_package_blocking(const node_output::ExpectedOutput& expected,
                                                                         const fs::path& folder,
                                                                         std::uint64_t wav_bytes,
                                                                         std::string_view wav_sha256,
                                                                         const CancelFlag* cancel) {
  const auto mismatch = [] { return fail(failures::integrity_mismatch()); };
  if (is_cancel_set(cancel)) return fail(failures::cancelled());
  if (!platform::is_directory_nofollow(folder)) return mismatch();
  auto top = list_names(folder);
  // Both lists must be in byte order, so output_manifest_name has to sort after "Output". An extra
  // or missing entry is a mismatch.
  if (!top || *top != std::vector<std::string>{"Output", std::string(node_output::output_manifest_name)})
    return mismatch();
  const fs::path output = folder / "Output";
  if (!platform::is_directory_nofollow(output)) return mismatch();
  auto inner = list_names(output);
  if (!inner || *inner != std::vector<std::string>{"result.wav"}) return mismatch();

  // The manifest is read once, within max_manifest_bytes, and the same bytes are parsed and
  // hashed. Here the commitment covers the stored bytes, not a new serialization.
  auto read = platform::read_small_regular_file(folder / node_output::output_manifest_name, max_manifest_bytes);
  if (!read) return mismatch();
  const std::string& bytes = *read;
  auto manifest = json::read<node_output::NodeOutputPackageManifest>(bytes);
  if (!manifest) return mismatch();
  const fs::path wav = output / "result.wav";
  struct stat ws {};
  // lstat describes a link rather than its target, so the S_ISREG test below refuses a linked wav.
  if (::lstat(wav.c_str(), &ws) != 0) return mismatch();
  if (manifest->schema_version != 1 || manifest->job_id != expected.job_id ||
      manifest->request_id != expected.request_id || manifest->project_id != expected.project_id ||
      manifest->source_revision_id != expected.source_revision_id ||
      manifest->output_revision_id != expected.output_revision_id ||
      artifact_commitment(expected.output_artifact_id, digest::sha256(bytes)) !=
          expected.node_output_manifest_commitment ||
      manifest->output_kind != node_output::NodeOutputKind::full_project_render ||
      manifest->payload.path != node_output::output_wav_path || manifest->payload.bytes != wav_bytes ||
      manifest->payload.sha256 != wav_sha256)
    return mismatch();
  if (!S_ISREG(ws.st_mode) || static_cast<std::uint64_t>(ws.st_size) != wav_bytes ||
      !local_freeze::is_valid_audio_output(wav, local_freeze::AudioFormat::wav))
    return mismatch();
  // A hashing error is returned as it is, so that an interrupted read is not taken for a wrong
  // digest.
  auto hex = sha256_file_with_cancel(wav, cancel);
  if (!hex) return fail(hex.error());
  if (*hex != wav_sha256) return mismatch();
  return node_output::VerifiedOutput{manifest->output_revision_id, wav.string(), std::string(wav_sha256), wav_bytes};
}

// Clears the way for a new output file. A missing file counts as success, so the call can be
// repeated.
TStatus remove_existing_output_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (::lstat(path.c_str(), &st) != 0) return fail(failures::integrity_mismatch());
  // Folders and links are refused as an integrity mismatch, while a failed unlink is a
  // materialization failure.
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return fail(failures::integrity_mismatch());
  if (::unlink(path.c_str()) != 0) return fail(failures::materialization_failed());
  return {};
}

}  // namespace brisel::encrypted_transfer
