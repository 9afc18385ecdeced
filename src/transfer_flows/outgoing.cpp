/*
 * Takes one outgoing send from a Collector ZIP to a committed handoff, over a peer-to-peer session
 * or the relay, and lets a cut-off send resume. The outer entry point wraps a driver, which
 * registers the send and makes a run of the pipeline, plus a second one if the first failed for a
 * retryable service cause. The state that runs share is the authority file in the operation's
 * private folder: its phase moves forward from prepared, and each move is written before the work
 * that relies on it. A run must have the ciphertext in place before the authority, declare before
 * it reconciles, and reconcile before it picks a road. The relay road commits first and uploads
 * only if the service finds the artifact incomplete.
 */
#include "transfer_flows/outgoing.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "encrypted_transfer/archive.hpp"
#include "encrypted_transfer/crypto.hpp"
#include "p2p_handoff/runtime.hpp"
#include "p2p_signaling/client.hpp"

namespace brisel::encrypted_transfer {

namespace fs = std::filesystem;
using session_broker::BrokerResult;
using session_broker::Headers;
using session_broker::ServiceResponse;

namespace {

// Six waits allow seven attempts and add up to 31.5 seconds. The loops that use this table compare
// their counter with its size, so adding or removing an entry changes the number of attempts in
// all of them.
constexpr std::array<int, 6> retry_waits_ms = {500, 1000, 2000, 4000, 8000, 16000};

// Only these two service codes count as passing trouble. Any other code ends a retry loop at once
// and is reported as it stands.
bool is_retryable_code(std::string_view code) {
  return code == "server_unavailable" || code == "artifact_storage_unavailable";
}

// A null flag means the send cannot be cancelled, not that it has been.
bool is_cancelled(const std::shared_ptr<CancelFlag>& cancel) { return cancel && cancel->load(); }

// The code comes from the restart check and says which condition failed; the message stays the
// same for all of them.
TransferFailure local_files_missing(const std::string& code) {
  return transfer_failure(code, "The local files required for this transfer are unavailable.");
}

// Takes the code that the reconciliation gave, so the caller can tell terminal results apart
// although the text is shared.
TransferFailure terminal_failure(const std::string& code) {
  return transfer_failure(code, "This transfer can no longer continue. Its local recovery files have been retained.");
}

// Unwraps the service's reply and hands on only its data. A body that does not parse as the
// expected record becomes an invalid-response failure, with no detail of the parse error.
template <class T>
TResult<T> read_envelope(std::string_view body) {
  auto read = json::read<Envelope<T>>(body);
  if (!read) return fail(failures::invalid_response());
  return std::move(read->data);
}

// dump() throws when a string is not valid UTF-8, which text such as the project's display name
// could cause. The catch turns that into an ordinary failure, so it does not leave the send as an
// exception.
TResult<std::string> json_body(const nlohmann::json& body) {
  try {
    return body.dump();
  } catch (...) {
    return fail(failures::invalid_response());
  }
}

// Work files of this operation's earlier runs, cut off before they were moved into place.
void remove_stale_work_files(const FlowContext& ctx, const fs::path& folder, std::string_view suffix) {
  // Clearing up is best effort: a folder that cannot be listed or a file that cannot be removed
  // does not stop the send.
  auto entries = ctx.journal.fs->list_directory(folder);
  if (!entries) return;
  for (const auto& entry : *entries)
    if (entry.type == fs_seam::EntryType::regular && entry.name.ends_with(suffix))
      (void)ctx.journal.fs->remove(folder / entry.name);
}

}  // namespace

// Filters a stream of byte counts down to those worth an event. The returned callback owns copies
// of the sink and the identifier, so it does not depend on the context or on the caller's string
// staying alive.
BytesDone paced_progress(const FlowContext& ctx, std::string_view operation_id, TransferPhase phase) {
  if (!ctx.emit_progress) return {};
  // Kept behind a shared pointer because the callback must be copyable and a mutex is not. Copies
  // of one callback therefore share one last count and one pace.
  struct State {
    std::mutex mutex;
    std::optional<std::uint64_t> last;
  };
  return [emit = ctx.emit_progress, id = std::string(operation_id), phase, state = std::make_shared<State>()](
             std::uint64_t done, std::uint64_t total) {
    {
      std::lock_guard lock(state->mutex);
      // For a total of 1 GiB the step is 8 MiB; for 128 MiB or less it is the 1 MiB floor.
      const std::uint64_t step = std::max<std::uint64_t>(std::uint64_t{1} << 20, total / 128);
      const auto& last = state->last;
      // The test for a lower count must come before the subtraction, as these are unsigned: with a
      // last count of 40 MiB and a new one of 10 MiB, the difference would wrap. The final count
      // is due even when less than a step has passed, but is not repeated once reported.
      const bool due = !last || done < *last || (done == total && *last != total) || done - *last >= step;
      if (!due) return;
      state->last = done;
    }
    // The sink is called after the lock is released, so a slow sink does not hold up other threads
    // that report counts. The two zeros are the part counts, which have no meaning in a phase
    // counted in bytes alone.
    TransferProgressEvent event{id, 0, 0, done, total, phase};
    emit(event);
  };
}

namespace {

// Changes the phase in memory first and then writes the whole authority. If the write fails,
// memory is ahead of the file, so callers must give up the run and let the next one load the file.
TStatus write_phase(const FlowContext& ctx, const fs::path& path, OutgoingAuthority& authority, OutgoingPhase phase) {
  authority.phase = phase;
  return write_outgoing_authority(path, authority, *ctx.journal.fs);
}

// Bounds a declaration before it is used to check a file: the envelope version must equal the
// current one, and the size must lie between 1 and the maximum, both included.
bool valid_declaration(const CiphertextDeclaration& d) {
  return d.envelope_version == envelope_version && d.ciphertext_bytes >= 1 &&
         d.ciphertext_bytes <= max_ciphertext_bytes && check_sha256_hex(d.ciphertext_sha256).has_value() &&
         is_transfer_identifier(d.transfer_id);
}

// Builds the body from the authority alone, so a resumed run declares exactly the values of the
// run that encrypted the package. That makes the call fit to repeat, both in the retry loop and
// after a restart.
TStatus declare_ciphertext(const FlowContext& ctx, const OutgoingAuthority& a) {
  BRISEL_TRY(std::string artifact_id, parse_service_identifier(a.artifact_id));
  nlohmann::json body = {{"revision",
                          {{"source_fingerprint_commitment", a.source_fingerprint_commitment},
                           {"package_manifest_commitment", a.package_manifest_commitment}}},
                         {"artifact",
                          {{"envelope_version", a.declaration.envelope_version},
                           {"recipient_key_version", a.recipient_key_version},
                           {"ciphertext_bytes", a.declaration.ciphertext_bytes},
                           {"part_size", part_size},
                           {"part_count", a.part_count},
                           {"ciphertext_sha256", a.declaration.ciphertext_sha256}}}};
  BRISEL_TRY(std::string text, json_body(body));
  auto reply = call_with_retry(ctx, "PUT", "/v1/artifact-drafts/" + artifact_id + "/declaration",
                               {{"Content-Type", "application/json"}}, text);
  if (!reply) return fail(wrap_transfer_outcome_unknown(reply.error().code));
  return {};
}

// Preflight, draft and encryption of a send that has no authority yet; ends with the first
// authority written in phase "prepared".
TResult<OutgoingAuthority> prepare_send(const FlowContext& ctx, const SendRevisionRequest& request,
                                        std::string_view operation_id, const fs::path& folder,
                                        const std::shared_ptr<CancelFlag>& cancel) {
  const fs::path zip = text::path_from_text(request.collector_zip_path);
  // A fingerprint given by the caller is taken as it is; only an empty one is read from the ZIP.
  // Both go through the same format check below.
  std::string fingerprint = request.source_fingerprint_sha256;
  if (fingerprint.empty()) {
    BRISEL_TRY(fingerprint, read_collector_source_fingerprint(zip));
  }
  BRISEL_TRY_VOID(check_sha256_hex(fingerprint));
  BRISEL_TRY_VOID(check_collector_zip(zip));
  // A package whose manifest cannot fit is refused before anything is asked of the service.
  BRISEL_TRY_VOID(check_handoff_manifest_fits(zip, request.parent_revision_id,
                                              request.authorization.recipient_user_id(),
                                              request.authorization.recipient_device_id(), fingerprint));
  // Room is checked while nothing exists at the service yet, so a full disk does not leave a draft
  // behind.
  BRISEL_TRY(bool room, outgoing_storage_available(zip, folder));
  if (!room) return fail(failures::storage_capacity());
  if (is_cancelled(cancel)) return fail(failures::cancelled());

  // Preflight.
  nlohmann::json preflight_body = {{"authorization", transfer_authorization_to_value(request.authorization).tree()}};
  BRISEL_TRY(std::string preflight_text, json_body(preflight_body));
  // Preflight and draft are not retried in place. A failure ends this run, and the driver decides
  // from its cause code whether to start another.
  auto preflight_reply =
      ctx.call("POST", "/v1/transfer-preflights", {{"Content-Type", "application/json"}}, preflight_text, std::nullopt);
  if (!preflight_reply) return fail(wrap_transfer_outcome_unknown(preflight_reply.error().code));
  BRISEL_TRY(Preflight preflight, read_envelope<Preflight>(preflight_reply->body));
  // The reply must name the same user and device that the request authorizes. Otherwise the send
  // stops before a draft is created for the wrong recipient.
  if (!validate_transport_key(preflight.transport_key) ||
      preflight.recipient.user_id != request.authorization.recipient_user_id() ||
      preflight.recipient.device_id != request.authorization.recipient_device_id())
    return fail(failures::integrity_mismatch());
  if (is_cancelled(cancel)) return fail(failures::cancelled());

  // Draft, with the same key in every run of the operation.
  nlohmann::json draft_body = {
      {"preflight_id", preflight.preflight_id},
      {"project",
       {{"project_id", request.project_id ? nlohmann::json(*request.project_id) : nlohmann::json(nullptr)},
        {"display_name", request.project_display_name}}},
      {"parent_revision_id",
       request.parent_revision_id ? nlohmann::json(*request.parent_revision_id) : nlohmann::json(nullptr)}};
  BRISEL_TRY(std::string draft_text, json_body(draft_body));
  // A run that stopped after this call but before the authority was written comes here again. The
  // key depends only on the purpose and the operation, so the service can recognise the repeat
  // instead of opening a second draft.
  auto draft_reply = ctx.call("POST", "/v1/artifact-drafts",
                              {{"Content-Type", "application/json"},
                               {"Idempotency-Key", artifact_idempotency_key("handoff-draft", operation_id)}},
                              draft_text, std::nullopt);
  if (!draft_reply) return fail(wrap_transfer_outcome_unknown(draft_reply.error().code));
  BRISEL_TRY(Draft draft, read_envelope<Draft>(draft_reply->body));
  if (!validate_transport_key(draft.transport_key)) return fail(failures::integrity_mismatch());
  // These identifiers are stored in the authority, and the artifact's goes into request paths in
  // later steps, so a malformed one is refused before any encryption is done.
  if (!is_transfer_identifier(draft.artifact_id) || !is_transfer_identifier(draft.project_id) ||
      !is_transfer_identifier(draft.revision_id) || !is_transfer_identifier(draft.handoff_id))
    return fail(failures::invalid_response());
  if (is_cancelled(cancel)) return fail(failures::cancelled());

  // Encryption into a work file, moved into place once complete.
  remove_stale_work_files(ctx, folder, "-upload.age");
  ArtifactIdentifiers ids{draft.artifact_id, draft.project_id, draft.revision_id};
  // The package is sealed to the key from the draft, not the one from the preflight; the authority
  // below records that same key's version.
  BRISEL_TRY(SealedPackage sealed,
             seal_outgoing_package(zip, ids, request.parent_revision_id, request.authorization.recipient_user_id(),
                                   request.authorization.recipient_device_id(), fingerprint, draft.transport_key,
                                   folder, cancel.get(), paced_progress(ctx, operation_id, TransferPhase::encrypting),
                                   paced_progress(ctx, operation_id, TransferPhase::hashing_package),
                                   paced_progress(ctx, operation_id, TransferPhase::hashing_ciphertext)));
  // The flag may be set just as sealing finishes, so it is read once more. The work file is
  // complete by then but has no authority, and is removed here.
  if (is_cancelled(cancel)) {
    (void)ctx.journal.fs->remove(sealed.package.path);
    return fail(failures::cancelled());
  }
  // This function runs only when no authority was loaded, so a ciphertext already under the final
  // name has no record to go with it. It is removed to make way for the new one.
  const fs::path ciphertext = folder / outgoing_ciphertext_name;
  if (ctx.journal.fs->exists(ciphertext) && !ctx.journal.fs->remove(ciphertext))
    return fail(failures::integrity_mismatch());
  // The move comes before the authority is written, so an authority on disk speaks of a ciphertext
  // that had already reached its final name.
  if (!ctx.journal.fs->rename(sealed.package.path, ciphertext)) return fail(failures::integrity_mismatch());
  (void)ctx.journal.fs->sync_directory(folder);

  BRISEL_TRY(auto source_digest, parse_sha256_hex(fingerprint));
  OutgoingAuthority a;
  a.operation_id = operation_id;
  a.project_id = draft.project_id;
  a.revision_id = draft.revision_id;
  a.handoff_id = draft.handoff_id;
  a.artifact_id = draft.artifact_id;
  a.parent_revision_id = request.parent_revision_id;
  a.project_display_name = request.project_display_name;
  a.recipient_user_id = request.authorization.recipient_user_id();
  a.recipient_device_id = request.authorization.recipient_device_id();
  // Both commitments are computed from the artifact identifier and a digest. The declaration sends
  // these, not the source fingerprint or the manifest digest themselves.
  a.source_fingerprint_commitment = artifact_commitment(draft.artifact_id, source_digest);
  a.package_manifest_commitment = artifact_commitment(draft.artifact_id, sealed.package.manifest_sha256);
  a.recipient_key_version = draft.transport_key.key_version;
  a.declaration = {draft.artifact_id, sealed.package.ciphertext_bytes, sealed.package.ciphertext_sha256,
                   std::string(envelope_version)};
  a.part_count = part_count_for(sealed.package.ciphertext_bytes);
  a.phase = OutgoingPhase::prepared;
  // From this write on, a later run loads the authority and skips this whole function, keeping the
  // same draft and ciphertext.
  BRISEL_TRY_VOID(write_outgoing_authority(folder / outgoing_authority_file_name, a, *ctx.journal.fs));
  return a;
}

// The phase test makes the relay choice final: once relay_pending is recorded, no later run tries
// a session again. The size limit is inclusive, so 134217728 bytes may go peer to peer and
// 134217729 may not.
bool may_go_peer_to_peer(const FlowContext& ctx, const OutgoingAuthority& authority) {
  return ctx.send_outgoing_p2p && authority.phase != OutgoingPhase::relay_pending &&
         authority.declaration.ciphertext_bytes <= max_p2p_ciphertext_bytes;
}

// The peer-to-peer road of a declared send: a new session, or the recorded one resumed (its
// next generation when it is still open), then the send over it. None: the relay takes the send.
TResult<std::optional<CommittedTransport>> send_over_p2p(const FlowContext& ctx,
                                                         p2p_handoff::HandoffP2pRuntime& runtime,
                                                         std::string_view operation_id, const fs::path& authority_path,
                                                         OutgoingAuthority& authority, const fs::path& ciphertext,
                                                         const std::shared_ptr<CancelFlag>& cancel) {
  using Road = std::optional<CommittedTransport>;
  using p2p_signaling::SignalingFailureKind;
  namespace signaling = p2p_signaling::blocking;
  if (!may_go_peer_to_peer(ctx, authority)) return Road{};
  const std::string operation(operation_id);
  auto record = [&](const p2p_transport::P2pSessionDescriptor& d) {
    return register_active_p2p_send(runtime, operation, authority.artifact_id, d);
  };
  p2p_transport::P2pSessionDescriptor session;
  if (!authority.session_id) {
    // The key is derived from the artifact, so a run cut off before the session was recorded asks
    // again with the same key.
    const std::string key = "handoff-p2p-" + authority.artifact_id;
    if (!is_transfer_identifier(key)) return fail(map_session_read_failure(SignalingFailureKind::invalid));
    auto created = signaling::create_p2p_session(ctx.call, key,
                                                 {authority.artifact_id, authority.recipient_device_id, std::nullopt});
    if (!created) {
      // Only an unavailable service hands the send to the relay at this point. Any other failure
      // to create the session ends the send.
      if (created.error() == SignalingFailureKind::unavailable) return Road{};
      return fail(map_session_read_failure(created.error()));
    }
    BRISEL_TRY_VOID(check_sender_session(authority, *created));
    // The session is written to the authority before any data is sent over it, so the next run
    // takes the resume branch below.
    authority.session_id = created->session_id;
    authority.generation = created->generation;
    BRISEL_TRY_VOID(write_phase(ctx, authority_path, authority, OutgoingPhase::p2p_pending));
    BRISEL_TRY_VOID(record(*created));
    session = std::move(*created);
  } else {
    auto read = signaling::get_p2p_session(ctx.call, *authority.session_id);
    // Unlike creation, a failed read does not fall back to the relay, even when the service is
    // unavailable: the recorded session may already have completed, and that has to be known
    // first.
    if (!read) return fail(map_session_read_failure(read.error()));
    BRISEL_TRY_VOID(check_sender_session(authority, *read));
    BRISEL_TRY_VOID(record(*read));
    // A completed session gives its transport without sending again, a fallback gives the send to
    // the relay, and a revoked one fails. Only an open session goes on to a new generation.
    BRISEL_TRY(SenderSessionOutcome state, classify_sender_session(authority, *read));
    switch (state.kind) {
      case SenderSessionOutcome::Kind::completed: return Road{state.transport};
      case SenderSessionOutcome::Kind::fallback: return Road{};
      case SenderSessionOutcome::Kind::revoked:
        return fail(transfer_failure("p2p_session_revoked", "The encrypted Handoff transfer was revoked."));
      case SenderSessionOutcome::Kind::continue_session: break;
    }
    auto next = signaling::advance_p2p_generation(ctx.call, *read);
    if (!next) return fail(map_session_read_failure(next.error()));
    BRISEL_TRY_VOID(check_sender_session(authority, *next));
    // The new generation is recorded before the send starts, so the authority matches the session
    // in use if this run is cut off.
    authority.generation = next->generation;
    BRISEL_TRY_VOID(write_phase(ctx, authority_path, authority, OutgoingPhase::p2p_pending));
    BRISEL_TRY_VOID(record(*next));
    session = std::move(*next);
  }
  // An empty transport in the result is not a failure; it tells the caller to use the relay.
  return ctx.send_outgoing_p2p(session, ciphertext, authority.declaration, authority_path.parent_path(), cancel,
                               paced_progress(ctx, operation_id, TransferPhase::sending_p2p));
}

}  // namespace

BrokerResult<ServiceResponse> call_with_retry(const FlowContext& ctx, const std::string& method,
                                              const std::string& path, const Headers& headers,
                                              const std::optional<std::string>& body) {
  for (std::size_t attempt = 0;; ++attempt) {
    auto reply = ctx.call(method, path, headers, body, std::nullopt);
    // On the seventh attempt the counter is 6, equal to the table's size, so the last failure is
    // returned before the table would be read past its end.
    if (reply || !is_retryable_code(reply.error().code) || attempt == retry_waits_ms.size()) return reply;
    ctx.wait(std::chrono::milliseconds(retry_waits_ms[attempt]));
  }
}

// Checks the declaration first and then the file's size and digest against it. Every kind of
// mismatch gives the same integrity failure, so callers need not tell a missing file from a
// changed one.
TStatus verify_outgoing_ciphertext(const fs::path& ciphertext, const CiphertextDeclaration& declaration) {
  if (!valid_declaration(declaration)) return fail(failures::integrity_mismatch());
  auto checked = check_file_digest(ciphertext, declaration.ciphertext_bytes, declaration.ciphertext_sha256, nullptr);
  if (checked.outcome != FileCheck::ok) return fail(failures::integrity_mismatch());
  return {};
}

TResult<CommitOutcome> commit_outgoing_handoff(const FlowContext& ctx, std::string_view artifact_id,
                                               std::string_view operation_id) {
  BRISEL_TRY(std::string id, parse_service_identifier(artifact_id));
  // The key stays the same for every attempt and every run of the operation, so a commit whose
  // reply was lost can be repeated as the same commit.
  const Headers headers = {{"Idempotency-Key", artifact_idempotency_key("handoff-commit", operation_id)}};
  for (std::size_t attempt = 0;; ++attempt) {
    auto reply = ctx.call("POST", "/v1/artifacts/" + id + "/commit", headers, std::nullopt, std::nullopt);
    if (reply) return CommitOutcome::committed;
    const std::string& code = reply.error().code;
    // This code is an expected answer, not a failure: the service does not hold the complete
    // ciphertext yet, and the relay road takes it as the signal to upload.
    if (code == "artifact_integrity_mismatch") return CommitOutcome::incomplete;
    if (!is_retryable_code(code) || attempt == retry_waits_ms.size()) return fail(wrap_transfer_outcome_unknown(code));
    ctx.wait(std::chrono::milliseconds(retry_waits_ms[attempt]));
  }
}

TStatus complete_through_relay(const FlowContext& ctx, const OutgoingAuthority& a, const fs::path& ciphertext,
                               const std::shared_ptr<CancelFlag>& cancel) {
  BRISEL_TRY_VOID(verify_outgoing_ciphertext(ciphertext, a.declaration));
  // Committing first finishes a send whose parts were all uploaded by an earlier run. For a new
  // send the answer is incomplete, and the upload follows.
  BRISEL_TRY(CommitOutcome first, commit_outgoing_handoff(ctx, a.artifact_id, a.operation_id));
  if (first == CommitOutcome::committed) return {};
  BRISEL_TRY(std::string id, parse_service_identifier(a.artifact_id));
  // The parts the service already holds are passed to the upload, so a resumed send does not start
  // from the first part.
  BRISEL_TRY(auto uploaded, read_upload_progress(ctx.call, id, a.declaration.ciphertext_bytes, a.part_count));
  UploadRequest upload;
  upload.artifact_id = id;
  upload.ciphertext_path = ciphertext;
  upload.ciphertext_bytes = a.declaration.ciphertext_bytes;
  upload.part_count = a.part_count;
  upload.uploaded_parts = std::move(uploaded);
  upload.cancel = cancel;
  if (ctx.emit_progress) {
    // The callback captures copies, so it stays valid apart from the context and the authority.
    const auto emit = ctx.emit_progress;
    const std::string operation_id = a.operation_id;
    const std::uint64_t total_bytes = a.declaration.ciphertext_bytes;
    upload.progress = [emit, operation_id, total_bytes](std::uint32_t done, std::uint32_t total, std::uint64_t bytes) {
      emit(TransferProgressEvent{operation_id, done, total, bytes, total_bytes, TransferPhase::uploading});
    };
  }
  BRISEL_TRY_VOID(upload_ciphertext_parts(upload, ctx.call, ctx.wait));
  // The last point at which a cancellation stops the relay road; after this the commit may make
  // the handoff final.
  if (is_cancelled(cancel)) return fail(failures::cancelled());
  BRISEL_TRY(CommitOutcome second, commit_outgoing_handoff(ctx, a.artifact_id, a.operation_id));
  // After an upload that reported success, incomplete contradicts the service's earlier answers.
  // It ends the send instead of starting another upload round.
  if (second == CommitOutcome::incomplete) return fail(failures::invalid_response());
  return {};
}

// Compares the service's record with the local authority and the actor signed in now. The actor is
// read after the reply, so a change of user or device during the call is taken into account.
TResult<OutgoingReconciliationOutcome> reconcile_outgoing_handoff(const FlowContext& ctx, const OutgoingAuthority& a) {
  BRISEL_TRY(std::string id, parse_service_identifier(a.artifact_id));
  auto reply = ctx.call("GET", "/v1/artifacts/" + id + "/reconciliation", {}, std::nullopt, std::nullopt);
  if (!reply) return fail(wrap_transfer_outcome_unknown(reply.error().code));
  BRISEL_TRY(ArtifactReconciliation record, read_envelope<ArtifactReconciliation>(reply->body));
  auto actor = ctx.current_actor();
  if (!actor) return fail(wrap_transfer_outcome_unknown(actor.error()));
  return classify_outgoing_reconciliation(a, actor->user_id, actor->device_id, record);
}

TResult<UploadProgress> run_outgoing_send(const FlowContext& ctx, const SendRevisionRequest& request,
                                          p2p_handoff::HandoffP2pRuntime& runtime, std::string_view operation_id,
                                          const std::shared_ptr<CancelFlag>& cancel) {
  BRISEL_TRY(fs::path folder, private_transfer_dir(ctx.journal, operation_id));
  if (is_cancelled(cancel)) return fail(failures::cancelled());
  const fs::path authority_path = folder / outgoing_authority_file_name;
  const fs::path ciphertext = folder / outgoing_ciphertext_name;
  // Local files are examined before the authority is loaded or the service is called, so a restart
  // that lacks what it needs stops here with the blocker's code.
  if (auto blocker =
          outgoing_restart_blocker(folder, text::path_from_text(request.collector_zip_path), *ctx.journal.fs))
    return fail(local_files_missing(*blocker));
  BRISEL_TRY(auto loaded, load_outgoing_authority_with_recovery(authority_path, *ctx.journal.fs));
  OutgoingAuthority authority;
  if (loaded) {
    // A loaded authority must belong to this request and operation, and its ciphertext must still
    // match the recorded digest. A mismatch ends the run; the package is not encrypted again under
    // the same draft.
    BRISEL_TRY_VOID(verify_outgoing_authority_matches(*loaded, request, operation_id));
    BRISEL_TRY_VOID(verify_outgoing_ciphertext(ciphertext, loaded->declaration));
    authority = std::move(*loaded);
  } else {
    BRISEL_TRY(authority, prepare_send(ctx, request, operation_id, folder, cancel));
  }

  // The road's local set-up runs while the ciphertext is declared and the session created.
  if (ctx.prepare_outgoing_p2p && may_go_peer_to_peer(ctx, authority)) ctx.prepare_outgoing_p2p();
  // Registers the artifact while no session exists yet; the peer-to-peer road registers again once
  // it has a descriptor.
  BRISEL_TRY_VOID(register_active_p2p_send(runtime, std::string(operation_id), authority.artifact_id, std::nullopt));
  // A run cut off between the declaration and the phase write is still prepared and declares the
  // same values again. Later phases skip this step.
  if (authority.phase == OutgoingPhase::prepared) {
    BRISEL_TRY_VOID(declare_ciphertext(ctx, authority));
    BRISEL_TRY_VOID(write_phase(ctx, authority_path, authority, OutgoingPhase::declared));
  }
  // Asked in every run, because an earlier one may have committed without learning of it. Sending
  // again without asking could repeat a finished handoff.
  BRISEL_TRY(OutgoingReconciliationOutcome outcome, reconcile_outgoing_handoff(ctx, authority));
  switch (outcome.kind) {
    case OutgoingReconciliationOutcome::Kind::committed:
      return committed_progress_from_authority(authority, outcome.transport);
    case OutgoingReconciliationOutcome::Kind::terminal: return fail(terminal_failure(outcome.terminal_code));
    // Recording relay_pending here also closes the peer-to-peer road, which then returns empty
    // without contacting the service.
    case OutgoingReconciliationOutcome::Kind::fallback:
      if (authority.phase != OutgoingPhase::relay_pending)
        BRISEL_TRY_VOID(write_phase(ctx, authority_path, authority, OutgoingPhase::relay_pending));
      break;
    case OutgoingReconciliationOutcome::Kind::open: break;
  }
  BRISEL_TRY(auto p2p, send_over_p2p(ctx, runtime, operation_id, authority_path, authority, ciphertext, cancel));
  if (p2p) return committed_progress_from_authority(authority, *p2p);
  // Every road to the relay passes here.
  if (authority.phase != OutgoingPhase::relay_pending)
    BRISEL_TRY_VOID(write_phase(ctx, authority_path, authority, OutgoingPhase::relay_pending));
  // By now relay_pending is on disk, so a run cut off during the upload resumes on the relay and
  // does not open a session for the same artifact.
  BRISEL_TRY_VOID(complete_through_relay(ctx, authority, ciphertext, cancel));
  return committed_progress_from_authority(authority, CommittedTransport::artifact_relay);
}

namespace {

// Makes at most two runs of the pipeline. Between them it asks the service what became of the
// first, so that a send that did commit is not run again.
TResult<UploadProgress> drive_outgoing_transfer(const FlowContext& ctx, const SendRevisionRequest& request,
                                                p2p_handoff::HandoffP2pRuntime& runtime,
                                                std::string_view operation_id) {
  auto actor = ctx.current_actor();
  if (!actor) return fail(wrap_transfer_outcome_unknown(actor.error()));
  if (!is_transfer_identifier(operation_id))
    return fail(transfer_failure("transfer_outcome_unknown",
                                 "The encrypted P2P Handoff outcome could not be verified safely."));
  const std::string id(operation_id);
  // If registration is refused, the function returns before the guard below exists, so it cannot
  // end a registration that belongs to another send.
  BRISEL_TRY(auto cancel, runtime.begin_active_send(id, actor->user_id, actor->device_id));
  // The registration ends with the send, whichever way it ends.
  struct Unregister {
    p2p_handoff::HandoffP2pRuntime& runtime;
    // Refers to the local copy of the identifier, which is declared before the guard and so
    // outlives it.
    const std::string& id;
    ~Unregister() { runtime.end_active_send(id); }
  } unregister{runtime, id};

  // Looks at the cause beneath the reported failure, not at its outer code. A failure without a
  // cause, such as a cancellation or a local check, must not trigger a second run unless it
  // carries one of the retryable codes.
  auto retryable = [](const TResult<UploadProgress>& r) {
    return !r && r.error().cause_code && is_retryable_code(*r.error().cause_code);
  };
  auto first = run_outgoing_send(ctx, request, runtime, id, cancel);
  if (!retryable(first)) return first;

  // Without a readable authority, for instance when the preflight failed, there is nothing to
  // reconcile and the second run starts at once.
  auto folder = private_transfer_dir(ctx.journal, id);
  if (folder) {
    auto loaded = load_outgoing_authority_with_recovery(*folder / outgoing_authority_file_name, *ctx.journal.fs);
    if (loaded && *loaded) {
      const OutgoingAuthority& authority = **loaded;
      // Up to seven rounds: the first asks without waiting, the second waits 0.5 seconds and the
      // seventh 16. If all of them meet retryable trouble, the second run is still made.
      for (std::size_t round = 0; round <= retry_waits_ms.size(); ++round) {
        if (round > 0) ctx.wait(std::chrono::milliseconds(retry_waits_ms[round - 1]));
        auto outcome = reconcile_outgoing_handoff(ctx, authority);
        if (!outcome) {
          if (outcome.error().cause_code && is_retryable_code(*outcome.error().cause_code)) continue;
          return fail(outcome.error());
        }
        // The first run's commit reached the service although its reply did not reach this client,
        // so the result is rebuilt from the authority.
        if (outcome->kind == OutgoingReconciliationOutcome::Kind::committed)
          return committed_progress_from_authority(authority, outcome->transport);
        if (outcome->kind == OutgoingReconciliationOutcome::Kind::terminal)
          return fail(
              transfer_failure(outcome->terminal_code,
                               "The Server recorded a terminal Handoff result while the client was reconnecting."));
        break;  // open or fallback
      }
    }
  }
  // Resumes from the recorded phase, and its result is final. It shares the first run's flag, so a
  // cancellation made during the waits is seen at its start.
  return run_outgoing_send(ctx, request, runtime, id, cancel);
}

}  // namespace

TResult<UploadProgress> run_outgoing_transfer(const FlowContext& ctx, const SendRevisionRequest& request,
                                              p2p_handoff::HandoffP2pRuntime& runtime, std::string_view operation_id) {
  // Every way into the send (a Handoff send, its restart, a remote render's input) comes here,
  // so an exception out of the send settles its record here, interrupted, before it goes on: a
  // record left in progress would be neither listed nor cancellable, and would refuse every new
  // send until the client restarts.
  try {
    // Failures that come back as results pass through unchanged; only an exception marks the
    // record here.
    return drive_outgoing_transfer(ctx, request, runtime, operation_id);
  } catch (...) {
    try {
      (void)mark_transfer_interrupted(ctx.journal, operation_id);
    } catch (...) {  // NOLINT(bugprone-empty-catch): the first exception is the one passed on
    }
    // Stands outside the inner handler, so it passes on the exception from the send even when
    // marking the record threw one of its own.
    throw;
  }
}

}  // namespace brisel::encrypted_transfer
