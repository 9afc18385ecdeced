// The page's local freeze commands: the resolution review, the cancel of a running operation and
// the freeze of a reviewed project and the handoff package of a finished one.

#include "local_freeze/commands.hpp"

#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/runtime/runtime.hpp"
#include "desktop/application.hpp"
#include "desktop/command_binding.hpp"
#include "local_freeze/authority_store.hpp"
#include "local_freeze/freeze_execution.hpp"
#include "local_freeze/portable_output.hpp"
#include "local_freeze/review.hpp"
#include "local_freeze/runtime.hpp"

namespace brisel::local_freeze {
namespace {

using commands::row;
using json::field;
using enum commands::Execution;
using Code = LocalFreezeFailureCode;

struct ReviewArgs {
  std::string operation_id;
  std::string source;
  json::Value recipient_capability;  // required; null is a value like any other
  std::optional<std::string> source_candidate_id;
  std::optional<std::string> expected_graph_fingerprint;
  std::vector<ResolutionOverrideInput> overrides;
  static constexpr auto fields() {
    return std::tuple{field("operationId", &ReviewArgs::operation_id),
                      field("source", &ReviewArgs::source),
                      field("recipientCapability", &ReviewArgs::recipient_capability),
                      field("sourceCandidateId", &ReviewArgs::source_candidate_id),
                      field("expectedGraphFingerprint", &ReviewArgs::expected_graph_fingerprint),
                      field("overrides", &ReviewArgs::overrides)};
  }
};

struct OperationArgs {
  std::string operation_id;
  static constexpr auto fields() { return std::tuple{field("operationId", &OperationArgs::operation_id)}; }
};

// Ends the operation whatever way its work leaves (a reply, a failure or an exception).
class Admission {
 public:
  Admission(LocalFreezeRuntime& runtime, std::string id) : runtime_(runtime), id_(std::move(id)) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission() { runtime_.end(id_); }

 private:
  LocalFreezeRuntime& runtime_;
  std::string id_;
};

// Whether a review authority holding this capability reads back: the authority's reader has a
// nesting budget, and a capability nested past it would be stored and then refuse every later
// freeze and package step.
bool fits_review_authority(const json::Value& capability) {
  PersistedResolutionReviewAuthority probe;
  probe.recipient_capability = capability;
  return json::read<PersistedResolutionReviewAuthority>(json::write_compact(probe)).has_value();
}

Result<ResolutionReview, LocalFreezeFailure> review_resolution_project(LocalFreezeRuntime& runtime,
                                                                       const ReviewArgs& a) {
  std::string fingerprint;
  try {
    fingerprint = fingerprint_recipient_capability(a.recipient_capability);
  } catch (const std::exception&) {
    return fail(failure(Code::invalid_input, "capability"));
  }
  if (!fits_review_authority(a.recipient_capability)) return fail(failure(Code::invalid_input, "capability"));
  if (!ids::parse_uuid(a.operation_id)) return fail(failure(Code::invalid_input, "review"));
  // The page names the project in its lossless text; the review reads the file at its bytes.
  const std::filesystem::path source = text::path_from_text(a.source);
  BRISEL_TRY_VOID(
      validate_review_request(source, fingerprint, a.source_candidate_id, a.expected_graph_fingerprint, a.overrides));
  BRISEL_TRY(runtime::CancellationToken cancel, runtime.begin(a.operation_id, "review"));
  const Admission admitted(runtime, a.operation_id);
  ResolutionReviewRequest request{
      a.operation_id, source, a.recipient_capability, fingerprint, a.source_candidate_id, a.expected_graph_fingerprint,
      a.overrides,    cancel};
  return run_resolution_review(runtime.host(), request);
}

Result<LocalFreezeResult, LocalFreezeFailure> execute_local_freeze_project(const desktop::App& app,
                                                                           LocalFreezeRuntime& runtime,
                                                                           const OperationArgs& a) {
  if (!ids::parse_uuid(a.operation_id)) return fail(failure(Code::invalid_input, "prepare"));
  BRISEL_TRY(runtime::CancellationToken cancel, runtime.begin(a.operation_id, "prepare"));
  const Admission admitted(runtime, a.operation_id);
  LocalFreezeServices services;
  services.emit_progress = [&app](const LocalFreezeProgress& progress) {
    app.emit("brisel://local-freeze-progress", json::write_compact(progress));
  };
  return run_local_freeze(runtime.host(), services, a.operation_id, cancel);
}

Result<FreezeHandoffPackageResult, LocalFreezeFailure> prepare_local_freeze_handoff_package(LocalFreezeRuntime& runtime,
                                                                                            const OperationArgs& a) {
  if (!ids::parse_uuid(a.operation_id)) return fail(failure(Code::invalid_input, "package"));
  return prepare_local_freeze_handoff_package_blocking(runtime.host().local_data_dir, a.operation_id);
}

LocalFreezeFailure handoff_package_stopped(const runtime::TaskFailure&) {
  return failure(Code::engine_failure, "package");
}

Result<bool, LocalFreezeFailure> cancel_local_freeze_project(LocalFreezeRuntime& runtime, const OperationArgs& a) {
  return runtime.cancel(a.operation_id);
}

LocalFreezeFailure local_freeze_stopped(const runtime::TaskFailure&) {
  return failure(Code::engine_failure, "internal");
}

}  // namespace

std::string fingerprint_recipient_capability(const json::Value& capability) {
  return capability_fingerprint(capability);
}

const commands::CommandTable& command_table() {
  static constexpr commands::CommandRow rows[] = {
      row<&review_resolution_project>("review_resolution_project", task_blocking, {"runtime"}),
      row<&cancel_local_freeze_project>("cancel_local_freeze_project", sync, {"runtime"}),
      row<&execute_local_freeze_project>("execute_local_freeze_project", task_blocking, {"runtime"}),
      // Not registered with the runtime: it may run beside a review or a freeze.
      commands::stopped_as(row<&prepare_local_freeze_handoff_package>("prepare_local_freeze_handoff_package",
                                                                      task_blocking, {"runtime"}),
                           &commands::stopped<&handoff_package_stopped>),
  };
  static constexpr commands::CommandTable table{"local_freeze", &commands::stopped<&local_freeze_stopped>, rows};
  return table;
}

}  // namespace brisel::local_freeze
