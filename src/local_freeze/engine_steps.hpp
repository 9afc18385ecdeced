#pragma once
// The local freeze's Engine steps: the typed step runner on the resolution runner (engine.hpp),
// the argument vectors of the five freeze requests and `ResolutionEngine`, the interface through
// which a freeze pipeline issues them.
//
// Every failure carries the step's phase; only a failure read from the Engine's own failure
// body carries a detail code (the body's `code`).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/runtime/cancellation.hpp"
#include "engine_bridge/engine.hpp"
#include "local_freeze/acceptance.hpp"
#include "local_freeze/records.hpp"

namespace brisel::local_freeze {

// An operation's cancel flag: shared by the runtime's entry and the operation's work; set once
// by the cancel command, never cleared.
using CancelFlag = runtime::CancellationToken;

// A failed run as the step's failure, without a detail code.
LocalFreezeFailure run_failure(engine::ResolutionRunFailure failure, std::string_view phase);

// The path as an argument: its bytes, which the Engine opens as they are (a name that is not
// UTF-8 written with U+FFFD would name another file, or none).
std::string path_arg(const std::filesystem::path& path);

// Appends "--source-candidate" and the identifier when there is one.
void push_source_candidate_args(std::vector<std::string>& args, const std::optional<std::string>& candidate);

// Runs the step and reads its answer: a cancel before or after the run is `cancelled`; exit
// code 0 reads standard output as `T` (unreadable: `contract_mismatch`); any other end reads
// standard error as the Engine's failure body.
template <class T>
Result<T, LocalFreezeFailure> run_resolution_engine_json(const engine::ResolutionHost& host,
                                                         std::vector<std::string> args, const CancelFlag& cancel,
                                                         std::string_view phase) {
  if (cancel.is_cancelled()) return fail(failure(LocalFreezeFailureCode::cancelled, phase));
  auto ran = engine::run_resolution_engine(host, std::move(args), cancel, phase);
  if (!ran) return fail(run_failure(ran.error(), phase));
  if (cancel.is_cancelled()) return fail(failure(LocalFreezeFailureCode::cancelled, phase));
  if (ran->exit_code && *ran->exit_code == 0) {
    auto document = json::read<T>(ran->stdout_bytes);
    if (!document) return fail(failure(LocalFreezeFailureCode::contract_mismatch, phase));
    return std::move(*document);
  }
  return fail(failure_from_engine(ran->stderr_bytes, phase));
}

// ---- the freeze requests -----------------------------------------------------------------

struct PlanRequest {
  std::filesystem::path source_path;
  std::filesystem::path recipient_capability_path;
  std::string recipient_capability_fingerprint;
  std::filesystem::path private_plan_path;
  std::optional<std::string> source_candidate_id;
  std::optional<std::filesystem::path> overrides_path;
};

struct PrepareFreezeRequest {
  std::filesystem::path project_path;
  std::filesystem::path private_plan_path;
  std::filesystem::path bridge_module_path;
  std::filesystem::path renderer_path;
  std::filesystem::path fl_studio_path;
  std::filesystem::path workspace;
};

struct MixerStemCaptureRequest {
  std::filesystem::path project_path;
  std::filesystem::path private_plan_path;
  std::filesystem::path workspace;
  std::filesystem::path bridge_module_path;
  std::filesystem::path renderer_path;
  std::filesystem::path fl_studio_path;
};

struct FinalizeFreezeRequest {
  std::filesystem::path project_path;
  std::filesystem::path private_plan_path;
  std::filesystem::path execution_state_path;
  std::filesystem::path frozen_full_mix_path;
  std::filesystem::path output_root;
};

struct PortableBuildRequest {
  std::filesystem::path source_path;
  std::filesystem::path output_root;
  std::filesystem::path private_plan_path;
  std::filesystem::path frozen_artifacts_path;
  std::optional<std::string> source_candidate_id;
};

std::vector<std::string> plan_args(const PlanRequest& request);
std::vector<std::string> prepare_freeze_args(const PrepareFreezeRequest& request);
std::vector<std::string> capture_mixer_stems_args(const MixerStemCaptureRequest& request);
std::vector<std::string> finalize_freeze_args(const FinalizeFreezeRequest& request);
std::vector<std::string> portable_build_args(const PortableBuildRequest& request);

// The shared step of `finalize_freeze` and `portable_build`.
Result<PortableBuildEnvelope, LocalFreezeFailure> run_portable_build_step(const engine::ResolutionHost& host,
                                                                          std::vector<std::string> args,
                                                                          const CancelFlag& cancel,
                                                                          std::string_view phase);

// The five Engine requests of a freeze, in the order of its dispatch table. The operations
// return the record as read and check none of its values.
class ResolutionEngine {
 public:
  virtual ~ResolutionEngine() = default;
  virtual Result<PreparedMixerStemsEnvelope, LocalFreezeFailure> capture_mixer_stems(
      const MixerStemCaptureRequest& request, const CancelFlag& cancel) const = 0;
  virtual Result<ResolutionOrchestration, LocalFreezeFailure> plan(const PlanRequest& request,
                                                                   const CancelFlag& cancel) const = 0;
  virtual Result<PortableBuildEnvelope, LocalFreezeFailure> portable_build(const PortableBuildRequest& request,
                                                                           const CancelFlag& cancel) const = 0;
  virtual Result<PreparedProductionFreezeEnvelope, LocalFreezeFailure> prepare_freeze(
      const PrepareFreezeRequest& request, const CancelFlag& cancel) const = 0;
  virtual Result<PortableBuildEnvelope, LocalFreezeFailure> finalize_freeze(const FinalizeFreezeRequest& request,
                                                                            const CancelFlag& cancel) const = 0;
};

// The implementation on the Engine program.
class EngineResolutionEngine final : public ResolutionEngine {
 public:
  explicit EngineResolutionEngine(engine::ResolutionHost host) : host_(std::move(host)) {}
  Result<PreparedMixerStemsEnvelope, LocalFreezeFailure> capture_mixer_stems(const MixerStemCaptureRequest& request,
                                                                             const CancelFlag& cancel) const override;
  Result<ResolutionOrchestration, LocalFreezeFailure> plan(const PlanRequest& request,
                                                           const CancelFlag& cancel) const override;
  Result<PortableBuildEnvelope, LocalFreezeFailure> portable_build(const PortableBuildRequest& request,
                                                                   const CancelFlag& cancel) const override;
  Result<PreparedProductionFreezeEnvelope, LocalFreezeFailure> prepare_freeze(const PrepareFreezeRequest& request,
                                                                              const CancelFlag& cancel) const override;
  Result<PortableBuildEnvelope, LocalFreezeFailure> finalize_freeze(const FinalizeFreezeRequest& request,
                                                                    const CancelFlag& cancel) const override;

 private:
  engine::ResolutionHost host_;
};

// The review command's reply: {"schema", "schema_version", "data"} in that order, compact.
std::string write_review_reply(const ResolutionReview& review);

}  // namespace brisel::local_freeze
