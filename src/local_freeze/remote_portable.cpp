/*
 * Turns a source project and an already rendered WAV into a portable result folder by way of the
 * Engine, and verifies such a folder from disk. build_remote_portable_result checks its inputs by
 * digest, writes the frozen-artifacts document, calls the Engine and finishes in
 * recover_remote_portable_build. Recovery also works alone on an existing folder, because it
 * relies on the input, the manifest and fresh hashes, not on state kept from a build.
 * require_executable_full_render_plan comes earlier: it yields the plan fingerprint, unit id and
 * output path that a build input needs.
 */
#include "local_freeze/remote_portable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "local_freeze/plan_checks.hpp"
#include "local_freeze/portable_output.hpp"
#include "local_freeze/review.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::local_freeze {

namespace fs = std::filesystem;
using C = LocalFreezeFailureCode;

namespace {

constexpr std::string_view build_phase = "remote_portable_build";
constexpr std::string_view recovery_phase = "remote_portable_recovery";
constexpr std::string_view project_media = "application/x-fl-studio-project";
constexpr std::string_view original_relative = "Original/project.flp";
// 16 MiB, that is 16 × 1,048,576, and still allowed itself; read_manifest refuses anything larger
// before it allocates a buffer.
constexpr std::uint64_t max_manifest_bytes = 16777216;

// The auto return keeps the type that fail produces, which converts to both the Status and the
// Result types returned below.
auto refuse(C code, std::string_view phase) { return fail(failure(code, phase)); }

// Uses lstat, so a link counts as no regular file. The empty result then compares unequal to every
// expected size, which lets the caller test type and size in one comparison.
std::optional<std::uint64_t> regular_size(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The unit the Engine's build is checked against; made here, never read from the plan.
FreezeUnit remote_unit(const RemotePortableBuildInput& input) {
  // Strategy, safety and role repeat the literals that manifest_holds demands of the manifest's
  // unit, so change them together.
  return FreezeUnit{input.unit_id,
                    {},
                    {},
                    {"project:root"},
                    "full_project",
                    "review",
                    {},
                    "frozen_full_mix",
                    input.output_relative_path};
}

// Clears the way for the frozen-artifacts document: a file left there is removed, a folder or a
// link is refused.
Status<LocalFreezeFailure> clear_document_name(const fs::path& document) {
  struct stat st {};
  if (::lstat(document.c_str(), &st) != 0) {
    // A missing name is the good case. After another error it is unknown what is there, so the
    // build stops.
    if (errno == ENOENT) return {};
    return refuse(C::private_workspace_unavailable, build_phase);
  }
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return refuse(C::contract_mismatch, build_phase);
  if (::unlink(document.c_str()) != 0) return refuse(C::private_workspace_unavailable, build_phase);
  return {};
}

// Checks the name, opens it, then compares device and inode of the open file with the first look,
// so a file exchanged between the two steps is refused. Returns the whole content or a failure,
// never a part.
Result<std::string, LocalFreezeFailure> read_manifest(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
      static_cast<std::uint64_t>(st.st_size) > max_manifest_bytes)
    return refuse(C::contract_mismatch, recovery_phase);
  // O_NOFOLLOW makes the open fail if the name has become a link, and O_NONBLOCK keeps it from
  // waiting if the name has become a FIFO.
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (!fd || ::fstat(fd.get(), &opened) != 0) return refuse(C::private_workspace_unavailable, recovery_phase);
  if (!S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
    return refuse(C::contract_mismatch, recovery_phase);
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // One read may return fewer bytes than asked: 10,000 bytes can arrive as 4,096 and then 5,904.
  // An interrupted call is repeated. A return of 0 means the file ended before the size seen
  // earlier, and is refused.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return refuse(C::private_workspace_unavailable, recovery_phase);
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

// Accepts one shape only: a plan with a single full-project unit and a single WAV render spec, the
// matching semantics and privacy values, and every verification flag true. It looks at the number
// of artifacts but not at their contents, which recovery checks afterwards.
bool manifest_holds(const PortableManifestEnvelope& m, const RemotePortableBuildInput& input,
                    std::string_view source_digest) {
  const PortableManifestData& d = m.data;
  const FreezePlanData& plan = d.plan.data;
  if (m.schema != "brisel.portable-build" || m.schema_version != 1) return false;
  if (d.plan.schema != "brisel.freeze-plan" || d.plan.schema_version != 1 ||
      plan.plan_fingerprint != input.plan_fingerprint || plan.units.size() != 1 || plan.render_specs.size() != 1)
    return false;
  const FreezeUnit& u = plan.units.front();
  if (u.unit_id != input.unit_id || u.strategy != "full_project" || u.safety != "review" ||
      u.output_role != "frozen_full_mix" || u.output_relative_path != input.output_relative_path)
    return false;
  const FreezeRenderSpec& r = plan.render_specs.front();
  if (r.unit_id != input.unit_id || r.operation != "render_full_project" || r.expected_output_kind != "audio/wav" ||
      !r.source_immutable)
    return false;
  const PortableSemantics& s = d.semantics;
  if (s.mode != "full_render_companion" || s.live_project_rewritten || s.partial_freeze_applied ||
      !s.original_is_authoritative || !s.full_mix_reference_present || s.mixer_stem_set_present ||
      s.stems_reconstruct_master_mix_exactly)
    return false;
  if (d.privacy.scope != "plaintext_inside_encrypted_artifact_only" || d.privacy.local_paths_included ||
      d.privacy.public_freeze_plan_includes_source_hash)
    return false;
  const PortableManifestVerification& v = d.verification;
  // source_digest was computed from the source file during this recovery, so a manifest made for
  // another project fails here even if all its own flags are true.
  if (v.source_container_sha256_before != v.source_container_sha256_after || v.source_project_sha256 != source_digest ||
      !v.source_unchanged || !v.derived_parse_serialize_exact || !v.derived_matches_source_bytes ||
      !v.unknown_events_preserved || !v.frozen_artifacts_verified || !v.manifest_complete)
    return false;
  // With the three unique lookups in recovery, each for a different role, a count of three leaves
  // no entry unaccounted for.
  return d.artifacts.size() == 3;
}

}  // namespace

// Two matches are refused just like none, so the result never depends on the order of entries. An
// entry whose digest is not a well-formed fingerprint is passed over and does not count as a
// match. An empty unit_id matches only entries without one.
Result<PortableManifestArtifact, LocalFreezeFailure> find_unique_manifest_artifact(
    const std::vector<PortableManifestArtifact>& artifacts, std::string_view role, std::string_view relative_path,
    std::string_view media_type, const std::optional<std::string>& unit_id) {
  const PortableManifestArtifact* found = nullptr;
  for (const PortableManifestArtifact& a : artifacts) {
    if (a.role != role || a.relative_path != relative_path || a.media_type != media_type || a.unit_id != unit_id ||
        !is_fingerprint(a.sha256))
      continue;
    if (found) return refuse(C::contract_mismatch, recovery_phase);
    found = &a;
  }
  if (!found) return refuse(C::contract_mismatch, recovery_phase);
  return *found;
}

// Works from cheap checks to costly ones: the folder exists, the source still has its digest, the
// manifest has the right shape, its figures agree with the input, and last the files themselves
// are hashed. It only reads, so it can be repeated on the same folder.
Result<RemotePortableResult, LocalFreezeFailure> recover_remote_portable_build(const RemotePortableBuildInput& input,
                                                                               const CancelFlag& cancel) {
  if (cancel.is_cancelled()) return refuse(C::cancelled, recovery_phase);
  struct stat st {};
  if (::lstat(input.destination.c_str(), &st) != 0) return refuse(C::contract_mismatch, recovery_phase);
  BRISEL_TRY(const std::string source_digest,
             sha256_file_cancellable(input.source_path, cancel, "remote_source_verify"));
  if (source_digest != input.source_sha256) return refuse(C::contract_mismatch, recovery_phase);

  // A real folder, not reached through a link on the way to it.
  if (!S_ISDIR(st.st_mode)) return refuse(C::contract_mismatch, recovery_phase);
  {
    std::error_code ec;
    const fs::path absolute = fs::absolute(input.destination, ec);
    if (ec || !absolute.has_parent_path()) return refuse(C::contract_mismatch, recovery_phase);
    const fs::path own = fs::canonical(absolute, ec);
    if (ec) return refuse(C::contract_mismatch, recovery_phase);
    // Give the destination without a trailing slash: for /a/b/ the parent path is /a/b, while the
    // canonical folder's parent is /a, so the comparison refuses it.
    const fs::path parent = fs::canonical(absolute.parent_path(), ec);
    if (ec || own.parent_path() != parent) return refuse(C::contract_mismatch, recovery_phase);
  }

  BRISEL_TRY(const std::string bytes, read_manifest(input.destination / portable_manifest_name));
  auto manifest = json::read<PortableManifestEnvelope>(bytes);
  if (!manifest || !manifest_holds(*manifest, input, source_digest))
    return refuse(C::contract_mismatch, recovery_phase);
  const auto& artifacts = manifest->data.artifacts;

  BRISEL_TRY(const auto original, find_unique_manifest_artifact(artifacts, "original_project", original_relative,
                                                                project_media, std::nullopt));
  BRISEL_TRY(const auto portable, find_unique_manifest_artifact(artifacts, "portable_project", open_project_path,
                                                                project_media, std::nullopt));
  const std::optional<std::string> unit = input.unit_id;
  // The mix may be listed under either of two roles. Trying the second after any failure hides no
  // duplicate: two matching entries beside the two projects would make four, and manifest_holds
  // admits three.
  auto mix =
      find_unique_manifest_artifact(artifacts, "full_mix_reference", input.output_relative_path, "audio/wav", unit);
  if (!mix)
    mix = find_unique_manifest_artifact(artifacts, "frozen_full_mix", input.output_relative_path, "audio/wav", unit);
  if (!mix) return fail(mix.error());

  BRISEL_TRY(const fs::path original_path, resolve_output_path(input.destination, original_relative));
  BRISEL_TRY(const fs::path portable_path, resolve_output_path(input.destination, open_project_path));
  BRISEL_TRY(const fs::path mix_path, resolve_output_path(input.destination, input.output_relative_path));

  // Compares the declared figures before any result file is hashed. Both projects must carry the
  // source's digest, so the portable project has to be a byte-for-byte copy of it.
  if (original.byte_length == 0 || original.byte_length != portable.byte_length || original.sha256 != source_digest ||
      portable.sha256 != source_digest || mix->byte_length != input.wav_bytes || mix->sha256 != input.wav_sha256)
    return refuse(C::contract_mismatch, recovery_phase);

  BRISEL_TRY(const std::string original_digest, sha256_file_cancellable(original_path, cancel, recovery_phase));
  BRISEL_TRY(const std::string portable_digest, sha256_file_cancellable(portable_path, cancel, recovery_phase));
  BRISEL_TRY(const std::string mix_digest, sha256_file_cancellable(mix_path, cancel, recovery_phase));
  // The manifest's figures are only claims, so the digests are taken from the files too.
  // regular_size also refuses a mix that is a link.
  if (original_digest != source_digest || portable_digest != source_digest || mix_digest != input.wav_sha256 ||
      regular_size(mix_path) != input.wav_bytes)
    return refuse(C::contract_mismatch, recovery_phase);

  const PortableManifestVerification& v = manifest->data.verification;
  // The flags come from the manifest, but all six are true by now, since manifest_holds refuses
  // anything else.
  return RemotePortableResult{
      input.destination, portable_path, mix_path, manifest->data.semantics,
      PortableVerification{v.source_unchanged, v.derived_parse_serialize_exact, v.derived_matches_source_bytes,
                           v.unknown_events_preserved, v.frozen_artifacts_verified, v.manifest_complete}};
}

// The destination must be absent before the Engine runs and a real folder afterwards, or recovery
// refuses it. When the Engine fails, the frozen-artifacts document is removed; a refusal after the
// Engine has succeeded removes nothing here.
Result<RemotePortableResult, LocalFreezeFailure> build_remote_portable_result(const ResolutionEngine& engine,
                                                                              const RemotePortableBuildInput& input,
                                                                              const CancelFlag& cancel) {
  if (cancel.is_cancelled()) return refuse(C::cancelled, build_phase);
  // Tests the form first, so a digest in capitals or a size of 0 fails before any file is hashed.
  if (!is_fingerprint(input.source_sha256) || !is_fingerprint(input.plan_fingerprint) ||
      !is_fingerprint(input.wav_sha256) || input.wav_bytes == 0)
    return refuse(C::contract_mismatch, build_phase);
  BRISEL_TRY(const std::string source_digest,
             sha256_file_cancellable(input.source_path, cancel, "remote_source_verify"));
  if (source_digest != input.source_sha256) return refuse(C::contract_mismatch, build_phase);
  BRISEL_TRY(const std::string wav_digest, sha256_file_cancellable(input.wav_path, cancel, "remote_wav_verify"));
  if (wav_digest != input.wav_sha256) return refuse(C::contract_mismatch, build_phase);

  std::error_code ec;
  struct stat st {};
  const bool wav_ok =
      ::stat(input.wav_path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == input.wav_bytes;
  const bool plan_ok = fs::is_regular_file(input.private_plan_path, ec);
  const bool work_ok = fs::is_directory(input.work_folder, ec);
  // symlink_status looks at the name itself, so a link whose target is gone still counts as taken.
  const bool destination_free = fs::symlink_status(input.destination, ec).type() == fs::file_type::not_found;
  if (!wav_ok || !plan_ok || !work_ok || !destination_free) return refuse(C::contract_mismatch, build_phase);

  const fs::path document_path = input.work_folder / remote_frozen_artifacts_name;
  BRISEL_TRY_VOID(clear_document_name(document_path));
  const FrozenArtifactsEnvelope document{
      std::string(frozen_artifacts_schema), 1,
      FrozenArtifactsData{input.plan_fingerprint,
                          {FrozenArtifact{input.unit_id, json::to_valid_utf8(input.wav_path.native()), input.wav_sha256,
                                          input.wav_bytes, "audio/wav"}}}};
  BRISEL_TRY_VOID(write_frozen_artifacts_file(document_path, document));

  auto build = engine.portable_build(PortableBuildRequest{input.source_path, input.destination, input.private_plan_path,
                                                          document_path, input.source_candidate_id},
                                     cancel);
  if (!build) {
    // The error_code overload does not throw, so a failed removal cannot replace the Engine's own
    // error, which is what the caller gets.
    fs::remove(document_path, ec);
    return fail(build.error());
  }
  BRISEL_TRY_VOID(
      check_portable_build(*build, input.plan_fingerprint, {remote_unit(input)}, FreezeExecutionKind::full_render));
  // A fresh build passes the same tests as a folder found later. Refusals made there carry
  // recovery_phase, even when reached from a build.
  return recover_remote_portable_build(input, cancel);
}

Result<ExecutableFullRenderPlan, LocalFreezeFailure> require_executable_full_render_plan(
    const ResolutionOrchestration& plan, std::string_view expected_capability_fingerprint) {
  BRISEL_TRY(const AcceptedFreezePlan accepted,
             check_freeze_plan(plan, expected_capability_fingerprint, "executable_full_render"));
  // Must come before front(), which is undefined on an empty vector. Only the first unit's id and
  // output path are handed on.
  if (!accepted.units || accepted.units->empty()) return refuse(C::contract_mismatch, "plan");
  const FreezeUnit& first = accepted.units->front();
  return ExecutableFullRenderPlan{accepted.plan_fingerprint, first.unit_id, first.output_relative_path};
}

}  // namespace brisel::local_freeze
