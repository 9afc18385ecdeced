#include "remote_render/receive.hpp"

#include <algorithm>
#include <limits>
#include <optional>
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
    case N::input_receive_interrupted:
    case N::claim_released: return receive_phase(Code::outcome_unknown);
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

namespace {

enum class Mode : std::uint8_t { command, background };

// The flow of `receive_operation_output`. A reply that does not parse or validate ends nothing
// (the next run asks again); only a job that moved in a way its rules forbid ends the
// operation. In the background the sweep also settles a job that committed or ended, writing the
// journal only when something in it changes.
RenderResult<RemoteRenderSummary> receive_flow(const ReceiveContext& ctx, const SessionIds& session,
                                               std::string_view operation_id, Mode mode) {
  const bool background = mode == Mode::background;
  fs_seam::FileSystem& files = *ctx.files;
  BRISEL_TRY(const fs::path workspace, remote_render_workspace(files, ctx.local_data));
  BRISEL_TRY(PrivateRemoteRenderAuthority a, load_operation_for_actor(files, workspace, operation_id, session));
  if (!a.job) return std::unexpected(receive_phase(Code::outcome_unknown));

  // Either run takes the admission before its first write, and works only on the operation as
  // it read it: one that changed meanwhile (a command, or the background run between the
  // command's read and its admission) is refused as busy, and the caller asks again.
  std::optional<RemoteRenderAdmission> admission;
  runtime::CancellationToken cancel;
  auto admit = [&]() -> RenderStatus {
    if (admission) return {};
    BRISEL_TRY(auto admitted, admit_remote_render_operation(*ctx.runtime, a.operation_id, session, cancel));
    admission.emplace(std::move(admitted));
    BRISEL_TRY(const PrivateRemoteRenderAuthority now,
               load_operation_for_actor(files, workspace, operation_id, session));
    if (now != a) return std::unexpected(failure(Code::outcome_unknown, "concurrency"));
    return {};
  };
  auto job_contract = [&](RemoteRenderFailure f) -> RenderResult<RemoteRenderSummary> {
    BRISEL_TRY_VOID(admit());
    return std::unexpected(record_job_contract_failure(files, workspace, a, std::move(f)).failure);
  };
  // A reply that does not read, or a job that fails its own checks, proves nothing about the
  // render: the caller is told and asks again, and the record, its folder and anything received
  // into custody stay as they are.
  auto fresh = background ? ctx.jobs->get_render_job_within(a.job->job_id, ctx.sweep_job_read_limit)
                          : ctx.jobs->get_render_job(a.job->job_id);
  if (!fresh) return std::unexpected(fresh.error());
  if (auto valid = validate_remote_render_job(*fresh, a.input, session); !valid) return std::unexpected(valid.error());
  if (auto progress = check_job_progress(*a.job, *fresh); !progress) return job_contract(progress.error());
  const PrivateRemoteRenderAuthority recorded = a;
  BRISEL_TRY_VOID(admit());
  if (a.job->attempt < fresh->attempt)
    if (auto retired = retire_output_custody(files, workspace, a, ctx.runtime); !retired)
      return std::unexpected(retired.error());
  const bool receive_now = receivable(*fresh);
  if (!receive_now) {
    if (!background) return std::unexpected(receive_phase(Code::outcome_unknown));
    if (is_terminal(fresh->state) && fresh->state != S::committed) {
      // Rejected, cancelled, failed or expired on the service: the operation ends here.
      ctx.runtime->drop_output_custody(a.operation_id);
      BRISEL_TRY(const PrivateRemoteRenderAuthority ended,
                 record_terminal_job(files, workspace, std::move(a), std::move(*fresh)));
      return remote_render_summary(ended);
    }
  }

  if (!admission) BRISEL_TRY_VOID(admit());
  const fs::path folder = remote_render_operation_dir(workspace, a.operation_id);
  if (receive_now) {
    if (!is_safe_id(fresh->job_id) || fresh->attempt == 0)
      return std::unexpected(receive_phase(Code::contract_mismatch));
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
  }
  a.local_state = RemoteRenderLocalState::requested;
  a.job = std::move(*fresh);
  // Nothing new in the background (the node still renders, nobody sent yet): nothing written.
  if (background && a == recorded) return remote_render_summary(a);
  if (a.revision != std::numeric_limits<std::uint64_t>::max()) ++a.revision;
  BRISEL_TRY_VOID(update_remote_render_authority(files, workspace, a));
  // A receive of this attempt that a kill interrupted, and whose session the node then replaced
  // with a new one, can never complete beside the custody.
  if (a.output_custody) remove_abandoned_receives(files, workspace, a);
  return remote_render_summary(a);
}

// An operation whose job the node renders and whose output is not in custody yet.
bool waits_for_output(const PrivateRemoteRenderAuthority& op) {
  if (op.local_state != RemoteRenderLocalState::requested || op.output_custody || !op.job || op.job->attempt == 0)
    return false;
  return op.job->state >= S::input_staging && op.job->state <= S::output_packaging;
}

// An operation whose job has not reached the node yet, or whose output is in custody while the
// node commits: followed until its job commits or ends, so that an ended job lets go of the
// runtime without the user opening it.
bool waits_for_job(const PrivateRemoteRenderAuthority& op) {
  // `is_terminal` counts the committed state in.
  return op.local_state == RemoteRenderLocalState::requested && op.job && !waits_for_output(op) &&
         !is_terminal(op.job->state);
}

}  // namespace

RenderResult<RemoteRenderSummary> receive_operation_output(const ReceiveContext& ctx, const SessionIds& session,
                                                           std::string_view operation_id) {
  return receive_flow(ctx, session, operation_id, Mode::command);
}

RenderResult<SweepOutcome> sweep_remote_renders(const ReceiveContext& ctx,
                                                const std::function<RenderResult<SessionIds>()>& session_of,
                                                SweepPace& pace, std::chrono::steady_clock::time_point now) {
  auto session =
      session_of ? session_of() : RenderResult<SessionIds>(std::unexpected(failure(Code::server_unavailable, "auth")));
  if (!session) return SweepOutcome::nothing_to_do;
  if (now < pace.not_before) return SweepOutcome::waiting;
  BRISEL_TRY(const fs::path workspace, remote_render_workspace(*ctx.files, ctx.local_data));
  BRISEL_TRY(const PrivateRemoteRenderJournal journal, open_remote_render_journal(*ctx.files, workspace));
  auto first_of = [&](bool (*eligible)(const PrivateRemoteRenderAuthority&)) -> std::optional<std::string> {
    std::optional<std::string> first;
    for (const PrivateRemoteRenderAuthority& op : journal.operations) {
      if (op.actor_user_id != session->user_id || op.actor_device_id != session->device_id || !eligible(op)) continue;
      if (!first || op.operation_id < *first) first = op.operation_id;
    }
    return first;
  };
  std::optional<std::string> chosen = first_of(&waits_for_output);
  if (!chosen) {
    chosen = first_of(&waits_for_job);
    if (!chosen) return SweepOutcome::nothing_to_do;
    if (now < pace.follow_not_before) return SweepOutcome::waiting;
    pace.follow_not_before = now + sweep_follow_period;
  }
  auto ran = receive_flow(ctx, *session, *chosen, Mode::background);
  if (!ran) {
    // Another command holds the runtime: its turn, not the service's fault.
    if (ran.error() != failure(Code::outcome_unknown, "concurrency")) {
      pace.failure_delay = std::min<std::chrono::seconds>(
          pace.failure_delay.count() == 0 ? 2 * sweep_tick : 2 * pace.failure_delay, sweep_longest_wait);
      pace.not_before = now + pace.failure_delay;
      pace.last_failure = ran.error();
      if (ctx.runtime != nullptr) ctx.runtime->note_sweep_failure(std::pair{*chosen, ran.error()});
    }
    return std::unexpected(ran.error());
  }
  pace.failure_delay = std::chrono::seconds{0};
  pace.not_before = {};
  pace.last_failure.reset();
  if (ctx.runtime != nullptr) ctx.runtime->note_sweep_failure(std::nullopt);
  return SweepOutcome::done;
}

void show_sweep_failure(std::vector<RemoteRenderSummary>& rows, RemoteRenderRuntime& runtime) {
  const auto last = runtime.sweep_failure();
  if (!last) return;
  for (RemoteRenderSummary& row : rows)
    if (row.operation_id == last->first && row.state == RemoteRenderLocalState::requested)
      row.sweep_failure = last->second;
}

RenderResult<SweepOutcome> sweep_remote_renders(const ReceiveContext& ctx,
                                                const std::function<RenderResult<SessionIds>()>& session_of) {
  SweepPace pace;
  return sweep_remote_renders(ctx, session_of, pace, std::chrono::steady_clock::now());
}

}  // namespace brisel::remote_render
