/*
 * Carries out the page's encrypted-transfer commands, and opens the folders and projects that were
 * received. A transfer command builds a FlowContext of callbacks over the app and its session
 * broker, and checks the signed-in actor before it touches the journal. While a flow runs, its
 * journal record is held in progress, and the flow's result or exception settles it. The record
 * links one command to the next: a later restart or cancel finds the package, the authorization or
 * the destination in its payload. Adapters and a static table at the end bind these functions to
 * command names.
 */
#include "transfer_flows/transfer_commands.hpp"

#include <nlohmann/json.hpp>

#include "core/runtime/runtime.hpp"
#include "core/text.hpp"
#include "desktop/application.hpp"
#include "desktop/command_binding.hpp"
#include "desktop/opener.hpp"
#include "encrypted_transfer/archive.hpp"
#include "encrypted_transfer/crypto.hpp"
#include "transfer_flows/outgoing_send.hpp"
#include "p2p_handoff/runtime.hpp"
#include "p2p_signaling/client.hpp"
#include "engine_bridge/project_packaging.hpp"
#include "session_broker/broker.hpp"
#include "session_broker/requests.hpp"

namespace brisel::encrypted_transfer {

namespace fs = std::filesystem;

namespace {

// Gives none alike for a payload that is no object, a missing key and a value that is not a
// string, so a null or a number under the key reads as absent. Callers need no checks of their own
// before asking.
std::optional<std::string> payload_string(const json::Value& payload, const char* key) {
  const auto& tree = payload.tree();
  if (!tree.is_object()) return std::nullopt;
  auto it = tree.find(key);
  if (it == tree.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Asks for the key alone, whatever its value: for {"a": null} this is true while payload_string
// gives none. The remote render checks below depend on that difference.
bool payload_has(const json::Value& payload, const char* key) {
  return payload.tree().is_object() && payload.tree().contains(key);
}

// The commands ask for the actor here and not through ctx.current_actor directly, so that a failed
// session read gets the same wrapping in each of them.
TResult<TransferActor> session_check(const FlowContext& ctx) {
  auto actor = ctx.current_actor();
  if (!actor) return fail(wrap_transfer_outcome_unknown(actor.error()));
  return actor;
}

// A send whose artifact is still open has a session: withdraw it (a failed withdrawal is read
// once more) and let its settled state decide.
TResult<std::optional<UploadProgress>> cancellation_by_session(const FlowContext& ctx,
                                                               const OutgoingAuthority& authority) {
  using p2p_signaling::SignalingFailureKind;
  // The session id is dereferenced unchecked, so the caller must have seen that the authority has
  // one, as committed_send does.
  auto session = p2p_signaling::blocking::fetch_p2p_session(ctx.call, *authority.session_id);
  if (!session && session.error() == SignalingFailureKind::failed)
    session = p2p_signaling::blocking::get_p2p_session(ctx.call, *authority.session_id);
  // A session that is gone proves neither a commit nor its absence, so the cancel is refused with
  // an unknown outcome instead of being taken as done. Other failures are mapped as ordinary
  // session read failures.
  if (!session) {
    if (session.error() == SignalingFailureKind::session_gone)
      return fail(transfer_failure("transfer_outcome_unknown",
                                   "The Handoff artifact outcome must be reconciled before cancellation."));
    return fail(map_session_read_failure(session.error()));
  }
  // The session must be shown to belong to this authority before its state may decide anything. A
  // mismatch ends here as a failure, which the cancel turns into a refusal that keeps the record.
  BRISEL_TRY_VOID(check_sender_session(authority, *session));
  return check_outgoing_cancellation(authority, *session);
}

// Whether an interrupted send was committed after all; none: it may be cancelled.
TResult<std::optional<UploadProgress>> committed_send(const FlowContext& ctx, std::string_view operation_id) {
  // The answer has three forms: a failure means that the outcome could not be settled, an empty
  // optional that the cancel may go on, and a value that the send was committed, with the progress
  // to report. The caller must keep the first two apart, since only the empty optional allows the
  // record to be discarded.
  BRISEL_TRY(fs::path folder, private_transfer_dir(ctx.journal, operation_id));
  BRISEL_TRY(auto loaded,
             load_outgoing_authority_with_recovery(folder / outgoing_authority_file_name, *ctx.journal.fs));
  // Without a stored authority there is nothing to reconcile with the service, so the send counts
  // as not committed.
  if (!loaded) return std::optional<UploadProgress>{};
  // The authority is looked up by folder, so the id inside it is compared too: one written for
  // another operation must not decide this one's fate.
  if (loaded->operation_id != operation_id) return fail(failures::integrity_mismatch());
  BRISEL_TRY(OutgoingReconciliationOutcome outcome, reconcile_outgoing_handoff(ctx, *loaded));
  using Kind = OutgoingReconciliationOutcome::Kind;
  // A committed outcome ends the question. An open one is decided by its session if the authority
  // names one; an open outcome without a session, like any other kind, leaves the send free to be
  // cancelled.
  if (outcome.kind == Kind::committed)
    return std::optional<UploadProgress>{committed_progress_from_authority(*loaded, outcome.transport)};
  if (outcome.kind == Kind::open && loaded->session_id) return cancellation_by_session(ctx, *loaded);
  return std::optional<UploadProgress>{};
}

// Runs the flow of a record that this command holds in progress. An exception out of it still
// settles the record, interrupted, before it goes on: a record left in progress would be neither
// listed nor cancellable, and would refuse every new send, until the client restarts.
template <class F>
auto settled_on_throw(const JournalContext& journal, std::string_view operation_id, F&& flow) -> decltype(flow()) {
  // Only exceptions are handled here; a returned failure passes through untouched, so the flow
  // must settle that itself, as the restart and the download do with settle_transfer_result.
  try {
    return flow();
  } catch (...) {
    try {
      (void)mark_transfer_interrupted(journal, operation_id);
    } catch (...) {  // NOLINT(bugprone-empty-catch): the first exception is the one passed on
    }
    // The inner handler has ended by now, so the bare throw passes on the flow's exception even
    // when marking the record threw one of its own.
    throw;
  }
}

// The cancel of a record claimed by this command (in progress, so that no restart can start
// under the clean-up). Every way out settles it: cancelled and removed, completed (a send found
// committed), or interrupted again (the cancel was refused).
TResult<CancelReply> cancel_claimed_transfer(const FlowContext& ctx, const TransferRecord& record) {
  // A view into the record's own string, so the record must outlive each use of it in this
  // function.
  const std::string_view operation_id = record.operation_id;
  // Puts the record back to interrupted before reporting why the cancel was refused, so that the
  // user can list it and try again. If the marking fails, that failure is returned in place of the
  // reason.
  auto refuse = [&](TransferFailure failure) -> TResult<CancelReply> {
    BRISEL_TRY_VOID(mark_transfer_interrupted(ctx.journal, operation_id));
    return fail(std::move(failure));
  };
  // A receive has no package or sender's authority to reconcile: its staging goes first, while the
  // record still names the operation, and then the record itself.
  if (record.direction == TransferDirection::incoming) {
    remove_recorded_staging(ctx.journal, operation_id);
    BRISEL_TRY_VOID(discard_transfer_operation(ctx.journal, operation_id));
    return CancelReply{"cancelled", std::nullopt};
  }
  // The outcome is settled before any file is removed. If it can't be learned, the cancel is
  // refused with the package still in place, so the transfer can still be restarted.
  auto committed = committed_send(ctx, operation_id);
  if (!committed) return refuse(std::move(committed).error());
  const auto zip = payload_string(record.payload, "collector_zip_path");
  // Tested by key and not by string value, so a payload with a null under this key is not treated
  // as a plain send and its package is not removed below.
  const bool remote_input = payload_has(record.payload, "remote_render_operation_id");
  // A remote render's retained input must go with its record; a plain send's package is only
  // tidied away.
  if (payload_string(record.payload, "remote_render_operation_id") && zip && fs::exists(text::path_from_text(*zip))) {
    // A missing callback counts as a failed removal, since the input would stay on disk with no
    // record pointing to it. A package that is already gone skips this step, so a cancel repeated
    // after an earlier removal is not blocked by it.
    if (!ctx.remove_package || !ctx.remove_package(*zip))
      return refuse(transfer_failure("transfer_cleanup_failed", "The retained remote input could not be cleaned up."));
  }
  // The result is dropped on purpose: a leftover package of a plain send must not keep the cancel
  // from finishing.
  if (!remote_input && zip && ctx.remove_package) (void)ctx.remove_package(*zip);
  // The outer result was checked above, so this tests the optional inside it: a value means that
  // the send was committed. The reply then carries its progress, so the page can show a finished
  // send instead of a cancelled one.
  if (*committed) {
    // A committed send is done, whatever it carried, and goes as a completed send goes: a
    // committed remote render input belongs to its render (journaled with it, or sent anew by
    // a new request), and kept here it would refuse every later send of this user.
    BRISEL_TRY_VOID(complete_journal_operation(ctx.journal, operation_id));
    return CancelReply{"already_committed", std::move(**committed)};
  }
  BRISEL_TRY_VOID(discard_transfer_operation(ctx.journal, operation_id));
  return CancelReply{"cancelled", std::nullopt};
}

}  // namespace

// Fills in the callbacks that need only a broker and leaves progress events and the peer-to-peer
// send to client_flow_context. The broker must not be null, because the callbacks dereference it
// without a check.
FlowContext broker_flow_context(JournalContext journal, std::shared_ptr<session_broker::SessionBroker> broker) {
  FlowContext ctx;
  ctx.journal = std::move(journal);
  // The callbacks capture this pointer by value, so the context and its copies keep the broker
  // alive for as long as they hold the callbacks.
  std::shared_ptr<session_broker::SessionBroker> b = std::move(broker);
  ctx.call = [b](const std::string& method, const std::string& path, const session_broker::Headers& headers,
                 std::optional<std::string> body, std::optional<std::size_t> max_body) {
    return session_broker::authorized_request(*b, method, path, headers, std::move(body), max_body);
  };
  ctx.wait = real_wait();
  ctx.current_actor = [b]() -> TResult<TransferActor> {
    auto session = b->current_session();
    if (!session) return fail(transfer_failure(session.error().code, session.error().message));
    return TransferActor{session->user.id, session->device.id};
  };
  // Finds the private transport identity of the signed-in device for one key version. The
  // credential's name is built from the environment, device id and version, so another version or
  // device looks under its own name. A missing session and a failed store read give the same
  // failure, while a failure to build the name passes through as it is.
  ctx.read_transport_identity = [b](std::uint32_t key_version) -> TResult<std::string> {
    auto session = b->current_session();
    if (!session) return fail(failures::transport_key_unavailable());
    BRISEL_TRY(std::string name, transport_key_credential_name(b->environment(), session->device.id, key_version));
    auto stored = b->credential_store().read_credential(name);
    if (!stored) return fail(failures::transport_key_unavailable());
    return std::move(*stored);
  };
  // True only if a packaging context was found and the removal succeeded; both kinds of failure
  // come back as false, with no reason given.
  ctx.remove_package = [](const std::string& path) {
    auto packaging = project_packaging::client_packaging_context();
    return packaging &&
           project_packaging::remove_handoff_package_file(*packaging, text::path_from_text(path).native()).has_value();
  };
  return ctx;
}

FlowContext client_flow_context(desktop::App& app, session_broker::SessionBroker& broker) {
  auto journal = journal_context(app);
  // The registered broker is shared; one that is not registered outlives the command anyway.
  auto shared = app.state<session_broker::SessionBroker>();
  // The empty deleter makes this pointer non-owning, so the broker is not destroyed when the last
  // copy goes. A context built this way must not outlive the broker passed in.
  if (!shared) shared = std::shared_ptr<session_broker::SessionBroker>(&broker, [](session_broker::SessionBroker*) {});
  FlowContext ctx = broker_flow_context(journal ? *journal : JournalContext{}, std::move(shared));
  // The event callback keeps its own copy of the app handle, so it does not refer to the reference
  // parameter after this function returns.
  desktop::App handle = app;
  ctx.emit_progress = [handle](const TransferProgressEvent& event) {
    handle.emit(std::string(transfer_progress_event), json::write_compact(event));
  };
  // The peer-to-peer callbacks are set only for a registered broker, because the signaling client
  // takes a shared pointer of its own. The lookup is repeated since the earlier pointer was moved
  // into the context.
  if (auto registered = app.state<session_broker::SessionBroker>()) {
    ctx.send_outgoing_p2p = p2p_handoff::outgoing_p2p_road(
        p2p_webrtc::P2pDriverContext{p2p_signaling::broker_signaling_client(app.runtime(), std::move(registered))});
    // Captures the runtime by address, so the app's runtime must outlive the context.
    ctx.prepare_outgoing_p2p = [rt = &app.runtime()] { p2p_webrtc::prepare_p2p_stack(*rt); };
  }
  return ctx;
}

TStatus ensure_outgoing_transfer_available(const FlowContext& ctx) {
  BRISEL_TRY(TransferActor actor, session_check(ctx));
  return ensure_no_pending_outgoing_transfer(ctx.journal, actor.user_id, actor.device_id);
}

namespace {

// A send refused before its record exists leaves its prepared package to nobody (the page keeps a
// package only for an interrupted record): it goes, unless a record of the journal holds the same
// package, or the journal cannot tell.
void remove_unrecorded_package(const FlowContext& ctx, const std::string& zip) {
  // With no callback or no package path there is nothing to remove, and the journal lock is not
  // taken.
  if (!ctx.remove_package || zip.empty()) return;
  {
    // The inner block ends the guard's life before the package is removed, so the journal lock is
    // held only for the search and not during the file removal.
    auto guard = lock_transfer_journal(ctx.journal);
    if (!guard) return;
    auto journal = load_transfer_journal(ctx.journal);
    if (!journal) return;
    // The search covers records of every actor, direction and state. A record without a package
    // path gives none, which never equals the path sought, so it can't protect the package by
    // accident.
    for (const auto& record : journal->operations)
      if (payload_string(record.payload, "collector_zip_path") == zip) return;
  }
  (void)ctx.remove_package(zip);
}

}  // namespace

TResult<UploadProgress> send_encrypted_revision(const FlowContext& ctx, p2p_handoff::HandoffP2pRuntime& runtime,
                                                const SendRevisionRequest& request) {
  // Until the record exists, this function answers for the prepared package, so both early exits
  // remove it unless the journal still refers to it. Once begun, the journal names the package,
  // and the record's settlement decides what follows.
  auto actor = session_check(ctx);
  if (!actor) {
    remove_unrecorded_package(ctx, request.collector_zip_path);
    return fail(std::move(actor).error());
  }
  auto begun = begin_transfer_operation(ctx.journal, TransferDirection::outgoing, actor->user_id, actor->device_id,
                                        request.project_display_name, build_outgoing_journal_payload(request));
  if (!begun) {
    remove_unrecorded_package(ctx, request.collector_zip_path);
    return fail(std::move(begun).error());
  }
  const std::string id = std::move(*begun);
  // The send settles its record itself when it throws.
  return settle_transfer_result(ctx.journal, id, run_outgoing_transfer(ctx, request, runtime, id));
}

// Starts from the journal's rows for this actor and completes the outgoing ones with what a resume
// needs. Incoming rows are left as the journal step gave them.
TResult<std::vector<InterruptedTransferSummary>> list_interrupted_transfers(const FlowContext& ctx) {
  BRISEL_TRY(TransferActor actor, session_check(ctx));
  BRISEL_TRY(auto rows, collect_interrupted_transfers(ctx.journal, actor.user_id, actor.device_id));
  for (auto& row : rows) {
    if (row.direction != TransferDirection::outgoing) continue;
    // The record is read again for its payload, which the summary row doesn't carry. If it has
    // gone or can't be read, the whole list fails, not just this row.
    BRISEL_TRY(TransferRecord record, find_transfer_operation(ctx.journal, row.operation_id));
    const std::string zip = payload_string(record.payload, "collector_zip_path").value_or("");
    if (record.payload.tree().is_object()) {
      const auto authorization = record.payload.tree().find("authorization");
      if (authorization != record.payload.tree().end() && authorization->is_object()) {
        // The authorization is wrapped as a value of its own so that payload_string can read it. A
        // member of another type or a missing one stays absent and is then left out of the row's
        // JSON.
        const json::Value recipient(*authorization);
        row.recipient_user_id = payload_string(recipient, "recipient_user_id");
        row.recipient_device_id = payload_string(recipient, "recipient_device_id");
        row.authorization_kind = payload_string(recipient, "kind");
        row.invite_id = payload_string(recipient, "invite_id");
        row.claim_id = payload_string(recipient, "claim_id");
      }
    }
    row.project_id = payload_string(record.payload, "project_id");
    if (!zip.empty()) {
      // An unreadable package only leaves the fingerprint absent; whether the row can be restarted
      // is decided separately below.
      if (auto fingerprint = read_collector_source_fingerprint(text::path_from_text(zip)))
        row.source_fingerprint_sha256 = *fingerprint;
    }
    BRISEL_TRY(fs::path folder, private_transfer_dir(ctx.journal, row.operation_id));
    auto reason = outgoing_restart_blocker(folder, text::path_from_text(zip), *ctx.journal.fs);
    // The remote render reason is used only when nothing else blocks the restart, so a more
    // specific reason is not overwritten. For example, a remote input with no other blocker gets
    // can_restart false and "remote_render_recovery_required", while a plain send with none keeps
    // can_restart true and no reason.
    if (!reason && row.remote_render_operation_id) reason = "remote_render_recovery_required";
    row.restart_blocked_reason = reason;
    row.can_restart = !reason.has_value();
  }
  return rows;
}

TResult<CancelReply> cancel_interrupted_transfer(const FlowContext& ctx, std::string_view operation_id) {
  BRISEL_TRY(TransferActor actor, session_check(ctx));
  BRISEL_TRY(TransferRecord record, find_transfer_operation(ctx.journal, operation_id));
  // Both user and device must match: the same user on a second device is refused, because the
  // transfer belongs to the device that began it.
  if (record.actor_user_id != actor.user_id || record.actor_device_id != actor.device_id)
    return fail(transfer_failure("transfer_session_mismatch",
                                 "Sign in on the original Brisel account and device to cancel this transfer."));
  // A transfer that is running is refused before anything of it is touched: its package, its
  // authority's temporaries, its staging folder and its peer-to-peer session are still in use.
  if (record.state == TransferState::in_progress) return fail(journal_failures::not_restartable());
  // A finished record that was left behind only goes.
  if (is_terminal(record.state)) {
    BRISEL_TRY_VOID(cancel_transfer_operation(ctx.journal, operation_id));
    return CancelReply{"cancelled", std::nullopt};
  }
  // Held in progress while the clean-up runs; a restart or cancel begun meanwhile is refused.
  BRISEL_TRY(TransferRecord claimed,
             claim_transfer_for_restart(ctx.journal, operation_id, actor.user_id, actor.device_id));
  // The claim comes before this guard, so a refused claim leaves the record alone. From here a
  // returned refusal is settled inside the flow and an exception by the guard.
  return settled_on_throw(ctx.journal, operation_id, [&] { return cancel_claimed_transfer(ctx, claimed); });
}

namespace {

// The restart of a record claimed by the command, up to its outcome (settled by the caller).
TResult<RestartReply> restart_claimed(const FlowContext& ctx, p2p_handoff::HandoffP2pRuntime& runtime,
                                      const TransferRecord& record, std::string_view operation_id) {
  const auto zip = payload_string(record.payload, "collector_zip_path");
  // This failure stands if the payload can't be read as a restart of the record's direction. The
  // caller then settles it like any failed flow, so the record does not stay in progress.
  TResult<RestartReply> outcome = fail(failures::invalid_response());
  if (record.direction == TransferDirection::outgoing) {
    if (auto restart = json::from_value<OutgoingRestart>(record.payload)) {
      // The members are filled by position, so their order must follow the declaration of
      // SendRevisionRequest.
      SendRevisionRequest request{restart->collector_zip_path, "",
                                  restart->project_id,         restart->project_display_name,
                                  restart->parent_revision_id, restart->authorization};
      auto sent = run_outgoing_transfer(ctx, request, runtime, operation_id);
      if (sent) {
        // The package goes only after a successful send. A failed restart doesn't remove it here,
        // so a later attempt can use it again, and a failed removal doesn't turn a finished send
        // into an error.
        if (zip && ctx.remove_package) (void)ctx.remove_package(*zip);
        outcome = RestartReply{"outgoing", std::move(*sent), std::nullopt};
      } else {
        outcome = fail(std::move(sent).error());
      }
    }
  } else if (auto restart = json::from_value<IncomingRestart>(record.payload)) {
    auto received = run_incoming_download(ctx, runtime, restart->handoff, restart->destination, operation_id);
    if (received)
      outcome = RestartReply{"incoming", std::nullopt, std::move(*received)};
    else
      outcome = fail(std::move(received).error());
  }
  return outcome;
}

}  // namespace

TResult<RestartReply> restart_interrupted_transfer(const FlowContext& ctx, p2p_handoff::HandoffP2pRuntime& runtime,
                                                   std::string_view operation_id) {
  BRISEL_TRY(TransferActor actor, session_check(ctx));
  BRISEL_TRY(TransferRecord record, find_transfer_operation(ctx.journal, operation_id));
  if (record.actor_user_id != actor.user_id || record.actor_device_id != actor.device_id)
    return fail(transfer_failure("transfer_session_mismatch", "Sign in on the original account and device."));
  // Refused before the claim, so the record keeps its state and can still be cancelled. The key
  // alone is enough to refuse, even with a null value.
  if (payload_has(record.payload, "remote_render_operation_id"))
    return fail(transfer_failure("remote_render_recovery_required",
                                 "Retry the original Render request or cancel its input transfer."));
  BRISEL_TRY_VOID(claim_transfer_for_restart(ctx.journal, operation_id, actor.user_id, actor.device_id));
  return settled_on_throw(ctx.journal, operation_id, [&] {
    // The flow runs first, as an argument, and its outcome then settles the record. The
    // surrounding guard is there for exceptions, from the flow or from the settlement.
    return settle_transfer_result(ctx.journal, operation_id, restart_claimed(ctx, runtime, record, operation_id));
  });
}

TResult<IncomingTransferResult> download_incoming_handoff(const FlowContext& ctx,
                                                          p2p_handoff::HandoffP2pRuntime& runtime,
                                                          const IncomingHandoff& handoff,
                                                          const std::string& destination) {
  BRISEL_TRY(TransferActor actor, session_check(ctx));
  // The handoff and the destination are journaled before any download begins, so that an
  // interrupted receive can be restarted from its record alone.
  BRISEL_TRY(std::string id, begin_transfer_operation(ctx.journal, TransferDirection::incoming, actor.user_id,
                                                      actor.device_id, handoff.project.display_name,
                                                      build_incoming_journal_payload(handoff, destination)));
  return settled_on_throw(ctx.journal, id, [&] {
    return settle_transfer_result(ctx.journal, id, run_incoming_download(ctx, runtime, handoff, destination, id));
  });
}

// ---- the command rows ------------------------------------------------------------------------

namespace {

// The argument structs mirror the JSON that the page sends. They stand in an unnamed namespace
// that is closed here and opened again below, because their traits must be specialized inside
// brisel::json before the adapters use them.
struct SendArgs {
  SendRevisionRequest request;
};
struct OperationArgs {
  std::string operationId;  // NOLINT: the page's key
};
struct DownloadArgs {
  IncomingHandoff handoff;
  std::string destination;
};
struct OpenFolderArgs {
  std::string workspacePath;  // NOLINT
};
struct OpenProjectArgs {
  std::string workspacePath;  // NOLINT
  std::string projectPath;    // NOLINT
};

}  // namespace
}  // namespace brisel::encrypted_transfer

namespace brisel::json {
// Writes the JSON traits of one argument struct. The field list is expanded inside the
// specialization, which is why the uses can write &R:: for the struct's members; the variadic part
// lets a list hold several fields. The closing semicolon comes from each use.
#define BRISEL_TF_ARGS(T, ...)                              \
  template <>                                               \
  struct RecordTraits<brisel::encrypted_transfer::T> {      \
    using R = brisel::encrypted_transfer::T;                \
    static constexpr std::string_view name = #T;            \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
    static constexpr Unknown unknown = Unknown::skip;       \
    static constexpr bool array_form = false;               \
  }
BRISEL_TF_ARGS(SendArgs, field("request", &R::request));
BRISEL_TF_ARGS(OperationArgs, field("operationId", &R::operationId));
BRISEL_TF_ARGS(DownloadArgs, field("handoff", &R::handoff), field("destination", &R::destination));
BRISEL_TF_ARGS(OpenFolderArgs, field("workspacePath", &R::workspacePath));
BRISEL_TF_ARGS(OpenProjectArgs, field("workspacePath", &R::workspacePath), field("projectPath", &R::projectPath));
#undef BRISEL_TF_ARGS
}  // namespace brisel::json

namespace brisel::encrypted_transfer {
namespace {

using Runtime = p2p_handoff::HandoffP2pRuntime;
using Broker = session_broker::SessionBroker;

// The adapters give the bound functions the parameters that the command table expects. Each call
// builds a new context, so a change of session or broker is seen by the next command.
Status<TransferFailure> available_command(desktop::App& app, Broker& broker) {
  return ensure_outgoing_transfer_available(client_flow_context(app, broker));
}
Result<UploadProgress, TransferFailure> send_command(desktop::App& app, Broker& broker, Runtime& runtime,
                                                     const SendArgs& a) {
  return send_encrypted_revision(client_flow_context(app, broker), runtime, a.request);
}
Result<std::vector<InterruptedTransferSummary>, TransferFailure> list_command(desktop::App& app, Broker& broker) {
  return list_interrupted_transfers(client_flow_context(app, broker));
}
Result<CancelReply, TransferFailure> cancel_command(desktop::App& app, Broker& broker, const OperationArgs& a) {
  return cancel_interrupted_transfer(client_flow_context(app, broker), a.operationId);
}
Result<RestartReply, TransferFailure> restart_command(desktop::App& app, Broker& broker, Runtime& runtime,
                                                      const OperationArgs& a) {
  return restart_interrupted_transfer(client_flow_context(app, broker), runtime, a.operationId);
}
Result<std::vector<IncomingHandoff>, TransferFailure> list_incoming_command(desktop::App& app, Broker& broker) {
  const FlowContext ctx = client_flow_context(app, broker);
  // Only the check matters here, so the actor is dropped: without a session the command fails
  // before it asks for the list.
  BRISEL_TRY_VOID(session_check(ctx));
  return list_incoming_handoffs(ctx);
}
Result<IncomingTransferResult, TransferFailure> download_command(desktop::App& app, Broker& broker, Runtime& runtime,
                                                                 const DownloadArgs& a) {
  return download_incoming_handoff(client_flow_context(app, broker), runtime, a.handoff, a.destination);
}

Status<TransferFailure> open_folder_command(const OpenFolderArgs& a) {
  std::error_code ec;
  // Resolves links and relative parts first and fails if the path doesn't exist. The directory and
  // workspace checks and the opening then all use this one resolved path, not the text that came
  // from the page.
  const fs::path canonical = fs::canonical(text::path_from_text(a.workspacePath), ec);
  if (ec || !fs::is_directory(canonical, ec)) return fail(failures::materialization_failed());
  if (!is_received_workspace(canonical)) return fail(failures::received_project_invalid());
  // The sentence is the page's own; the system's reason goes in the detail, shown under it.
  if (auto opened = desktop::Opener::open_path(canonical.string()); !opened) {
    TransferFailure failure =
        transfer_failure("open_folder_failed", "The file manager could not open the received workspace folder.");
    failure.detail = opened.error().message;
    return fail(std::move(failure));
  }
  return {};
}
Status<TransferFailure> open_project_command(const OpenProjectArgs& a) {
  const fs::path workspace = text::path_from_text(a.workspacePath);
  // The project path is resolved against the workspace first, and the resolved result is what gets
  // opened. A path that can't be resolved ends the command before the system is asked to open
  // anything.
  BRISEL_TRY(std::string project, resolve_received_project(workspace, text::path_from_text(a.projectPath)));
  if (!is_received_workspace(workspace)) return fail(failures::received_project_invalid());
  if (auto opened = desktop::Opener::open_path(project); !opened) {
    TransferFailure failure =
        transfer_failure("flp_association_unavailable",
                         "The system could not open this FL Studio project. Check which application opens .flp files.");
    failure.detail = opened.error().message;
    return fail(std::move(failure));
  }
  return {};
}

// Turns a stopped task into this module's failure type, so the page gets the same kind of error as
// from a command that ran to its end.
TransferFailure stopped(const runtime::TaskFailure& f) { return transfer_task_stopped(f.message); }

}  // namespace

// The names in braces follow the adapters' parameters: "broker" for those that take the broker,
// "p2p_handoff" added for those that take the runtime. A new row must keep the two in step. The
// two open commands take neither and run synchronously. The table and its rows are static, so the
// returned reference stays valid.
const commands::CommandTable& transfer_flow_command_table() {
  using commands::row;
  using enum commands::Execution;
  // The flows block on files, encryption and the service: every task runs on the blocking pool.
  static constexpr commands::CommandRow rows[] = {
      row<&available_command>("ensure_outgoing_transfer_available", task_blocking, {"broker"}),
      row<&send_command>("send_encrypted_revision", task_blocking, {"broker", "p2p_handoff"}),
      row<&list_command>("list_interrupted_transfers", task_blocking, {"broker"}),
      row<&cancel_command>("cancel_interrupted_transfer", task_blocking, {"broker"}),
      row<&restart_command>("restart_interrupted_transfer", task_blocking, {"broker", "p2p_handoff"}),
      row<&list_incoming_command>("list_incoming_handoffs", task_blocking, {"broker"}),
      row<&download_command>("download_incoming_handoff", task_blocking, {"broker", "p2p_handoff"}),
      row<&open_folder_command>("open_received_folder", sync),
      row<&open_project_command>("open_received_project", sync),
  };
  static constexpr commands::CommandTable table{"transfer_flows", &commands::stopped<&stopped>, rows};
  return table;
}

}  // namespace brisel::encrypted_transfer
