/*
 * Finds finished output folders that match a review binding, rebuilds a freeze result from one of
 * them, and moves a finished staging folder to its final name. The search walks the projects
 * folder and filters entries by name, type and manifest contents, then hands back paths sorted by
 * time. It judges by the manifest alone; recover_portable_result hashes the source again and runs
 * verify_portable_manifest on its folder before it fills in a result. Both take the expected mode
 * from expected_semantics_of, so an unknown disposition gives no candidates in one and
 * plan_unavailable in the other.
 */
#include "local_freeze/portable_recovery.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "local_freeze/review.hpp"
#include "local_freeze/plan_checks.hpp"
#include "local_freeze/portable_output.hpp"

namespace brisel::local_freeze {

namespace fs = std::filesystem;
using C = LocalFreezeFailureCode;

namespace {

constexpr std::string_view recovery_phase = "portable_recovery";
// 16 MiB, the largest buffer read_manifest will allocate; a bigger file counts as having no
// manifest.
constexpr std::uint64_t max_manifest_bytes = 16777216;

bool prefixed_uuid(std::string_view name, std::string_view prefix) {
  return name.size() > prefix.size() && name.starts_with(prefix) &&
         ids::parse_uuid(name.substr(prefix.size())).has_value();
}

// Compares whole path components, so /a/bc is not inside /a/b although the text starts the same.
// The root itself does not count as inside, because a component must be left over at the end.
// Nothing is looked up on disk, so both paths must be spelled from the same base.
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return p != path.end();
}

std::optional<PortableManifestEnvelope> read_manifest(const fs::path& folder) {
  const fs::path file = folder / portable_manifest_name;
  // O_NOFOLLOW makes the open fail if the manifest name is itself a symbolic link, and O_NONBLOCK
  // keeps a FIFO of that name from stalling the search until a writer appears.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string bytes;
  // Type and size are taken from the open descriptor, so they describe the very file that is read
  // next, even if the name is replaced meanwhile.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1 &&
            static_cast<std::uint64_t>(st.st_size) <= max_manifest_bytes;
  if (ok) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    // A read that fails or returns fewer bytes than fstat reported is refused, so a buffer with a
    // zero-filled tail never reaches the parser.
    ok = ::read(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  auto manifest = json::read<PortableManifestEnvelope>(bytes);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

}  // namespace

// The initializer is positional and many neighbouring fields are strings, so its order must follow
// the declaration of ReviewBinding; two swapped fingerprints would still compile.
ReviewBinding review_binding_of(const PersistedResolutionReviewAuthority& a) {
  return ReviewBinding{a.operation_id,
                       text::path_from_text(a.source_path),
                       a.source_sha256,
                       a.recipient_capability_fingerprint,
                       a.graph_fingerprint,
                       a.plan_fingerprint,
                       a.execution_disposition,
                       a.source_candidate_id,
                       a.overrides,
                       a.recipient_capability};
}

bool is_workspace_leftover_name(std::string_view name) { return prefixed_uuid(name, workspace_prefix); }
bool is_staging_leftover_name(std::string_view name) { return prefixed_uuid(name, staging_prefix); }

// The returned mode views a string literal and so outlives the argument. The three names are also
// listed in is_executable_disposition, and the two lists have to agree.
std::optional<ExpectedSemantics> expected_semantics_of(std::string_view disposition) {
  if (disposition == "executable_proven_freeze") return ExpectedSemantics{"reconstructed_freeze_stems", true};
  if (disposition == "executable_full_render") return ExpectedSemantics{"full_render_companion", false};
  if (disposition == "executable_mixer_stems") return ExpectedSemantics{"mixer_stem_companion", false};
  return std::nullopt;
}

std::optional<RecoverableOutput> recoverable_portable_output(const fs::directory_entry& entry,
                                                             const fs::path& output_folder,
                                                             const ReviewBinding& binding,
                                                             const ExpectedSemantics& expected) {
  const fs::path& path = entry.path();
  // The file name is compared as well as the path, so the running output is skipped even when the
  // directory entry spells its parent folder differently.
  if (path == output_folder || path.filename() == output_folder.filename()) return std::nullopt;
  if (!prefixed_uuid(path.filename().string(), output_prefix)) return std::nullopt;
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a matching folder is not taken as an
  // output.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const auto manifest = read_manifest(path);
  if (!manifest) return std::nullopt;
  const PortableManifestData& d = manifest->data;
  // The source hash must match both before and after the build, which ties the output to a source
  // that did not change meanwhile. The mixer session flag must agree in both directions:
  // executable_full_render expects full_render_companion, so a manifest with that flag set is
  // dropped.
  if (d.plan.data.plan_fingerprint != binding.plan_fingerprint ||
      d.verification.source_container_sha256_before != binding.source_sha256 ||
      d.verification.source_container_sha256_after != binding.source_sha256 || d.semantics.mode != expected.mode ||
      d.semantics.live_project_rewritten != expected.project_rewritten || !d.semantics.portable_samples_localized ||
      d.semantics.mixer_stem_session_present != (expected.mode == "mixer_stem_companion"))
    return std::nullopt;
  std::error_code ec;
  const auto time = fs::last_write_time(path, ec);
  // A folder whose time can't be read stays a candidate and is only sorted behind the dated ones.
  return RecoverableOutput{path, ec ? std::nullopt : std::optional(time)};
}

std::vector<fs::path> portable_recovery_candidates(const fs::path& portable_projects, const fs::path& output_folder,
                                                   const ReviewBinding& binding) {
  const auto expected = expected_semantics_of(binding.execution_disposition);
  if (!expected) return {};
  std::vector<RecoverableOutput> kept;
  std::error_code ec;
  fs::directory_iterator it(portable_projects, ec);
  if (ec) return {};
  // increment(ec) reports an error where the plain ++ of a range loop would throw; the walk then
  // ends and the outputs kept so far are still returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto output = recoverable_portable_output(*it, output_folder, binding, *expected))
      kept.push_back(std::move(*output));
  }
  // Two undated entries compare as equal, which keeps the ordering valid for the sort. Times 10,
  // none, 20 come out as 20, 10, none.
  std::stable_sort(kept.begin(), kept.end(), [](const RecoverableOutput& a, const RecoverableOutput& b) {
    if (a.last_write && b.last_write) return *a.last_write > *b.last_write;
    return a.last_write.has_value() && !b.last_write.has_value();
  });
  std::vector<fs::path> out;
  for (auto& k : kept) out.push_back(std::move(k.path));
  return out;
}

Result<LocalFreezeResult, LocalFreezeFailure> recover_portable_result(const LocalFreezeRequest& request,
                                                                      const runtime::CancellationToken& cancel,
                                                                      const fs::path& folder) {
  auto refused = [](C code) { return fail(failure(code, recovery_phase)); };
  if (!request.review_binding) return refused(C::invalid_input);
  const ReviewBinding& binding = *request.review_binding;
  if (cancel.is_cancelled()) return refused(C::cancelled);
  // The source is hashed afresh because it may have been edited since the review; a different hash
  // ends the recovery as source_changed before the output folder is examined.
  auto source = sha256_file_cancellable(request.source_path, cancel, recovery_phase);
  if (!source) return fail(source.error());
  if (*source != binding.source_sha256) return refused(C::source_changed);
  const auto expected = expected_semantics_of(binding.execution_disposition);
  if (!expected) return refused(C::plan_unavailable);

  auto verified = verify_portable_manifest(folder, binding.source_sha256, binding.plan_fingerprint, expected->mode,
                                           expected->project_rewritten);
  // Only the code is carried over, since verify_portable_manifest reports under its own phase.
  if (!verified) return refused(verified.error().code);
  const PortableManifestData& d = verified->manifest.data;
  const auto& units = d.plan.data.units;
  // Must come before units.front() below, which is undefined on an empty list.
  if (units.empty()) return refused(C::contract_mismatch);
  auto open_project = resolve_output_path(folder, open_project_path);
  if (!open_project) return fail(open_project.error());
  auto companion = resolve_output_path(folder, units.front().output_relative_path);
  if (!companion) return fail(companion.error());
  std::error_code ec;
  if (!fs::is_regular_file(*open_project, ec) || !fs::is_regular_file(*companion, ec))
    return refused(C::output_mismatch);

  // With a validated frozen stem set each plan unit counts as one stem; otherwise the artifacts
  // with the role mixer_stem are counted. Three units with the set give 3, while no set and two
  // such artifacts give 2.
  const std::uint64_t stems = d.semantics.validated_frozen_stem_set_present
                                  ? units.size()
                                  : static_cast<std::uint64_t>(std::count_if(
                                        d.artifacts.begin(), d.artifacts.end(),
                                        [](const PortableManifestArtifact& a) { return a.role == "mixer_stem"; }));
  // Checked before the narrowing cast below: 4294967296 would wrap to a count of 0 beside a status
  // of generated.
  if (stems > UINT32_MAX) return refused(C::contract_mismatch);

  LocalFreezeResult result;
  result.destination = folder.string();
  result.open_project = open_project->string();
  result.companion_audio = companion->string();
  result.plan_fingerprint = binding.plan_fingerprint;
  result.semantics = d.semantics;
  const auto& v = d.verification;
  result.verification =
      PortableVerification{v.source_unchanged,         v.derived_parse_serialize_exact, v.derived_matches_source_bytes,
                           v.unknown_events_preserved, v.frozen_artifacts_verified,     v.manifest_complete};
  result.mixer_stem_count = static_cast<std::uint32_t>(stems);
  result.mixer_stem_status = stems > 0 ? MixerStemStatus::generated : MixerStemStatus::unavailable;
  if (stems == 0) result.mixer_stem_reason_code = MixerStemReasonCode::mixer_stem_render_unavailable;
  result.cleanup_pending = false;
  return result;
}

Result<LocalFreezeResult, LocalFreezeFailure> publish_portable_output(const fs::path& staging, const fs::path& output,
                                                                      LocalFreezeResult result) {
  const fs::path open_project(result.open_project), companion(result.companion_audio);
  // Both paths are re-based from staging to output after the rename, which only works if they lie
  // below staging, so this is settled before anything moves.
  if (!inside(open_project, staging) || !inside(companion, staging))
    return fail(failure(C::output_mismatch, "publish"));
  // POSIX rename would replace an empty folder at the output's name: never replace.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, output.c_str(), RENAME_NOREPLACE) != 0)
    return fail(failure(C::private_workspace_unavailable, "publish"));
  // The files now live under the output name, so staging/x/a.wav becomes output/x/a.wav.
  // lexically_relative works on the text alone and doesn't need the staging folder, which no
  // longer exists under its old name.
  result.destination = output.string();
  result.open_project = (output / open_project.lexically_relative(staging)).string();
  result.companion_audio = (output / companion.lexically_relative(staging)).string();
  return result;
}

}  // namespace brisel::local_freeze
