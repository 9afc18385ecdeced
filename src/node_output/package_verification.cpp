/*
 * Checks an unpacked output package against what the requester expected and returns the payload's
 * location, digest and size. The manifest is tied to the job and the handoff manifest first; only
 * then are its size and digest used to judge the audio file. Apart from a hashing failure, which
 * keeps its own cause, each refusal is the same integrity mismatch.
 */
#include "node_output/package_verification.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/digest.hpp"
#include "audio_sniffer/audio_sniffer.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::node_output {

namespace et = encrypted_transfer;

et::TResult<VerifiedOutput> verify_node_output_package(const std::filesystem::path& folder,
                                                       const ExpectedOutput& expected,
                                                       const et::HandoffManifest& package_manifest,
                                                       const et::CancelFlag* cancel) {
  const auto mismatch = [] { return fail(et::failures::integrity_mismatch()); };
  auto read = platform::read_small_regular_file(folder / output_manifest_name, et::max_manifest_bytes);
  if (!read) return mismatch();
  const std::string& bytes = *read;
  auto manifest = json::read<NodeOutputPackageManifest>(bytes);
  if (!manifest) return mismatch();
  // Taken over the raw bytes as read, to match the digest the builder took before packing.
  const auto digest = digest::sha256(bytes);
  // The digest must agree twice: with the handoff manifest's fingerprint and, combined with the
  // artifact id, with the expected commitment. Other output kinds, another payload path and an
  // empty payload are refused too.
  const bool ids =
      manifest->schema_version == 1 && manifest->job_id == expected.job_id &&
      manifest->request_id == expected.request_id && manifest->project_id == expected.project_id &&
      manifest->source_revision_id == expected.source_revision_id &&
      manifest->output_revision_id == package_manifest.revision_id &&
      package_manifest.source_fingerprint_sha256 == digest::to_hex(digest) &&
      et::artifact_commitment(expected.output_artifact_id, digest) == expected.node_output_manifest_commitment &&
      manifest->output_kind == NodeOutputKind::full_project_render && manifest->payload.path == output_wav_path &&
      manifest->payload.bytes != 0 && digest::is_sha256_hex(manifest->payload.sha256);
  if (!ids) return mismatch();
  const auto wav = folder / output_wav_path;
  // A matching digest alone is not enough: the file must also pass as WAV.
  if (!local_freeze::is_valid_audio_output(wav, local_freeze::AudioFormat::wav)) return mismatch();
  auto check = et::check_file_digest(wav, manifest->payload.bytes, manifest->payload.sha256, cancel);
  // Passed on unchanged, so a hash that could not be completed is not reported as a mismatch.
  if (check.outcome == et::FileCheck::hash_failed) return fail(check.hash_failure);
  if (check.outcome != et::FileCheck::ok) return mismatch();
  return VerifiedOutput{manifest->output_revision_id, wav.string(), manifest->payload.sha256, manifest->payload.bytes};
}

}  // namespace brisel::node_output
