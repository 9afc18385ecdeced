/*
 * Brings a journaled remote render up to date with the render-job service, and lists the
 * operations of one user and device. A refresh loads the operation, reads or creates its job,
 * checks the answer against the recorded copy and the operation's input, and only then records it.
 * An operation already in a final local state is answered without a service call. The
 * broker-backed service simply forwards to free functions, so the refresh itself depends on the
 * abstract interface alone.
 */
#include "remote_render/follow.hpp"

#include <algorithm>
#include <limits>

#include "remote_render/cleanup.hpp"
#include "remote_render/journal.hpp"
#include "remote_render/runtime.hpp"

namespace brisel::remote_render {

namespace {
using Code = RemoteRenderFailureCode;
}

RenderResult<RemoteRenderJob> BrokerRenderJobService::create_render_job(const RenderJobCreateRequest& request,
                                                                        const std::string& idempotency_key) {
  return remote_render::create_render_job(broker_, request, idempotency_key);
}
RenderResult<RemoteRenderJob> BrokerRenderJobService::get_render_job(const std::string& job_id) {
  return remote_render::get_render_job(broker_, job_id);
}
// Passes the limit on to the broker read; the base class version ignores it and would wait as long
// as a plain read.
RenderResult<RemoteRenderJob> BrokerRenderJobService::get_render_job_within(const std::string& job_id,
                                                                            std::chrono::milliseconds limit) {
  return remote_render::get_render_job(broker_, job_id, limit);
}
RenderResult<RemoteRenderJob> BrokerRenderJobService::cancel_render_job(const std::string& job_id) {
  return remote_render::cancel_render_job(broker_, job_id);
}

RenderResult<RemoteRenderSummary> refresh_remote_render(fs_seam::FileSystem& files,
                                                        const std::filesystem::path& workspace,
                                                        std::string_view operation_id, RenderJobService& service,
                                                        const SessionIds& session, RemoteRenderRuntime* runtime) {
  if (!is_operation_id(operation_id)) return std::unexpected(failure(Code::invalid_request, "operation"));
  auto op = load_operation_for_actor(files, workspace, operation_id, session);
  if (!op) return std::unexpected(op.error());
  if (auto intent = validate_local_intent(op->local_intent); !intent) return std::unexpected(intent.error());

  // A final operation no longer follows its job; what may remain is a cleanup that an earlier call
  // could not finish, so each refresh tries it again.
  if (is_final(op->local_state)) {
    auto cleaned = finish_pending_cleanup(files, workspace, std::move(*op));
    if (!cleaned) return std::unexpected(cleaned.error());
    return remote_render_summary(*cleaned);
  }

  RenderResult<RemoteRenderJob> received;
  // The idempotency key is derived from the operation id alone, so if a create succeeded but its
  // job was never recorded, the next refresh repeats the create under the same key.
  if (op->job) {
    received = service.get_render_job(op->job->job_id);
    if (!received) return std::unexpected(received.error());
    if (auto progress = check_job_progress(*op->job, *received); !progress) return std::unexpected(progress.error());
  } else {
    received = service.create_render_job(build_render_job_create_request(op->input),
                                         render_job_idempotency_key(op->operation_id));
    if (!received) return std::unexpected(received.error());
  }
  // A read job and a newly created one both pass this check before any custody is dropped or the
  // journal is changed.
  if (auto valid = validate_remote_render_job(*received, op->input, session); !valid)
    return std::unexpected(valid.error());

  // A later attempt makes an earlier attempt's received output worthless.
  if (op->job && received->attempt > op->job->attempt)
    if (auto retired = retire_output_custody(files, workspace, *op, runtime); !retired)
      return std::unexpected(retired.error());

  using S = RenderJobState;
  // Copied out because the received job is moved into the journal record below.
  const S state = received->state;
  if (state == S::rejected || state == S::cancelled || state == S::failed || state == S::expired) {
    // The operation's received output goes with it.
    if (runtime != nullptr) runtime->drop_output_custody(op->operation_id);
    auto ended = record_terminal_job(files, workspace, std::move(*op), std::move(*received));
    if (!ended) return std::unexpected(ended.error());
    return remote_render_summary(*ended);
  }
  // The revision stays at the largest 64-bit value instead of wrapping round to 0.
  if (op->revision != std::numeric_limits<std::uint64_t>::max()) ++op->revision;
  op->local_state = RemoteRenderLocalState::requested;
  // The recorded attempt advances only after older custody was retired. If the record holds
  // attempt 1, attempt 2 arrives and retiring fails, this line is not reached, and a later refresh
  // can see the same step from 1 to 2 and retire again.
  op->job = std::move(*received);
  if (auto written = update_remote_render_authority(files, workspace, *op); !written)
    return std::unexpected(written.error());
  return remote_render_summary(*op);
}

RenderResult<std::vector<RemoteRenderSummary>> list_remote_render_summaries(fs_seam::FileSystem& files,
                                                                            const std::filesystem::path& workspace,
                                                                            const SessionIds& session) {
  auto journal = open_remote_render_journal(files, workspace);
  if (!journal) return std::unexpected(journal.error());
  std::vector<RemoteRenderSummary> out;
  for (const auto& op : journal->operations)
    if (op.actor_user_id == session.user_id && op.actor_device_id == session.device_id)
      out.push_back(remote_render_summary(op));
  std::stable_sort(out.begin(), out.end(), [](const RemoteRenderSummary& a, const RemoteRenderSummary& b) {
    return a.operation_id < b.operation_id;
  });
  return out;
}

}  // namespace brisel::remote_render
