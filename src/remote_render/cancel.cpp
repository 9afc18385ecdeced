/*
 * Ends remote renders on request and forgets those that have ended. A cancel first gains admission
 * to the operation, stopping a running command if needed, then loads the journaled record and
 * settles it by one of three routes: finishing a cleanup, cancelling locally when no job exists,
 * or ending the job with the service. Discard also needs admission but accepts only ended
 * operations. In both, output custody is dropped only after the journal work has succeeded.
 */
#include "remote_render/cancel.hpp"

#include <limits>
#include <optional>
#include <system_error>
#include <variant>

#include "remote_render/cleanup.hpp"
#include "remote_render/journal.hpp"
#include "remote_render/runtime.hpp"

namespace brisel::remote_render {

namespace {

namespace fs = std::filesystem;
using Code = RemoteRenderFailureCode;
using S = RenderJobState;

void raise_revision(PrivateRemoteRenderAuthority& a) {
  if (a.revision != std::numeric_limits<std::uint64_t>::max()) ++a.revision;
}

// Takes the operation from a running command: the admission once nothing else holds it, or the
// failure. `stopped` is set when a running command's flag was raised.
RenderResult<RemoteRenderAdmission> take_operation(const CancelContext& ctx, std::string_view operation_id,
                                                   const SessionIds& session, bool& stopped) {
  // Each pass either wins the admission or raises the running command's flag and waits. Once that
  // command lets go, the loop asks again, because another one may have taken the operation in
  // between.
  for (;;) {
    auto signal = signal_remote_render_cancel(*ctx.runtime, operation_id, session);
    if (!signal) return std::unexpected(signal.error());
    if (auto* admission = std::get_if<RemoteRenderAdmission>(&*signal)) return std::move(*admission);
    stopped = true;
    const runtime::CancellationToken flag = std::get<CancelSignalled>(*signal).cancel_requested;
    bool let_go = false;
    // Forty looks 50 ms apart make about two seconds. The first look comes before any pause, so a
    // command that has already let go costs no wait.
    for (int look = 0; look < cancel_wait_looks; ++look) {
      auto held = ctx.runtime->holds_with(operation_id, flag);
      if (!held) return std::unexpected(failure(Code::outcome_unknown, "cancel"));
      if (!*held) {
        let_go = true;
        break;
      }
      if (ctx.sleep) ctx.sleep(cancel_wait_interval);
    }
    // The last round pauses after its look, so one more look catches a command that let go during
    // that pause.
    if (!let_go) {
      auto held = ctx.runtime->holds_with(operation_id, flag);
      if (!held) return std::unexpected(failure(Code::outcome_unknown, "cancel"));
      if (*held) return std::unexpected(failure(Code::outcome_unknown, "cancel_pending"));
    }
  }
}

// The operation cancelled locally: the service refused the creation in a way that leaves no job.
RenderResult<PrivateRemoteRenderAuthority> cancel_without_job(fs_seam::FileSystem& files, const fs::path& workspace,
                                                              PrivateRemoteRenderAuthority a) {
  // Two writes around the removal: the cancelled state is recorded with its cleanup still pending,
  // and the mark is cleared only once the folder is gone. A revision of 4 becomes 5, then 6. An
  // interruption in between leaves the mark for a later cancel to act on.
  raise_revision(a);
  a.local_state = RemoteRenderLocalState::cancelled;
  a.local_failure_code.reset();
  a.terminal_cleanup_pending = true;
  if (auto written = update_remote_render_authority(files, workspace, a); !written)
    return std::unexpected(written.error());
  // A failed removal is no failure of the cancel: the record is returned with its cleanup still
  // pending.
  if (!remove_remote_render_operation_dir(files, workspace, a.operation_id)) return a;
  raise_revision(a);
  a.terminal_cleanup_pending = false;
  if (auto written = update_remote_render_authority(files, workspace, a); !written)
    return std::unexpected(written.error());
  return a;
}

// Needs a recorded job, which both callers have ensured. The job is copied out first because the
// record is moved into the functions that end it.
RenderResult<PrivateRemoteRenderAuthority> end_with_job(const CancelContext& ctx, const fs::path& workspace,
                                                        const SessionIds& session, PrivateRemoteRenderAuthority a) {
  fs_seam::FileSystem& files = *ctx.files;
  const RemoteRenderJob recorded = *a.job;
  if (recorded.state == S::committed) return abandon_local_completion(files, workspace, std::move(a), recorded);
  auto returned = ctx.jobs->cancel_render_job(recorded.job_id);
  // A rejected cancel may mean that the job has already ended, so its current state is fetched and
  // judged instead. Other errors are returned as they are.
  if (!returned && returned.error().code == Code::server_rejected) returned = ctx.jobs->get_render_job(recorded.job_id);
  if (!returned) return std::unexpected(returned.error());
  if (auto valid = validate_remote_render_job(*returned, a.input, session); !valid)
    return std::unexpected(valid.error());
  if (auto progress = check_job_progress(recorded, *returned); !progress) return std::unexpected(progress.error());
  const S state = returned->state;
  // The job may have committed after it was last recorded; it is then handled like one recorded as
  // committed.
  if (state == S::committed) return abandon_local_completion(files, workspace, std::move(a), std::move(*returned));
  if (state == S::rejected || state == S::cancelled || state == S::failed || state == S::expired)
    return record_terminal_job(files, workspace, std::move(a), std::move(*returned));
  // The job has not reached an end, so nothing is written and the operation stays open for another
  // cancel.
  return std::unexpected(failure(Code::outcome_unknown, "cancel"));
}

RenderResult<fs::path> open_workspace(const CancelContext& ctx) {
  return remote_render_workspace(*ctx.files, ctx.local_data);
}

}  // namespace

RenderResult<RemoteRenderSummary> cancel_remote_render(const CancelContext& ctx, std::string_view operation_id) {
  auto session = ctx.session();
  if (!session) return std::unexpected(failure(Code::server_unavailable, "auth"));
  auto workspace = open_workspace(ctx);
  if (!workspace) return std::unexpected(workspace.error());
  bool stopped = false;
  auto admission = take_operation(ctx, operation_id, *session, stopped);
  if (!admission) return std::unexpected(admission.error());

  fs_seam::FileSystem& files = *ctx.files;
  auto op = load_operation_for_actor(files, *workspace, operation_id, *session);
  if (!op) {
    // A command was stopped, yet no operation can be loaded: it had not journaled one, so the
    // caller hears of a cancellation rather than an invalid request.
    if (op.error().code == Code::invalid_request && stopped)
      return std::unexpected(failure(Code::cancelled, "cancelled_before_authority"));
    return std::unexpected(op.error());
  }

  RenderResult<PrivateRemoteRenderAuthority> ended = std::unexpected(failure(Code::outcome_unknown, "cancel"));
  // Kept because the record is moved and changed below, while the leftovers are removed by what it
  // said when loaded.
  const PrivateRemoteRenderAuthority loaded = *op;
  if (is_final(op->local_state)) {
    // Ended already: only a removal left pending is retried; the custody table stays as it is.
    remove_completion_leftovers(loaded);
    auto cleaned = finish_pending_cleanup(files, *workspace, std::move(*op));
    if (!cleaned) return std::unexpected(cleaned.error());
    return remote_render_summary(*cleaned);
  }
  // Without a recorded job, an earlier creation may still have reached the service. Sending it
  // again under the key built from the operation id lets the service answer with that same job,
  // whose id the cancel needs.
  if (!op->job) {
    auto created = ctx.jobs->create_render_job(build_render_job_create_request(op->input),
                                               render_job_idempotency_key(op->operation_id));
    if (!created) {
      // Only this phase shows that no job was left behind. After any other error the record stays
      // unchanged, so the cancel can be repeated.
      if (created.error().phase != "server_no_job") return std::unexpected(created.error());
      ended = cancel_without_job(files, *workspace, std::move(*op));
    } else {
      if (auto valid = validate_remote_render_job(*created, op->input, *session); !valid)
        return std::unexpected(valid.error());
      raise_revision(*op);
      op->local_state = RemoteRenderLocalState::requested;
      op->job = std::move(*created);
      // Journaled before the cancel is sent: if that fails, the next attempt finds the job and
      // skips the creation.
      if (auto written = update_remote_render_authority(files, *workspace, *op); !written)
        return std::unexpected(written.error());
      ended = end_with_job(ctx, *workspace, *session, std::move(*op));
    }
  } else {
    ended = end_with_job(ctx, *workspace, *session, std::move(*op));
  }
  if (!ended) return std::unexpected(ended.error());
  remove_completion_leftovers(loaded);
  ctx.runtime->drop_output_custody(operation_id);
  return remote_render_summary(*ended);
}

RenderStatus discard_remote_render(const CancelContext& ctx, std::string_view operation_id) {
  auto session = ctx.session();
  if (!session) return std::unexpected(failure(Code::server_unavailable, "auth"));
  // Asks once, without the flag and the waiting loop that a cancel uses.
  auto admission = admit_remote_render_operation(*ctx.runtime, operation_id, *session, {});
  if (!admission) return std::unexpected(admission.error());
  auto workspace = open_workspace(ctx);
  if (!workspace) return std::unexpected(workspace.error());
  fs_seam::FileSystem& files = *ctx.files;
  auto op = load_operation_for_actor(files, *workspace, operation_id, *session);
  if (!op) return std::unexpected(op.error());
  if (!is_final(op->local_state)) return std::unexpected(failure(Code::outcome_unknown, "discard"));

  remove_completion_leftovers(*op);
  std::error_code ec;
  const bool present = fs::exists(fs::status(remote_render_operation_dir(*workspace, operation_id), ec)) && !ec;
  // Looks at the entry itself, not through a link, so even a link that leads nowhere counts as
  // present.
  const bool preparing =
      fs::exists(fs::symlink_status(remote_render_preparing_dir(*workspace, operation_id), ec)) && !ec;
  // The folders go before the journal entry. If the removal fails, the entry remains and the
  // discard can be repeated.
  if (present || preparing)
    if (auto removed = remove_remote_render_operation_dir(files, *workspace, operation_id); !removed) return removed;

  auto forgotten =
      change_remote_render_journal(files, *workspace, [&](PrivateRemoteRenderJournal& journal) -> RenderStatus {
        const std::size_t before = journal.operations.size();
        std::erase_if(journal.operations,
                      [&](const PrivateRemoteRenderAuthority& o) { return o.operation_id == operation_id; });
        // Exactly one entry must have gone: from 3 to 2 passes, while none or two removed is a
        // mismatch. Adding on the left avoids an unsigned wrap when the journal was empty.
        if (journal.operations.size() + 1 != before)
          return std::unexpected(failure(Code::authority_mismatch, "discard"));
        return {};
      });
  if (!forgotten) return forgotten;
  ctx.runtime->drop_output_custody(operation_id);
  return {};
}

}  // namespace brisel::remote_render
