/*
 * Carries a render request from the user's choice of source and node to a recorded render job. An
 * operation that is already journaled is resumed without a new send; otherwise source and node are
 * settled, the input is sent, and preparation, registration and job creation run under one
 * admission. Once the send has succeeded, each way out tells the transfer either that it is
 * complete or that it was interrupted. The journal decides which: an operation found there
 * completes its transfer, because a repeated call will resume it and not send again.
 */
#include "remote_render/request.hpp"

#include <array>

#include "core/text.hpp"
#include "remote_render/admission.hpp"
#include "remote_render/cleanup.hpp"
#include "remote_render/journal.hpp"
#include "remote_render/prepare.hpp"
#include "remote_render/runtime.hpp"

namespace brisel::remote_render {

namespace {

namespace et = encrypted_transfer;
namespace fs = std::filesystem;
using Code = RemoteRenderFailureCode;

// The counter stops at the largest 64-bit value, so a revision cannot wrap round to 0 and look
// older than the one before.
void raise_revision(PrivateRemoteRenderAuthority& a) {
  if (a.revision != std::numeric_limits<std::uint64_t>::max()) ++a.revision;
}

std::vector<std::string> journaled_ids(const PrivateRemoteRenderJournal& journal) {
  std::vector<std::string> ids;
  for (const auto& op : journal.operations) ids.push_back(op.operation_id);
  return ids;
}

// Path B: the operation is journaled already; nothing is sent or prepared again.
RenderResult<RemoteRenderRequestResult> resume(const RequestContext& ctx, const fs::path& workspace,
                                               const RequestRemoteRenderFromReview& request,
                                               const SessionIds& session) {
  // The operation is loaded for this session first, so an actor it cannot be loaded for gets no
  // further. The admission taken next is held until the return and covers the move, the refresh
  // and the completion.
  auto op = load_operation_for_actor(*ctx.files, workspace, request.operation_id, session);
  if (!op) return std::unexpected(op.error());
  auto admission = admit_remote_render_operation(*ctx.runtime, request.operation_id, session, {});
  if (!admission) return std::unexpected(admission.error());
  // A run stopped between the journal entry and the move into "operations" left it prepared.
  if (auto moved = finish_prepared_move(*ctx.files, workspace, request.operation_id); !moved)
    return std::unexpected(moved.error());
  auto summary = refresh_remote_render(*ctx.files, workspace, request.operation_id, *ctx.jobs, session, ctx.runtime);
  if (!summary) return std::unexpected(summary.error());
  // Completion comes last. If it fails the caller gets an error, but the operation stays
  // journaled, so another call comes back here and tries again.
  if (auto completed = ctx.transfer->complete(request.operation_id); !completed)
    return std::unexpected(remote_render_failure_from_transfer(completed.error()));
  return RemoteRenderRequestResult{std::nullopt, std::move(*summary)};
}

// What is known before preparation starts. The review is set only for requests made from a stored
// review; a full export has just the source path and the input.
struct Prepared {
  RemoteRenderInputAuthority input;
  fs::path source_path;
  std::optional<RemoteFreezeReview> review;
};

// F: preparation, registration and job, with the admission held.
RenderResult<RemoteRenderSummary> prepare_and_create(const RequestContext& ctx, const fs::path& workspace,
                                                     const RequestRemoteRenderFromReview& request,
                                                     const SessionIds& session, const Prepared& p,
                                                     const runtime::CancellationToken& cancel, bool& registered) {
  if (!is_operation_id(request.operation_id)) return std::unexpected(failure(Code::invalid_request, "operation"));
  if (auto valid = validate_input_authority(p.input); !valid) return std::unexpected(valid.error());
  // Built from the validated input before anything local is changed, though it is used only after
  // registration.
  const RenderJobCreateRequest create = build_render_job_create_request(p.input);

  // The same check ran before the send, but the journal may have changed while the input was going
  // up.
  if (auto ok = preflight_remote_render_operation(*ctx.files, workspace, request.operation_id); !ok)
    return std::unexpected(ok.error());
  auto journal = load_remote_render_journal(*ctx.files, workspace);
  if (!journal) return std::unexpected(journal.error());
  if (auto cleared = clear_preparation_leftovers(*ctx.files, workspace, request.operation_id, journaled_ids(*journal));
      !cleared)
    return std::unexpected(cleared.error());

  // This one digest serves both the check against the service's record and the prepared operation,
  // so the two refer to the same reading of the source.
  auto digest = hash_remote_render_source(p.source_path, cancel);
  if (!digest) return std::unexpected(digest.error());

  auto reconciliation = ctx.reconciliation(p.input.input_artifact_id);
  if (!reconciliation) return std::unexpected(reconciliation.error());
  // The service's record must agree with the input, the session and the digest before the
  // operation is prepared.
  auto provenance = verify_input_reconciliation(*reconciliation, p.input, session, *digest);
  if (!provenance) return std::unexpected(provenance.error());

  PrepareInputs inputs;
  inputs.workspace = workspace;
  inputs.operation_id = request.operation_id;
  inputs.session = session;
  inputs.source_path = p.source_path;
  inputs.input = p.input;
  inputs.consumer_intent = request.consumer_intent;
  inputs.source_sha256 = *digest;
  inputs.provenance = *provenance;
  inputs.cancel = cancel;
  // Without a review the review, candidate id and plan step keep their defaults, as in a full
  // export.
  if (p.review) {
    inputs.review = p.review;
    inputs.source_candidate_id = p.review->source_candidate_id;
    inputs.plan = ctx.plan_freeze;
  }
  inputs.available_space = ctx.available_space;
  auto authority = prepare_remote_render_operation(inputs);
  if (!authority) return std::unexpected(authority.error());

  // A prepared folder whose registration failed is removed again. The removal's own result is
  // dropped so that the caller sees why registration failed.
  if (auto ok = register_remote_render_operation(*ctx.files, workspace, *authority); !ok) {
    (void)remove_remote_render_operation_dir(*ctx.files, workspace, request.operation_id);
    return std::unexpected(ok.error());
  }
  // Set before the move: if the move fails, the journal entry already exists, and a later call
  // with this id can finish the move through resume.
  registered = true;
  if (auto moved = finish_prepared_move(*ctx.files, workspace, request.operation_id); !moved)
    return std::unexpected(moved.error());

  // The key is derived from the operation id alone, so a repeated creation for the same operation
  // would carry the same key.
  auto job = ctx.jobs->create_render_job(create, render_job_idempotency_key(request.operation_id));
  if (!job) return std::unexpected(job.error());
  // The job is checked against the input and the session before it is stored, so a mismatching
  // answer does not reach the journal.
  if (auto valid = validate_remote_render_job(*job, p.input, session); !valid) return std::unexpected(valid.error());
  // Revision, state and job are changed in memory first and reach the journal in a single update.
  raise_revision(*authority);
  authority->local_state = RemoteRenderLocalState::requested;
  authority->job = std::move(*job);
  if (auto written = update_remote_render_authority(*ctx.files, workspace, *authority); !written)
    return std::unexpected(written.error());
  return remote_render_summary(*authority);
}

}  // namespace

RemoteRenderFailure remote_render_failure_from_local_freeze(std::string_view code) {
  struct Row {
    std::string_view local;
    Code code;
  };
  // The size is fixed by hand and must follow the rows: with too few, the spare rows would have an
  // empty local code and match an empty input.
  static constexpr std::array<Row, 15> rows{{
      {"invalid_input", Code::contract_mismatch},
      {"private_workspace_unavailable", Code::private_workspace_unavailable},
      {"engine_failure", Code::outcome_unknown},
      {"engine_timed_out", Code::outcome_unknown},
      {"contract_mismatch", Code::contract_mismatch},
      {"plan_unavailable", Code::contract_mismatch},
      {"unsupported_plan", Code::contract_mismatch},
      {"render_failed", Code::outcome_unknown},
      {"render_blocked", Code::outcome_unknown},
      {"render_plugin_load_failed", Code::outcome_unknown},
      {"render_timed_out", Code::outcome_unknown},
      {"source_changed", Code::contract_mismatch},
      {"output_mismatch", Code::contract_mismatch},
      {"cancelled", Code::cancelled},
      {"cleanup_failed", Code::private_workspace_unavailable},
  }};
  for (const Row& row : rows)
    if (row.local == code) return failure(row.code, "portable_build");
  // A code without a row counts as an unknown outcome, the same as "render_failed" or
  // "engine_timed_out", and not as a definite refusal.
  return failure(Code::outcome_unknown, "portable_build");
}

RenderResult<RemoteRenderRequestResult> request_remote_render(const RequestContext& ctx,
                                                              const RequestRemoteRenderFromReview& request) {
  // A. Session and request.
  auto session = ctx.session();
  // The session's own error is replaced here: whatever the reason, the caller sees the server as
  // unavailable in phase "auth".
  if (!session) return std::unexpected(failure(Code::server_unavailable, "auth"));
  if (!is_operation_id(request.operation_id)) return std::unexpected(failure(Code::invalid_request, "operation"));
  auto workspace = remote_render_workspace(*ctx.files, ctx.local_data);
  if (!workspace) return std::unexpected(workspace.error());
  auto journal = open_remote_render_journal(*ctx.files, *workspace);
  if (!journal) return std::unexpected(journal.error());
  // The lookup comes before the source and node checks, so a repeated call is not refused because
  // its node has since gone from the list.
  for (const auto& op : journal->operations)
    if (op.operation_id == request.operation_id) return resume(ctx, *workspace, request, *session);
  // A request the journal would refuse (another render still open, a full journal) sends
  // nothing: the input would go up and be committed for nothing. F checks again.
  if (auto ok = preflight_remote_render_operation(*ctx.files, *workspace, request.operation_id); !ok)
    return std::unexpected(ok.error());

  // C. The project source.
  Prepared prepared;
  // The two kinds of source exclude each other. A full export needs a source path and no review
  // id; other intents need a review id and no source path.
  if (request.consumer_intent == RemoteRenderConsumerIntent::remote_full_export) {
    if (request.review_operation_id || !request.source_path)
      return std::unexpected(failure(Code::invalid_request, "source"));
    prepared.source_path = text::path_from_text(*request.source_path);  // the page's lossless text
  } else {
    if (request.source_path) return std::unexpected(failure(Code::invalid_request, "source"));
    if (!request.review_operation_id) return std::unexpected(failure(Code::invalid_request, "review"));
    // Calling an empty std::function would throw, so a context without a review loader is answered
    // with a failure.
    if (!ctx.load_review) return std::unexpected(failure(Code::contract_mismatch, "portable_build"));
    auto review = ctx.load_review(*request.review_operation_id);
    if (!review) return std::unexpected(review.error());
    // The path is copied out before the review is moved on the next line.
    prepared.source_path = review->source_path;
    prepared.review = std::move(*review);
  }

  // D. The execution node.
  auto nodes = ctx.visible_nodes();
  if (!nodes) return std::unexpected(nodes.error());
  // Points into `nodes`, which must therefore outlive its last use below. The loop does not stop
  // at a match, so the last of several entries with the same id would be taken.
  const VisibleExecutionNode* node = nullptr;
  for (const auto& candidate : *nodes)
    if (candidate.node_id == request.execution_node_id) node = &candidate;
  if (node == nullptr) return std::unexpected(failure(Code::execution_node_offline, "node_selection"));

  // E. The input send.
  et::SendRevisionRequest send;
  send.collector_zip_path = request.collector_zip_path;
  send.project_id = request.project_id;
  send.project_display_name = request.project_display_name;
  send.parent_revision_id = request.parent_revision_id;
  send.authorization.variant = et::FriendAuthorization{node->owner_user_id, node->device_id};
  auto sent = ctx.transfer->send(request.operation_id, send);
  if (!sent) return std::unexpected(remote_render_failure_from_transfer(sent.error()));
  // The recipient reported by the send must be the chosen node's owner and device. Otherwise the
  // transfer is interrupted before anything is prepared or journaled.
  if (sent->recipient_user_id != node->owner_user_id || sent->recipient_device_id != node->device_id) {
    (void)ctx.transfer->interrupt(request.operation_id);
    return std::unexpected(failure(Code::authority_mismatch, "input_binding"));
  }
  // The values are positional and must follow the field order of the struct. Project, revision,
  // artifact and hash come from the send's result and not from the request.
  prepared.input = RemoteRenderInputAuthority{
      node->node_id,    sent->recipient_user_id, sent->recipient_device_id, RemoteRenderAuthorization::friend_ground(),
      sent->project_id, sent->revision_id,       sent->artifact_id,         sent->ciphertext_sha256};

  // F. Preparation, registration and job.
  runtime::CancellationToken cancel;
  // The token given to the admission is also the one passed on to hashing and preparation. The
  // admission is held to the end of the function, settling included.
  auto admission = admit_remote_render_operation(*ctx.runtime, request.operation_id, *session, cancel);
  if (!admission) {
    (void)ctx.transfer->interrupt(request.operation_id);
    return std::unexpected(admission.error());
  }
  bool registered = false;
  auto created = prepare_and_create(ctx, *workspace, request, *session, prepared, cancel, registered);

  // G. Settling.
  if (!created) {
    if (registered) (void)mark_remote_render_interrupted(*ctx.files, *workspace, request.operation_id);
    // The journal is asked again instead of relying on `registered`, since an entry may exist even
    // though registration reported a failure. The results of settling are dropped so that the
    // original error is returned.
    if (find_remote_render_operation(*ctx.files, *workspace, request.operation_id))
      (void)ctx.transfer->complete(request.operation_id);
    else
      (void)ctx.transfer->interrupt(request.operation_id);
    return std::unexpected(created.error());
  }
  // The job is already recorded here, so after a failed completion a repeated call goes through
  // resume, which completes the transfer without another send.
  if (auto completed = ctx.transfer->complete(request.operation_id); !completed)
    return std::unexpected(remote_render_failure_from_transfer(completed.error()));
  return RemoteRenderRequestResult{std::move(sent->progress), std::move(*created)};
}

}  // namespace brisel::remote_render
