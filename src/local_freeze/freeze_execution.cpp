/*
 * Runs a local freeze from a stored review authority to a published portable project, whose paths
 * and digests are then recorded in that authority. The outer function sets up folders, renderer,
 * Engine and progress monitor; the next one recovers an earlier output or owns the workspace and
 * staging folders around a new build. The inner pass copies the source, lets the Engine plan,
 * renders as the accepted plan requires and checks the build. The source's digest, taken first,
 * ties the steps together: the copy must match it, and both files are compared with it again after
 * the build. Publishing comes only after these checks.
 */
#include "local_freeze/freeze_execution.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "local_freeze/authority_store.hpp"
#include "local_freeze/mixer_stems.hpp"
#include "local_freeze/plan_checks.hpp"
#include "local_freeze/portable_output.hpp"
#include "local_freeze/production_checks.hpp"
#include "local_freeze/render_progress.hpp"
#include "local_freeze/review.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::local_freeze {

namespace fs = std::filesystem;
using C = LocalFreezeFailureCode;

namespace {

auto refuse(C code, std::string_view phase) { return fail(failure(code, phase)); }

// Bytes that are not valid UTF-8 do not survive this, so the text could name no real file;
// run_local_freeze refuses a data folder for which that would happen.
std::string text_of(const fs::path& p) { return json::to_valid_utf8(p.string()); }

// Compares whole components without asking the file system: "a//b" equals "a/b", while "a/./b" or
// a link to the same file counts as different.
bool same_path(const fs::path& a, const fs::path& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// A folder created new and private, whatever the umask.
bool make_private_folder(const fs::path& path) {
  // mkdir fails on a path that already exists, so success proves the folder was made here and not
  // taken over; chmod then sets the exact mode, since mkdir's is filtered by the umask.
  return ::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), 0700) == 0;
}

// Works upwards to the nearest existing folder and creates the missing ones on the way back.
// Folders that already exist keep their permissions.
bool make_private_folders(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return true;
  if (!path.has_parent_path() || !make_private_folders(path.parent_path())) return false;
  // The second look accepts a folder that something else created between the first check and the
  // mkdir.
  return make_private_folder(path) || fs::is_directory(path, ec);
}

// A byte-exact copy created new, the cancel flag checked before every block.
Status<LocalFreezeFailure> copy_source(const fs::path& from, const fs::path& to,
                                       const runtime::CancellationToken& cancel) {
  constexpr std::string_view phase = "source_copy";
  platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return refuse(C::invalid_input, phase);
  // The target must not exist yet. Failures on this side are workspace failures, those on the
  // reading side are input failures.
  auto out = platform::create_new_file(to, 0600);
  if (!out) return refuse(C::private_workspace_unavailable, phase);
  std::string buffer(65536, '\0');
  for (;;) {
    if (cancel.is_cancelled()) return refuse(C::cancelled, phase);
    ssize_t n;
    // A read interrupted by a signal has transferred nothing and is simply repeated.
    do n = ::read(in.get(), buffer.data(), buffer.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return refuse(C::invalid_input, phase);
    if (n == 0) break;
    // Only the n bytes just read are written, as a read may fill less than the buffer.
    if (!platform::write_all(out->get(), buffer.data(), static_cast<std::size_t>(n)))
      return refuse(C::private_workspace_unavailable, phase);
  }
  // A write error that the system reports late shows up here, before the copy is relied on.
  if (::fsync(out->get()) != 0) return refuse(C::private_workspace_unavailable, phase);
  return {};
}

// Describes the captured full mix in the same list as the stems. It is marked by its role, and the
// keys that do not apply to it stay present with the value null.
FrozenArtifactEntry full_mix_entry(const std::string& unit_id, const CapturedMixerWave& mix) {
  nlohmann::json e = nlohmann::json::object();
  e["unit_id"] = unit_id;
  e["path"] = mix.path;
  e["expected_sha256"] = mix.sha256;
  e["expected_bytes"] = mix.byte_length;
  e["media_type"] = "audio/wav";
  e["role"] = "full_mix_reference";
  for (const char* k :
       {"artifact_id", "output_relative_path", "mapping_state", "mixer_insert_ordinal", "master_fx_included"})
    e[k] = nullptr;
  return json::Value(std::move(e));
}

// Follows links, so a link to a regular file passes; a missing path or a folder gives false.
bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Enters a step of the run, when the run reports its steps.
struct StepEntry {
  // Not owned. Null means that nobody follows the steps, and entering one then does nothing.
  FreezeSteps* steps;
  void operator()(std::string_view step) const {
    if (steps != nullptr) steps->enter(step);
  }
};

}  // namespace

Result<fl_studio_runner::FullMixRender, LocalFreezeFailure> FlStudioFreezeRenderer::render_project(
    const fs::path& project, const std::string& expected_sha256, const fs::path& project_folder,
    const fs::path& output_folder, const runtime::CancellationToken& cancel) const {
  // The renderer takes an atomic flag and not the token, so the flag mirrors the token for the
  // length of this call. It starts from the token's present state and is declared before the
  // registration whose callback writes to it.
  std::atomic<bool> flag{cancel.is_cancelled()};
  auto registration = cancel.on_cancel([&flag] { flag.store(true); });
  return renderer_.render_full_mix(project, expected_sha256, project_folder, output_folder, flag);
}

namespace {

// One run's collaborators and the folders of its workspace, shared by its passes.
struct FreezeRun {
  // The run holds references only, so it must not outlive the arguments and the StepEntry it was
  // built from.
  const ResolutionEngine& engine;
  const FreezeRenderer& renderer;
  const LocalFreezeRequest& request;
  const runtime::CancellationToken& cancel;
  const StepEntry& enter;
  const fs::path& workspace;
  const fs::path& staging;
  // Members are initialised in the order they are declared: workspace has to stay above these
  // folders, and contracts above the plan path that is built from it.
  const fs::path input = workspace / "input", render = workspace / "render", contracts = workspace / "contracts";
  const fs::path private_plan = contracts / "freeze-plan.private.json";

  // The locator returns the executable of the run's own renderer, so the capture programs are
  // paired with the same FL Studio that does the full renders.
  auto bridge_runtime() const {
    return fl_studio_runner::resolve_bridge_runtime([&] { return std::optional<fs::path>(renderer.executable_path()); },
                                                    platform::Environment::current(),
                                                    fl_studio_runner::client_executable_folder());
  }
};

// The source checked against the review it was bound to and copied into the workspace: the
// source's digest, which the copy must have too.
Result<std::string, LocalFreezeFailure> copy_checked_source(const FreezeRun& run, const fs::path& copy) {
  const LocalFreezeRequest& request = run.request;
  run.enter("source_copy");
  // This digest is taken before the copy and is the reference for the rest of the run.
  BRISEL_TRY(const std::string h, sha256_file_cancellable(request.source_path, run.cancel, "source_copy"));
  if (const auto& b = request.review_binding) {
    // Path, content, capability, its fingerprint and the disposition must together be what the
    // review was bound to. A single difference stops the run before the source is copied. Without
    // a binding there is nothing to compare.
    if (!same_path(request.source_path, b->source_path) || h != b->source_sha256 ||
        !(request.recipient_capability == b->recipient_capability) ||
        request.recipient_capability_fingerprint != b->recipient_capability_fingerprint ||
        !is_executable_disposition(b->execution_disposition))
      return refuse(C::contract_mismatch, "review_binding");
  }
  BRISEL_TRY_VOID(copy_source(request.source_path, copy, run.cancel));
  BRISEL_TRY(const std::string copied, sha256_file_cancellable(copy, run.cancel, "source_copy"));
  // A source saved between the first hash and the end of the copy gives a copy with another
  // digest. Going on would plan and build from bytes that h does not describe.
  if (copied != h) return refuse(C::source_changed, "source_copy");
  return h;
}

// A proven freeze: the Engine prepares the reconstructed project, which is rendered and then
// finalised into the portable build.
Result<PortableBuildEnvelope, LocalFreezeFailure> build_proven_freeze(const FreezeRun& run,
                                                                      const AcceptedFreezePlan& accepted,
                                                                      const fs::path& render_source) {
  // A project picked out of an archive cannot take this path and is refused before the capture
  // programs are looked up.
  if (run.request.source_candidate_id) return refuse(C::unsupported_plan, "freeze_archive_source_unsupported");
  run.enter("freeze_prepare");
  BRISEL_TRY(const auto bridge, run.bridge_runtime());
  const fs::path work = run.workspace / "production-execution";
  BRISEL_TRY(const PreparedProductionFreezeEnvelope prepared,
             run.engine.prepare_freeze(PrepareFreezeRequest{render_source, run.private_plan, bridge.bridge_module,
                                                            bridge.renderer, bridge.fl_studio, work},
                                       run.cancel));
  // The state file and the reconstructed project are expected under fixed names in the work
  // folder, and the paths in the answer are used only after this check.
  BRISEL_TRY_VOID(check_prepared_freeze(prepared, accepted.plan_fingerprint, accepted.units->size(),
                                        work / "execution.json", work / "reconstructed.flp"));
  const fs::path reconstructed = prepared.data.reconstructed_project_path;
  run.enter("freeze_final_render");
  // The renderer must be told which bytes to expect, and the digest of the source does not fit the
  // reconstructed project.
  BRISEL_TRY(const std::string reconstructed_sha,
             sha256_file_cancellable(reconstructed, run.cancel, "freeze_final_render"));
  // The work folder is passed as the project's folder here, not the input folder, because the
  // reconstructed project lies there.
  BRISEL_TRY(const auto mix,
             run.renderer.render_project(reconstructed, reconstructed_sha, work, run.render, run.cancel));
  run.enter("freeze_finalize");
  return run.engine.finalize_freeze(
      FinalizeFreezeRequest{render_source, run.private_plan, prepared.data.state_path, mix.output, run.staging},
      run.cancel);
}

// The mixer stems' artifacts file: stems reused from an earlier portable project of the same
// source, else captured now with the full mix.
Status<LocalFreezeFailure> write_mixer_stem_artifacts(const FreezeRun& run, const AcceptedFreezePlan& accepted,
                                                      const fs::path& render_source, const std::string& h,
                                                      const fs::path& portable_projects,
                                                      const fs::path& artifacts_file) {
  // build_from_artifacts has already refused an empty list, which the calls to front() below rely
  // on.
  const std::vector<FreezeUnit>& units = *accepted.units;
  run.enter("mixer_stem_reuse");
  // Reuse is looked up by the source's digest and the first unit's id. Finding nothing is a normal
  // result and leads to a capture; a failed search ends the build.
  BRISEL_TRY(auto reused, find_reusable_mixer_stems(portable_projects, h, units.front().unit_id, run.cancel));
  std::vector<FrozenArtifactEntry> artifacts;
  if (reused) {
    artifacts = std::move(*reused);
  } else {
    run.enter("mixer_stem_prepare");
    BRISEL_TRY(const auto bridge, run.bridge_runtime());
    const fs::path exports = run.workspace / "mixer-exports";
    BRISEL_TRY(
        const PreparedMixerStemsEnvelope capture,
        run.engine.capture_mixer_stems(MixerStemCaptureRequest{render_source, run.private_plan, exports,
                                                               bridge.bridge_module, bridge.renderer, bridge.fl_studio},
                                       run.cancel));
    run.enter("mixer_stem_capture");
    // The capture is checked against the plan and the export folder before its entries are used;
    // what comes back are the stems alone.
    BRISEL_TRY(auto stems, verify_mixer_stem_capture(capture, accepted.plan_fingerprint, exports, run.cancel));
    // The full mix goes in first and the stems follow, so three verified stems give a list of four
    // artifacts.
    artifacts.push_back(full_mix_entry(units.front().unit_id, capture.data.full_mix));
    for (auto& s : stems) artifacts.push_back(std::move(s));
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& a : artifacts) list.push_back(a.tree());
  // The schema name is the one build_from_artifacts uses for a single render, but this document is
  // version 2, with entries that carry a role; the single render writes version 1.
  const nlohmann::json document = {{"schema", std::string(frozen_artifacts_schema)},
                                   {"schema_version", 2},
                                   {"data", {{"plan_fingerprint", accepted.plan_fingerprint}, {"artifacts", list}}}};
  // Despite the function's name, what is written here is the artifacts document.
  return write_recipient_capability_file(artifacts_file, json::Value(document));
}

// Mixer stems or a full render: the frozen artifacts are written, then the Engine builds the
// portable project from the copy.
Result<PortableBuildEnvelope, LocalFreezeFailure> build_from_artifacts(
    const FreezeRun& run, const AcceptedFreezePlan& accepted, const fs::path& copy, const fs::path& render_source,
    const std::string& h, const std::string& hr, const fs::path& portable_projects) {
  const std::vector<FreezeUnit>& units = *accepted.units;
  // Both branches below take the first unit, which an empty list does not have.
  if (units.empty()) return refuse(C::contract_mismatch, "plan");
  const fs::path artifacts_file = run.contracts / "frozen-artifacts.json";
  if (accepted.kind == FreezeExecutionKind::mixer_stems) {
    BRISEL_TRY_VOID(write_mixer_stem_artifacts(run, accepted, render_source, h, portable_projects, artifacts_file));
  } else {
    // The render is checked against hr and not h: for an archive, the project being rendered is
    // the extracted one.
    BRISEL_TRY(const auto mix, run.renderer.render_project(render_source, hr, run.input, run.render, run.cancel));
    // The single render is recorded as the artifact of the first unit only.
    FrozenArtifactsEnvelope document{
        std::string(frozen_artifacts_schema), 1,
        FrozenArtifactsData{accepted.plan_fingerprint,
                            {FrozenArtifact{units.front().unit_id, text_of(mix.output), mix.output_sha256,
                                            mix.output_bytes, "audio/wav"}}}};
    BRISEL_TRY_VOID(write_frozen_artifacts_file(artifacts_file, document));
  }
  run.enter("portable_build");
  // The file writers above do not take the token, so a cancellation that came meanwhile is noticed
  // here, before the Engine starts to build.
  if (run.cancel.is_cancelled()) return refuse(C::cancelled, "portable_build");
  // The Engine gets the copy of the source as it was planned, an archive included, together with
  // the candidate id; the extracted project serves for rendering only.
  return run.engine.portable_build(
      PortableBuildRequest{copy, run.staging, run.private_plan, artifacts_file, run.request.source_candidate_id},
      run.cancel);
}

// The build checked: the source and its copy unchanged, the project to open and the companion
// in place, the manifest as the plan says; then the result it describes.
Result<LocalFreezeResult, LocalFreezeFailure> verify_portable_build(const FreezeRun& run,
                                                                    const AcceptedFreezePlan& accepted,
                                                                    const PortableBuildEnvelope& build,
                                                                    const fs::path& copy, const std::string& h) {
  const std::vector<FreezeUnit>& units = *accepted.units;
  const fs::path& staging = run.staging;
  BRISEL_TRY_VOID(check_portable_build(build, accepted.plan_fingerprint, units, accepted.kind));
  run.enter("verify");
  // Rendering can take long, and the source may have been saved again meanwhile. The copy is
  // hashed too, because the Engine has worked from it; either one differing from h discards the
  // build.
  BRISEL_TRY(const std::string after, sha256_file_cancellable(run.request.source_path, run.cancel, "verify"));
  BRISEL_TRY(const std::string copy_after, sha256_file_cancellable(copy, run.cancel, "verify"));
  if (after != h || copy_after != h) return refuse(C::source_changed, "verify");
  // The project's path comes from the Engine's answer, the companion's from the accepted plan.
  // Both are relative and are resolved against the staging folder.
  BRISEL_TRY(const fs::path open_project, resolve_output_path(staging, build.data.open_ready.project_relative_path));
  BRISEL_TRY(const fs::path companion, resolve_output_path(staging, units.front().output_relative_path));
  if (!is_regular(open_project) || !is_regular(companion)) return refuse(C::output_mismatch, "verify");
  const auto& semantics = build.data.semantics;
  // The failure keeps its own code but is reported under this function's phase.
  if (auto verified = verify_portable_manifest(staging, h, accepted.plan_fingerprint, semantics.mode,
                                               semantics.live_project_rewritten);
      !verified)
    return refuse(verified.error().code, "verify");

  LocalFreezeResult result;
  // These paths still lie in the staging folder. The caller passes the result through
  // publish_portable_output and goes on with what that returns.
  result.destination = text_of(staging);
  result.open_project = text_of(open_project);
  result.companion_audio = text_of(companion);
  result.plan_fingerprint = accepted.plan_fingerprint;
  result.semantics = semantics;
  result.verification = build.data.verification;
  std::uint64_t stems = 0;
  // With a validated stem set each unit counts as one stem, so 12 units give 12 whatever the
  // companion list holds. Otherwise the count is taken from the companions' paths.
  if (semantics.validated_frozen_stem_set_present)
    stems = units.size();
  else
    stems = stem_count_of_companions(build.data.open_ready.companion_relative_paths);
  // The result holds 32 bits. Without this check a count of 4294967296 would wrap to 0 and be
  // reported as no stems.
  if (stems > UINT32_MAX) return refuse(C::contract_mismatch, "verify");
  result.mixer_stem_count = static_cast<std::uint32_t>(stems);
  // A build without stems is still a success; it is marked unavailable and given a reason code,
  // which stays unset when there are stems.
  result.mixer_stem_status = stems > 0 ? MixerStemStatus::generated : MixerStemStatus::unavailable;
  if (stems == 0) result.mixer_stem_reason_code = MixerStemReasonCode::mixer_stem_render_unavailable;
  return result;
}

}  // namespace

// Expects a workspace that exists without the three folders made below: one already there refuses
// the run. The staging folder is not created here but named to the Engine as the place for its
// output. Nothing is removed on failure; that is left to the caller.
Result<LocalFreezeResult, LocalFreezeFailure> orchestrate_production_freeze(
    const ResolutionEngine& engine, const FreezeRenderer& renderer, const LocalFreezeRequest& request,
    const runtime::CancellationToken& cancel, const fs::path& workspace, const fs::path& staging,
    const fs::path& portable_projects, FreezeSteps* steps) {
  const StepEntry enter{steps};
  enter("prepare");
  const FreezeRun run{engine, renderer, request, cancel, enter, workspace, staging};
  const fs::path& input = run.input;
  const fs::path& contracts = run.contracts;
  for (const fs::path& folder : {input, run.render, contracts})
    if (!make_private_folder(folder)) return refuse(C::private_workspace_unavailable, "prepare");

  // A candidate id means that the source is an archive and the id selects the project inside it.
  const fs::path copy = input / (request.source_candidate_id ? "project.zip" : "project.flp");
  BRISEL_TRY(const std::string h, copy_checked_source(run, copy));

  const fs::path capability_file = contracts / "recipient-capability.json";
  // The Engine is given paths, not values, so the capability and the overrides must be on disk
  // before the plan is requested.
  BRISEL_TRY_VOID(write_recipient_capability_file(capability_file, request.recipient_capability));
  std::optional<fs::path> overrides_file;
  if (request.review_binding && request.review_binding->overrides) {
    overrides_file = contracts / "resolution-overrides.json";
    BRISEL_TRY_VOID(write_resolution_overrides_file(*overrides_file, *request.review_binding->overrides));
  }

  const fs::path& private_plan = run.private_plan;
  enter("plan");
  BRISEL_TRY(const ResolutionOrchestration orchestration,
             engine.plan(PlanRequest{copy, capability_file, request.recipient_capability_fingerprint, private_plan,
                                     request.source_candidate_id, overrides_file},
                         cancel));
  {
    std::error_code ec;
    // Resolving links shows where the plan file really lies; a missing plan, or one that leads out
    // of the contracts folder, is refused. The contracts path must itself be free of links for
    // this, which the canonical root in execute_production_freeze provides.
    const fs::path canonical_plan = fs::canonical(private_plan, ec);
    if (ec || !is_regular(canonical_plan) || path_escapes_root(canonical_plan, contracts))
      return refuse(C::contract_mismatch, "plan");
  }
  // A reviewed run keeps the disposition of its review. Only without a review is it derived from
  // the plan just made.
  const std::string disposition = request.review_binding
                                      ? request.review_binding->execution_disposition
                                      : std::string(disposition_for_subset(orchestration.data.executable_subset));
  BRISEL_TRY(const AcceptedFreezePlan accepted,
             check_freeze_plan(orchestration, request.recipient_capability_fingerprint, disposition));
  // The plan was made afresh, so its graph and plan fingerprints are held against the review;
  // otherwise the run could build something other than what was reviewed.
  if (request.review_binding && plan_differs_from_review(orchestration.data.project_graph.data.graph_fingerprint,
                                                         accepted.plan_fingerprint, *request.review_binding))
    return refuse(C::contract_mismatch, "review_binding");
  enter("render");
  if (cancel.is_cancelled()) return refuse(C::cancelled, "render");

  // From here on two files matter: the copy, which is built from and verified, and the project
  // that FL Studio opens. They differ only for an archive.
  fs::path render_source = copy;
  if (request.source_candidate_id) {
    enter("render_source");
    BRISEL_TRY(render_source, extract_render_source(copy, *request.source_candidate_id, input, cancel));
    // Extraction was a step of its own, so the render step is entered again for those who follow
    // the progress.
    enter("render");
  }
  // Without an archive this equals h, as both name the same copy.
  BRISEL_TRY(const std::string hr, sha256_file_cancellable(render_source, cancel, "render"));

  PortableBuildEnvelope build;
  // The other branch serves both remaining cases, mixer stems and the single full render.
  if (accepted.kind == FreezeExecutionKind::proven_freeze) {
    BRISEL_TRY(build, build_proven_freeze(run, accepted, render_source));
  } else {
    BRISEL_TRY(build, build_from_artifacts(run, accepted, copy, render_source, h, hr, portable_projects));
  }
  return verify_portable_build(run, accepted, build, copy, h);
}

Result<LocalFreezeResult, LocalFreezeFailure> execute_production_freeze(const ResolutionEngine& engine,
                                                                        const FreezeRenderer& renderer,
                                                                        const LocalFreezeRequest& request,
                                                                        const runtime::CancellationToken& cancel,
                                                                        FreezeSteps* steps) {
  const StepEntry enter{steps};
  // The request is checked before a folder is swept or created, so a bad one leaves the disk as it
  // was.
  if (!is_regular(request.source_path) ||
      !is_valid_review_source(request.source_path.string(), request.source_candidate_id) ||
      !is_fingerprint(request.recipient_capability_fingerprint))
    return refuse(C::invalid_input, "prepare");
  if (cancel.is_cancelled()) return refuse(C::cancelled, "prepare");
  std::error_code ec;
  // The workspace path is built on this resolved root, which the containment check of the plan
  // file depends on.
  const fs::path workspaces = fs::canonical(request.workspaces_root, ec);
  if (ec || !fs::is_directory(workspaces, ec)) return refuse(C::private_workspace_unavailable, "prepare");
  BRISEL_TRY(const fs::path projects, canonical_directory(request.portable_root));
  enter("output_cleanup");
  BRISEL_TRY_VOID(remove_leftover_workspaces(projects, is_staging_leftover_name, "output_cleanup"));

  // One random id names both the workspace and the staging folder of this run.
  const std::string u = ids::uuid_v4();
  const fs::path w = workspaces / (std::string(workspace_prefix) + u);
  const fs::path s = projects / (std::string(staging_prefix) + u);
  // With a review the output is named after its operation, so a repeated run meets the folder of
  // the earlier one. Without a review the name is random and new for each run.
  const fs::path o =
      projects / (std::string(output_prefix) + (request.review_binding ? request.review_binding->operation_id : u));

  // An existing output is never built over: the recovery's answer, success or failure, is the
  // answer of the run.
  if (fs::exists(o, ec)) {
    enter("portable_recovery");
    return recover_portable_result(request, cancel, o);
  }
  if (request.review_binding) {
    // Other outputs that may belong to this review are tried before a new build. One that fails
    // its checks is passed over and the next is tried.
    for (const fs::path& candidate : portable_recovery_candidates(projects, o, *request.review_binding)) {
      enter("portable_recovery");
      if (cancel.is_cancelled()) return refuse(C::cancelled, "portable_recovery");
      auto recovered = recover_portable_result(request, cancel, candidate);
      if (recovered) return recovered;
      // These two do not depend on the candidate: a changed source or a cancelled run ends the
      // search and the run with it.
      if (recovered.error().code == C::source_changed || recovered.error().code == C::cancelled) return recovered;
    }
  }
  enter("prepare");
  // Created only now, so the returns above leave no workspace to clean up.
  if (!make_private_folder(w)) return refuse(C::private_workspace_unavailable, "prepare");

  auto outcome = orchestrate_production_freeze(engine, renderer, request, cancel, w, s, projects, steps);
  if (outcome) {
    enter("publish");
    // The outcome is replaced by that of publishing, so a failed publish is also treated as a
    // failed run by the cleanup below.
    outcome = publish_portable_output(s, o, std::move(*outcome));
  }
  enter("cleanup");
  bool removal_failed = false;
  // The path is examined without following links, so a dangling link counts as present too. The
  // staging folder may not exist at all if the run failed early.
  if (!outcome && fs::exists(fs::symlink_status(s, ec)))
    removal_failed = !platform::remove_private_directory(projects, s);
  const bool workspace_kept = !platform::remove_private_directory(workspaces, w);
  if (!outcome) {
    // Files left behind take precedence: the caller then gets cleanup_failed and not the code of
    // the failure that ended the run.
    if (removal_failed || workspace_kept) return refuse(C::cleanup_failed, "cleanup");
    return outcome;
  }
  // After a success a workspace that could not be removed does not spoil the result and is only
  // flagged.
  outcome->cleanup_pending = workspace_kept;
  return outcome;
}

Result<LocalFreezeResult, LocalFreezeFailure> run_local_freeze(const LocalFreezeHost& host,
                                                               const LocalFreezeServices& services,
                                                               std::string_view operation_id,
                                                               const runtime::CancellationToken& cancel) {
  const MonitorClock& clock = steady_monitor_clock();
  // Taken before the preparations, so the elapsed seconds in the progress events include them.
  const auto started = clock.now();
  const auto local_data = host.local_data_dir ? host.local_data_dir() : std::nullopt;
  if (!local_data) return refuse(C::private_workspace_unavailable, "prepare");
  const AuthorityStore store(*local_data);
  BRISEL_TRY(const PersistedResolutionReviewAuthority authority, store.load_review_authority(operation_id));
  if (!is_executable_disposition(authority.execution_disposition)) return refuse(C::plan_unavailable, "prepare");
  // Every path of the result lies in the local data folder, and the result must name paths
  // that exist: a folder whose name is not valid UTF-8 could only be reported lossily, so the
  // freeze does not start there.
  if (json::to_valid_utf8(local_data->string()) != local_data->string())
    return refuse(C::private_workspace_unavailable, "prepare");
  const fs::path workspaces_root = *local_data / "local-freeze-workspaces";
  const fs::path portable_root = *local_data / "PortableProjects";
  if (!make_private_folders(workspaces_root)) return refuse(C::private_workspace_unavailable, "prepare");
  std::error_code ec;
  // Resolving links needs an existing folder, so this can only follow the creation above.
  const fs::path workspaces = fs::canonical(workspaces_root, ec);
  if (ec) return refuse(C::private_workspace_unavailable, "prepare");
  // Leftovers are swept before this run creates a workspace of its own under the same prefix.
  BRISEL_TRY_VOID(remove_leftover_workspaces(workspaces, is_workspace_leftover_name, "cleanup"));
  if (!make_private_folders(portable_root)) return refuse(C::private_workspace_unavailable, "prepare");

  std::unique_ptr<FreezeRenderer> renderer;
  // A caller may supply the renderer. Otherwise FL Studio is looked up here, before progress
  // starts, and a failed lookup is reported as render_failed whatever its cause.
  if (services.renderer) {
    BRISEL_TRY(renderer, services.renderer());
  } else {
    auto installation = fl_studio_runner::discover_fl_studio(platform::Environment::current());
    if (!installation) return refuse(C::render_failed, "fl_discovery");
    // The limit is one hour for a render.
    renderer = std::make_unique<FlStudioFreezeRenderer>(
        fl_studio_runner::FlStudioRenderer(std::move(*installation), std::chrono::seconds(3600)));
  }
  // The callback is optional. The monitor is handed this function too, so the callback may run on
  // the monitor's thread.
  auto emit = [&](const LocalFreezeProgress& p) {
    if (services.emit_progress) services.emit_progress(p);
  };
  // The steps of the run from here on, which every event names with the seconds since its start.
  FreezeSteps steps("prepare", started);
  const LocalFreezeProgress first{std::string(operation_id),         "preparing", 0, 0, 0, 0, 0, steps.current(),
                                  steps.elapsed_seconds(clock.now())};
  // Sent before the monitor starts, so it comes ahead of the monitor's events.
  emit(first);

  std::atomic<bool> stop{false};
  std::thread monitor =
      start_local_freeze_progress_monitor(emit, std::string(operation_id), workspaces, steps, stop, clock, first);
  // The monitor is stopped and joined on every way out, an exception included: a thread that is
  // still joinable when it is destroyed ends the program.
  struct StopAndJoin {
    // The guard is declared after the steps, the flag and the thread, so it is destroyed first and
    // the thread ends while what it uses still exists.
    std::atomic<bool>& stop;
    std::thread& thread;
    ~StopAndJoin() {
      stop = true;
      // On the normal path the thread has been joined below already, and a second join would
      // throw.
      if (thread.joinable()) thread.join();
    }
  } stop_and_join{stop, monitor};
  LocalFreezeRequest request;
  request.source_path = text::path_from_text(authority.source_path);
  request.recipient_capability_fingerprint = authority.recipient_capability_fingerprint;
  request.workspaces_root = workspaces;
  request.portable_root = portable_root;
  request.source_candidate_id = authority.source_candidate_id;
  request.review_binding = review_binding_of(authority);
  request.recipient_capability = authority.recipient_capability;
  // Filled only when the caller supplies no Engine, and declared at this level so that it lives as
  // long as the pointer to it is used.
  std::optional<EngineResolutionEngine> own_engine;
  const ResolutionEngine* engine = services.engine;
  if (engine == nullptr) engine = &own_engine.emplace(host.engine);
  auto outcome = execute_production_freeze(*engine, *renderer, request, cancel, &steps);
  stop = true;
  monitor.join();  // before "complete", so that no monitor event follows it
  // A failed run sends no "complete" event and leaves the stored authority as it was.
  if (!outcome) return outcome;

  const std::uint32_t n = outcome->mixer_stem_count;
  // The three stem counts are equal at the end: five stems give 5, 5, 5.
  emit(LocalFreezeProgress{std::string(operation_id), "complete", n, n, n, 1, 1, "complete",
                           steps.elapsed_seconds(clock.now())});

  // Read again because a freeze can take long and the record may have changed since it was loaded.
  // The result is added to the newest state, not to the old one.
  BRISEL_TRY(const auto reloaded, store.find_review_authority(operation_id));
  // The record can have disappeared meanwhile, and there is then nothing to attach the result to.
  if (!reloaded) return refuse(C::contract_mismatch, "review_authority");
  PersistedResolutionReviewAuthority next = *reloaded;
  next.revision = next_revision(next.revision);
  PersistedPortableResult recorded;
  recorded.destination = json::to_valid_utf8(outcome->destination);
  recorded.open_project = json::to_valid_utf8(outcome->open_project);
  recorded.companion_audio = json::to_valid_utf8(outcome->companion_audio);
  // Hashed at the published location. A cancellation still counts here: the run fails with its
  // result unrecorded, while the output stays in place.
  BRISEL_TRY(recorded.open_project_sha256, sha256_file_cancellable(outcome->open_project, cancel, "portable_result"));
  BRISEL_TRY(recorded.companion_audio_sha256,
             sha256_file_cancellable(outcome->companion_audio, cancel, "portable_result"));
  recorded.plan_fingerprint = outcome->plan_fingerprint;
  recorded.semantics_mode = outcome->semantics.mode;
  recorded.live_project_rewritten = outcome->semantics.live_project_rewritten;
  next.portable_result = std::move(recorded);
  // Stored last, once both digests are known, so the authority does not receive a half-filled
  // result.
  BRISEL_TRY_VOID(store.store_review_authority(next));
  return outcome;
}

}  // namespace brisel::local_freeze
