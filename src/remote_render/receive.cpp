#include "remote_render/receive.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "custody_records/custody_records.hpp"
#include "remote_render/cleanup.hpp"
#include "remote_render/journal.hpp"
#include "remote_render/prepare.hpp"
#include "remote_render/runtime.hpp"

namespace brisel::remote_render {

namespace {

namespace fs = std::filesystem;
using Code = RemoteRenderFailureCode;
using S = RenderJobState;

RemoteRenderFailure receive_phase(Code code) { return failure(code, "receive"); }

bool receivable(const RemoteRenderJob& job) { return job.attempt != 0 && job.state < S::committed; }

// The received ciphertext against the job's attempt and its folder's binding.
bool custody_holds(fs_seam::FileSystem& files, const ReceivedOutput& got, const RemoteRenderJob& job,
                   p2p_handoff::P2pWorkspaceBinding& binding_out) {
  if (!got.render_job || got.render_job->job_id != job.job_id || got.render_job->attempt != job.attempt) return false;
  if (!got.ciphertext_path.has_parent_path()) return false;
  auto binding = p2p_handoff::load_p2p_workspace_binding(
      files, got.ciphertext_path.parent_path() / p2p_handoff::binding_file_name);
  if (!binding || !binding->receipt_ready || binding->artifact_id != got.artifact_id) return false;
  if (p2p_handoff::ciphertext_declarations_differ(binding->declaration, got.declaration)) return false;
  if (!binding->render_job || *binding->render_job != *got.render_job) return false;
  binding_out = std::move(*binding);
  return true;
}

}  // namespace

RemoteRenderFailure receive_failure_from_node(node_runtime::NodeFailureCode code) {
  using N = node_runtime::NodeFailureCode;
  switch (code) {
    case N::disabled:
    case N::unsupported_concurrency:
    case N::input_receive_interrupted: return receive_phase(Code::outcome_unknown);
    case N::invalid_request:
    case N::input_receive_failed:
    case N::invocation_failed:
    case N::output_invalid:
    case N::output_send_failed:
    case N::unsupported_operation: return receive_phase(Code::contract_mismatch);
    case N::device_mismatch:
    case N::approval_mismatch: return receive_phase(Code::authority_mismatch);
    case N::reservation_invalid:
    case N::journal_unavailable:
    case N::cleanup_failed: return receive_phase(Code::private_workspace_unavailable);
    case N::cancelled: return receive_phase(Code::cancelled);
  }
  return receive_phase(Code::outcome_unknown);
}

RenderResult<RemoteRenderSummary> receive_operation_output(const ReceiveContext& ctx, const SessionIds& session,
                                                           std::string_view operation_id) {
  fs_seam::FileSystem& files = *ctx.files;
  BRISEL_TRY(const fs::path workspace, remote_render_workspace(files, ctx.local_data));
  BRISEL_TRY(PrivateRemoteRenderAuthority a, load_operation_for_actor(files, workspace, operation_id, session));
  if (!a.job) return std::unexpected(receive_phase(Code::outcome_unknown));

  auto job_contract = [&](RemoteRenderFailure f) {
    return std::unexpected(record_job_contract_failure(files, workspace, a, std::move(f)).failure);
  };
  auto fresh = ctx.jobs->get_render_job(a.job->job_id);
  if (!fresh) return job_contract(fresh.error());
  if (auto valid = validate_remote_render_job(*fresh, a.input, session); !valid) return job_contract(valid.error());
  if (auto progress = check_job_progress(*a.job, *fresh); !progress) return job_contract(progress.error());
  if (a.job->attempt < fresh->attempt)
    if (auto retired = retire_output_custody(files, workspace, a, ctx.runtime); !retired)
      return std::unexpected(retired.error());
  if (!receivable(*fresh)) return std::unexpected(receive_phase(Code::outcome_unknown));

  runtime::CancellationToken cancel;
  BRISEL_TRY(auto admission, admit_remote_render_operation(*ctx.runtime, a.operation_id, session, cancel));
  const fs::path folder = remote_render_operation_dir(workspace, a.operation_id);
  if (!is_safe_id(fresh->job_id) || fresh->attempt == 0) return std::unexpected(receive_phase(Code::contract_mismatch));
  // The journal entry written before an earlier run could move its folder into place.
  BRISEL_TRY_VOID(finish_prepared_move(files, workspace, a.operation_id));

  OutputReceiveOutcome outcome = NothingReceived{};
  if (ctx.receive) outcome = ctx.receive(folder, fresh->job_id, fresh->attempt, cancel);
  if (auto* code = std::get_if<node_runtime::NodeFailureCode>(&outcome))
    return std::unexpected(receive_failure_from_node(*code));
  if (auto* got = std::get_if<ReceivedOutput>(&outcome)) {
    p2p_handoff::P2pWorkspaceBinding binding;
    if (!custody_holds(files, *got, *fresh, binding)) return std::unexpected(receive_phase(Code::authority_mismatch));
    a.output_custody = PrivateOutputCustody{fresh->job_id,
                                            binding.session_id,
                                            binding.generation,
                                            got->artifact_id,
                                            fresh->attempt,
                                            got->declaration.ciphertext_bytes,
                                            got->declaration.ciphertext_sha256,
                                            got->transport};
    OutputCustodyEntry entry{got->artifact_id, got->ciphertext_path, got->transport};
    entry.job_id = got->render_job->job_id;
    entry.attempt = got->render_job->attempt;
    entry.ciphertext_bytes = got->declaration.ciphertext_bytes;
    entry.ciphertext_sha256 = got->declaration.ciphertext_sha256;
    ctx.runtime->put_output_custody(a.operation_id, std::move(entry));
  }
  if (a.revision != std::numeric_limits<std::uint64_t>::max()) ++a.revision;
  a.local_state = RemoteRenderLocalState::requested;
  a.job = std::move(*fresh);
  BRISEL_TRY_VOID(update_remote_render_authority(files, workspace, a));
  // A receive of this attempt that a kill interrupted, and whose session the node then replaced
  // with a new one, can never complete beside the custody.
  if (a.output_custody) remove_abandoned_receives(files, workspace, a);
  return remote_render_summary(a);
}

RenderResult<SweepOutcome> sweep_remote_renders(const ReceiveContext& ctx,
                                                const std::function<RenderResult<SessionIds>()>& session_of) {
  auto session = session_of ? session_of() : RenderResult<SessionIds>(std::unexpected(failure(Code::server_unavailable, "auth")));
  if (!session) return SweepOutcome::nothing_to_do;
  BRISEL_TRY(const fs::path workspace, remote_render_workspace(*ctx.files, ctx.local_data));
  BRISEL_TRY(const PrivateRemoteRenderJournal journal, open_remote_render_journal(*ctx.files, workspace));
  std::vector<std::string> waiting;
  for (const PrivateRemoteRenderAuthority& op : journal.operations) {
    if (op.actor_user_id != session->user_id || op.actor_device_id != session->device_id) continue;
    if (op.local_state != RemoteRenderLocalState::requested || op.output_custody || !op.job || op.job->attempt == 0)
      continue;
    const S state = op.job->state;
    if (state < S::input_staging || state > S::output_packaging) continue;
    waiting.push_back(op.operation_id);
  }
  if (waiting.empty()) return SweepOutcome::nothing_to_do;
  const std::string first = *std::min_element(waiting.begin(), waiting.end());
  BRISEL_TRY(auto summary, receive_operation_output(ctx, *session, first));
  (void)summary;
  return SweepOutcome::done;
}

}  // namespace brisel::remote_render
