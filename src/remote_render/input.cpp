/*
 * Sends the encrypted input of a remote render and keeps its transfer record in step with the
 * render operation. A send resumes the operation's earlier transfer if one can be claimed, or else
 * begins a new one, and tags the record's payload with the render operation id. That tag is how
 * later cleanup tells render inputs from other outgoing transfers. Completing a transfer removes
 * the retained package, while a failed send leaves the record interrupted for another try. The
 * service's view of the artifact is fetched and checked separately, and transfer failures are
 * translated into remote render failures.
 */
#include "remote_render/input.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/text.hpp"
#include "encrypted_transfer/crypto.hpp"
#include "transfer_flows/outgoing.hpp"
#include "transfer_flows/outgoing_authority.hpp"
#include "transfer_flows/recovery.hpp"
#include "remote_render/journal.hpp"
#include "remote_render/service.hpp"
#include "session_broker/broker.hpp"
#include "session_broker/requests.hpp"

namespace brisel::remote_render {

namespace {

namespace et = encrypted_transfer;
using Code = RemoteRenderFailureCode;

constexpr std::uint64_t max_input_ciphertext_bytes = 5368709120ULL;  // 5 GiB

// Accepts 1 to 64 characters of lower-case letters, digits and underscores.
// "transfer_session_mismatch" passes, while "Disk full" fails on its capital and its space, which
// keeps free text out of the failure detail.
bool is_detail_code(std::string_view text) {
  return !text.empty() && text.size() <= 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_'; });
}

et::TransferFailure authority_invalid() {
  return et::transfer_failure("transfer_session_mismatch", "The encrypted Render input authority is invalid.");
}

// A payload that is not an object, a missing key and a value that is not a string all give
// nullopt, so callers handle them alike.
std::optional<std::string> payload_string(const json::Value& payload, const char* key) {
  const auto& tree = payload.tree();
  if (!tree.is_object()) return std::nullopt;
  auto it = tree.find(key);
  if (it == tree.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The failure code is chosen from the transfer code alone, while the detail prefers the underlying
// cause. For example, "server_unavailable" with the cause "timed_out" becomes outcome_unknown with
// the detail "timed_out".
RemoteRenderFailure remote_render_failure_from_transfer(const et::TransferFailure& f) {
  struct Row {
    std::string_view transfer;
    Code code;
  };
  static constexpr std::array<Row, 8> rows{{
      {"p2p_send_cancelled", Code::cancelled},
      {"server_unavailable", Code::outcome_unknown},
      {"transfer_outcome_unknown", Code::outcome_unknown},
      {"outgoing_transfer_pending", Code::state_conflict},
      {"transfer_storage_capacity", Code::private_workspace_unavailable},
      {"transfer_storage_unavailable", Code::private_workspace_unavailable},
      {"transfer_session_mismatch", Code::authority_mismatch},
      {"package_integrity_mismatch", Code::authority_mismatch},
  }};
  // A transfer code without a row in the table counts as a rejection by the server.
  Code code = Code::server_rejected;
  for (const Row& row : rows)
    if (row.transfer == f.code) code = row.code;
  const std::string& detail = f.cause_code ? *f.cause_code : f.code;
  // Text that is not a plain code is dropped, leaving the failure without a detail.
  return failure(code, "input_transfer", is_detail_code(detail) ? std::optional<std::string>(detail) : std::nullopt);
}

// Compares the service's record of the artifact with what this operation expects, without any I/O,
// and returns the provenance values only if everything agrees.
RenderResult<PrivateInputProvenance> verify_input_reconciliation(const et::ArtifactReconciliation& r,
                                                                 const RemoteRenderInputAuthority& input,
                                                                 const SessionIds& session,
                                                                 std::string_view source_sha256) {
  auto decoded = digest::parse_sha256_hex(source_sha256);
  if (!decoded) return std::unexpected(failure(Code::authority_mismatch, "source_binding"));
  // The commitment is recomputed from the artifact id and the local source digest, so a record
  // made for another source or another artifact does not match.
  const std::string expected = et::artifact_commitment(input.input_artifact_id, *decoded);
  // All conditions must hold together, and a failure does not tell which one broke. The sender
  // must be this session and the recipient the target device; the ciphertext size may run from 1
  // byte up to and including the 5 GiB limit. The manifest commitment is checked only for its
  // form, since there is no local value here to compare it with.
  const bool ok = r.schema_version == 1 && r.artifact_id == input.input_artifact_id &&
                  r.revision_id == input.input_revision_id && r.sender.user_id == session.user_id &&
                  r.sender.device_id == session.device_id && r.recipient.user_id == input.target_user_id &&
                  r.recipient.device_id == input.target_device_id && r.artifact_state == et::ArtifactState::committed &&
                  r.authorization_state == et::AuthorizationState::active && r.integrity_verified &&
                  r.committed_transport.has_value() && r.declaration.ciphertext_bytes >= 1 &&
                  r.declaration.ciphertext_bytes <= max_input_ciphertext_bytes &&
                  r.declaration.ciphertext_sha256 == input.expected_input_ciphertext_sha256 &&
                  r.declaration.envelope_version == "brisel-age-x25519-v1" &&
                  r.declaration.recipient_key_version != 0 && r.provenance.source_fingerprint_commitment == expected &&
                  digest::is_sha256_hex(r.provenance.package_manifest_commitment);
  if (!ok) return std::unexpected(failure(Code::authority_mismatch, "input_reconciliation"));
  return PrivateInputProvenance{r.provenance.source_fingerprint_commitment, r.provenance.package_manifest_commitment,
                                r.declaration.ciphertext_bytes, r.declaration.recipient_key_version};
}

RenderResult<et::ArtifactReconciliation> fetch_artifact_reconciliation(session_broker::SessionBroker& broker,
                                                                       const std::string& artifact_id) {
  // The id becomes part of the request path below, so it is checked before the path is built.
  if (!is_safe_id(artifact_id)) return std::unexpected(failure(Code::invalid_request, "input_authority"));
  auto reply = session_broker::authorized_request(broker, "GET", "/v1/artifacts/" + artifact_id + "/reconciliation", {},
                                                  std::nullopt, service_reply_limit);
  if (!reply) {
    // An oversized reply means the service broke the expected format, so it is reported like an
    // unreadable body and not as a connection problem.
    if (reply.error().code == "response_too_large") return std::unexpected(failure(Code::contract_mismatch, "server"));
    return std::unexpected(map_render_service_code(reply.error().code));
  }
  if (reply->status != 200) return std::unexpected(map_render_error_body(reply->body));
  auto read = json::read<et::Envelope<et::ArtifactReconciliation>>(reply->body);
  if (!read) return std::unexpected(failure(Code::contract_mismatch, "server"));
  return std::move(read->data);
}

// Claims or begins the transfer record, runs the transfer under that record's id, then reads the
// resulting binding back from the journal. The record is not completed here; that is left to
// complete().
et::TResult<SentInput> FlowInputTransfer::send(std::string_view operation_id, const et::SendRevisionRequest& request) {
  auto actor = ctx_.current_actor();
  if (!actor) return std::unexpected(et::wrap_transfer_outcome_unknown(actor.error()));
  json::Value payload = et::build_outgoing_journal_payload(request);
  // The check must come before the tag is added, because indexing by key throws on a JSON value
  // such as an array or a string.
  if (!payload.tree().is_object()) return std::unexpected(authority_invalid());
  payload.tree()["remote_render_operation_id"] = std::string(operation_id);

  const et::RenderInputActor who{operation_id, actor->user_id, actor->device_id};
  auto claimed = et::restart_render_input_operation(ctx_.journal, who);
  if (!claimed) return std::unexpected(claimed.error());
  std::string transfer_id;
  // An empty claim means there is no earlier transfer to resume for this operation and actor, so a
  // new record is begun below.
  if (*claimed) {
    transfer_id = (*claimed)->operation_id;
    // A claimed record that cannot be resumed goes back to interrupted, so that it can still be
    // retried unchanged or cancelled before the next start.
    auto give_back = [&](et::TransferFailure f) -> et::TResult<SentInput> {
      (void)et::mark_transfer_interrupted(ctx_.journal, transfer_id);
      return std::unexpected(std::move(f));
    };
    auto stored = json::from_value<et::PersistedOutgoingRequest>((*claimed)->payload);
    if (!stored) return give_back(authority_invalid());
    et::SendRevisionRequest previous{stored->collector_zip_path, "",
                                     stored->project_id,         stored->project_display_name,
                                     stored->parent_revision_id, stored->authorization};
    // Both sides are rebuilt by the same function, so the operation id tag, present only in the
    // journaled payload, does not count as a difference. A changed project, parent revision or
    // package path does, and the earlier transfer is then not resumed.
    if (et::build_outgoing_journal_payload(previous).tree() != et::build_outgoing_journal_payload(request).tree())
      return give_back(et::transfer_failure("transfer_session_mismatch",
                                            "The encrypted Render input request changed during recovery."));
  } else {
    auto begun = et::begin_transfer_operation(ctx_.journal, et::TransferDirection::outgoing, actor->user_id,
                                              actor->device_id, request.project_display_name, payload);
    if (!begun) return std::unexpected(begun.error());
    transfer_id = std::move(*begun);
  }

  auto sent = et::run_outgoing_transfer(ctx_, request, runtime_, transfer_id);
  if (!sent) {
    // Marked interrupted so that a later send can claim it. If even the marking fails, that error
    // is returned in place of the transfer's own.
    if (auto marked = et::mark_transfer_interrupted(ctx_.journal, transfer_id); !marked)
      return std::unexpected(marked.error());
    return std::unexpected(sent.error());
  }
  // The transfer itself has succeeded by now, but without its binding the caller could not check
  // the input, so the record goes back to interrupted.
  auto binding = et::load_outgoing_authority(ctx_.journal, transfer_id);
  if (!binding) {
    (void)et::mark_transfer_interrupted(ctx_.journal, transfer_id);
    return std::unexpected(binding.error());
  }
  return SentInput{std::move(*sent),     binding->recipient_user_id, binding->recipient_device_id, binding->project_id,
                   binding->revision_id, binding->artifact_id,       binding->ciphertext_sha256};
}

// Having nothing to remove counts as success: a payload without the render tag, one without a
// package path, or a package already gone. This lets the cleanup be repeated after a partial run.
et::TStatus cleanup_retained_remote_input(const et::FlowContext& ctx, const json::Value& payload) {
  if (!payload_string(payload, "remote_render_operation_id")) return {};
  const auto zip = payload_string(payload, "collector_zip_path");
  if (!zip) return {};
  std::error_code ec;
  // The link itself is examined and not its target, so a symbolic link whose target is gone still
  // counts as present.
  if (!std::filesystem::exists(std::filesystem::symlink_status(text::path_from_text(*zip), ec)) || ec) return {};
  // With the package still there, a missing removal callback is a failure too, so the caller does
  // not complete the record and lose track of the file.
  if (!ctx.remove_package || !ctx.remove_package(*zip))
    return std::unexpected(
        et::transfer_failure("transfer_cleanup_failed", "The retained remote input could not be cleaned up."));
  return {};
}

// Finishes interrupted input transfers whose render operation is already in the journal, since
// their package is no longer needed for a retry. It reports nothing: a record that cannot be
// settled stays for a later call.
void settle_journaled_render_inputs(const et::FlowContext& ctx, fs_seam::FileSystem& files,
                                    const std::filesystem::path& workspace) {
  struct Waiting {
    std::string transfer_id;
    std::string remote_render_operation_id;
    std::string user_id;
    std::string device_id;
  };
  std::vector<Waiting> waiting;
  {
    // The guard and the loaded journal last only for this block. What is needed is copied out, and
    // the lock is released before the render journal is read and records are claimed.
    auto guard = et::lock_transfer_journal(ctx.journal);
    if (!guard) return;
    auto journal = et::load_transfer_journal(ctx.journal);
    if (!journal) return;
    for (const et::TransferRecord& record : journal->operations) {
      if (record.direction != et::TransferDirection::outgoing || record.state != et::TransferState::interrupted)
        continue;
      if (auto id = payload_string(record.payload, "remote_render_operation_id"))
        waiting.push_back({record.operation_id, *id, record.actor_user_id, record.actor_device_id});
    }
  }
  if (waiting.empty()) return;
  auto operations = load_remote_render_journal(files, workspace);
  if (!operations) return;
  for (const Waiting& w : waiting) {
    // Operation id, user and device must all match. A transfer without such an operation stays
    // interrupted, so that a send can still resume it.
    const bool journaled = std::ranges::any_of(operations->operations, [&](const PrivateRemoteRenderAuthority& op) {
      return op.operation_id == w.remote_render_operation_id && op.actor_user_id == w.user_id &&
             op.actor_device_id == w.device_id;
    });
    if (!journaled) continue;
    // Held in progress while its files go, as a cancel holds it; a command that claimed it
    // first keeps it.
    auto claimed = et::claim_transfer_for_restart(ctx.journal, w.transfer_id, w.user_id, w.device_id);
    if (!claimed) continue;
    // Cleanup runs first, and the record is completed only if it succeeded. If either step fails,
    // the claim is given back so that the record can be tried again.
    if (!cleanup_retained_remote_input(ctx, claimed->payload) ||
        !et::complete_journal_operation(ctx.journal, w.transfer_id))
      (void)et::mark_transfer_interrupted(ctx.journal, w.transfer_id);
  }
}

// The cleanup is handed over as a callback because the payload naming the package is in the
// journal record, which is looked up by operation and actor.
et::TStatus FlowInputTransfer::complete(std::string_view operation_id) {
  auto actor = ctx_.current_actor();
  if (!actor) return std::unexpected(et::wrap_transfer_outcome_unknown(actor.error()));
  const et::RenderInputActor who{operation_id, actor->user_id, actor->device_id};
  return et::complete_render_input_operation(
      ctx_.journal, who, [this](const json::Value& payload) { return cleanup_retained_remote_input(ctx_, payload); });
}

et::TStatus FlowInputTransfer::interrupt(std::string_view operation_id) {
  auto actor = ctx_.current_actor();
  if (!actor) return std::unexpected(et::wrap_transfer_outcome_unknown(actor.error()));
  return et::interrupt_render_input_operation(ctx_.journal, {operation_id, actor->user_id, actor->device_id});
}

}  // namespace brisel::remote_render
