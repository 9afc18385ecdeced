/*
 * Turns typed freeze requests into argument vectors for the Engine program and reads its answers
 * back as typed records. Each `EngineResolutionEngine` method builds the vector for its request
 * and hands it, with the stored host, the cancel flag and a fixed phase name, to
 * `run_resolution_engine_json`. The two build steps share `run_portable_build_step` because both
 * answer with the same envelope. The methods are const and keep nothing between calls, so carrying
 * paths from one step to the next is the caller's work.
 */
#include "local_freeze/engine_steps.hpp"

namespace brisel::local_freeze {

// Covers a run that gave no exit code to judge; a run that ended with a non-zero code goes through
// `failure_from_engine` instead and can carry a detail code.
LocalFreezeFailure run_failure(engine::ResolutionRunFailure f, std::string_view phase) {
  using F = engine::ResolutionRunFailure;
  using C = LocalFreezeFailureCode;
  switch (f) {
    case F::cancelled: return failure(C::cancelled, phase);
    case F::timed_out: return failure(C::engine_timed_out, phase);
    // Too much output gets the same code as an answer that cannot be read as its record, so
    // callers see one kind of broken answer.
    case F::output_exceeded: return failure(C::contract_mismatch, phase);
    case F::engine_failure: break;
  }
  // Reached by `engine_failure` through its break and by a value outside the enum, so the function
  // returns on every path.
  return failure(C::engine_failure, phase);
}

// `native()` is a `std::string` on POSIX, so the bytes pass through without conversion.
std::string path_arg(const std::filesystem::path& path) { return path.native(); }

// The option and its value are appended together, so the option is not sent alone. A candidate
// that is present but empty still goes out as an empty argument.
void push_source_candidate_args(std::vector<std::string>& args, const std::optional<std::string>& candidate) {
  if (!candidate) return;
  args.emplace_back("--source-candidate");
  args.push_back(*candidate);
}

std::vector<std::string> plan_args(const PlanRequest& r) {
  std::vector<std::string> args = {"resolution",
                                   "plan",
                                   path_arg(r.source_path),
                                   "--recipient-capability",
                                   path_arg(r.recipient_capability_path),
                                   "--recipient-capability-fingerprint",
                                   r.recipient_capability_fingerprint,
                                   "--private-plan",
                                   path_arg(r.private_plan_path)};
  // The optional pairs follow the nine fixed arguments: a candidate makes eleven, and a candidate
  // with overrides makes thirteen.
  push_source_candidate_args(args, r.source_candidate_id);
  if (r.overrides_path) {
    args.emplace_back("--overrides");
    args.push_back(path_arg(*r.overrides_path));
  }
  return args;
}

namespace {
// The vector of the two capture steps, which differ only in their verb.
std::vector<std::string> capture_args(std::string_view verb, const std::filesystem::path& project,
                                      const std::filesystem::path& plan, const std::filesystem::path& bridge,
                                      const std::filesystem::path& renderer, const std::filesystem::path& fl_studio,
                                      const std::filesystem::path& workspace) {
  // Five parameters share the path type, so two swapped in a call would still compile and put a
  // path behind the wrong option. Keep the calls in the order of the signature.
  return {"resolution",        std::string(verb), path_arg(project),  "--private-plan",   path_arg(plan),
          "--bridge-module",   path_arg(bridge),  "--renderer",       path_arg(renderer), "--fl-studio",
          path_arg(fl_studio), "--workspace",     path_arg(workspace)};
}
}  // namespace

std::vector<std::string> prepare_freeze_args(const PrepareFreezeRequest& r) {
  return capture_args("prepare-freeze", r.project_path, r.private_plan_path, r.bridge_module_path, r.renderer_path,
                      r.fl_studio_path, r.workspace);
}

// `MixerStemCaptureRequest` declares its workspace third while `PrepareFreezeRequest` declares it
// last, so the paths are passed by field name and not by position in the struct.
std::vector<std::string> capture_mixer_stems_args(const MixerStemCaptureRequest& r) {
  return capture_args("capture-mixer-stems", r.project_path, r.private_plan_path, r.bridge_module_path, r.renderer_path,
                      r.fl_studio_path, r.workspace);
}

std::vector<std::string> finalize_freeze_args(const FinalizeFreezeRequest& r) {
  return {"resolution",
          "finalize-freeze",
          path_arg(r.project_path),
          path_arg(r.output_root),
          "--private-plan",
          path_arg(r.private_plan_path),
          "--execution-state",
          path_arg(r.execution_state_path),
          "--frozen-full-mix",
          path_arg(r.frozen_full_mix_path)};
}

// Source and output root are positional and must stay in this order; the result has eight
// arguments, or ten with a source candidate.
std::vector<std::string> portable_build_args(const PortableBuildRequest& r) {
  std::vector<std::string> args = {"resolution",
                                   "portable-build",
                                   path_arg(r.source_path),
                                   path_arg(r.output_root),
                                   "--private-plan",
                                   path_arg(r.private_plan_path),
                                   "--frozen-artifacts",
                                   path_arg(r.frozen_artifacts_path)};
  push_source_candidate_args(args, r.source_candidate_id);
  return args;
}

// The phase comes from the caller since the envelope alone does not tell a finalized freeze from a
// portable build; a failure does, through its phase.
Result<PortableBuildEnvelope, LocalFreezeFailure> run_portable_build_step(const engine::ResolutionHost& host,
                                                                          std::vector<std::string> args,
                                                                          const CancelFlag& cancel,
                                                                          std::string_view phase) {
  return run_resolution_engine_json<PortableBuildEnvelope>(host, std::move(args), cancel, phase);
}

// The phase is the name a failure reports and is separate from the verb sent to the Engine: here
// `mixer_stem_prepare` stands beside `capture-mixer-stems`.
Result<PreparedMixerStemsEnvelope, LocalFreezeFailure> EngineResolutionEngine::capture_mixer_stems(
    const MixerStemCaptureRequest& request, const CancelFlag& cancel) const {
  return run_resolution_engine_json<PreparedMixerStemsEnvelope>(host_, capture_mixer_stems_args(request), cancel,
                                                                "mixer_stem_prepare");
}

Result<ResolutionOrchestration, LocalFreezeFailure> EngineResolutionEngine::plan(const PlanRequest& request,
                                                                                 const CancelFlag& cancel) const {
  return run_resolution_engine_json<ResolutionOrchestration>(host_, plan_args(request), cancel, "plan");
}

Result<PortableBuildEnvelope, LocalFreezeFailure> EngineResolutionEngine::portable_build(
    const PortableBuildRequest& request, const CancelFlag& cancel) const {
  return run_portable_build_step(host_, portable_build_args(request), cancel, "portable_build");
}

Result<PreparedProductionFreezeEnvelope, LocalFreezeFailure> EngineResolutionEngine::prepare_freeze(
    const PrepareFreezeRequest& request, const CancelFlag& cancel) const {
  return run_resolution_engine_json<PreparedProductionFreezeEnvelope>(host_, prepare_freeze_args(request), cancel,
                                                                      "freeze_prepare");
}

Result<PortableBuildEnvelope, LocalFreezeFailure> EngineResolutionEngine::finalize_freeze(
    const FinalizeFreezeRequest& request, const CancelFlag& cancel) const {
  return run_portable_build_step(host_, finalize_freeze_args(request), cancel, "freeze_finalize");
}

std::string write_review_reply(const ResolutionReview& review) { return json::write_compact(review); }

}  // namespace brisel::local_freeze
