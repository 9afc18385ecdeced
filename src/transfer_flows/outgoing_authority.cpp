/*
 * Keeps a sender's durable record of one encrypted transfer and decides from it how an interrupted
 * send may go on. Writes and reads both pass through validate_outgoing_authority, so a record that
 * breaks its rules is neither stored nor handed out. Loading looks for the main file, then the
 * backup, then leftover temporaries, moves the chosen copy into place and only then sweeps the
 * others. The two classify functions take the record as the reference, compare a reconciliation
 * answer or a session descriptor with it, and derive an outcome only when they agree.
 */
#include "transfer_flows/outgoing_authority.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/state_file.hpp"
#include "encrypted_transfer/crypto.hpp"
#include "transfer_flows/recovery.hpp"
#include "p2p_signaling/client.hpp"
#include "p2p_transport/records.hpp"

namespace brisel::encrypted_transfer {

namespace fs = std::filesystem;

namespace {

// Takes only the lower-case spelling, so a commitment has one textual form and can be compared as
// a plain string. 64 characters are 32 bytes in hex.
bool is_lower_hex64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// 23 is the length of the prefix itself, 18 characters of "outgoing-authority" and 5 of ".tmp-",
// so a bare prefix with nothing after it also counts.
bool is_temporary_name(std::string_view name) {
  return name.size() >= 23 && name.starts_with(outgoing_authority_temporary_prefix);
}

// The temporaries of interrupted writes in the folder, in ascending order of their paths.
fs_seam::FsResult<std::vector<fs::path>> temporaries_in(fs_seam::FileSystem& files, const fs::path& folder) {
  auto entries = files.list_directory(folder);
  // The error is passed on, so that a folder that cannot be listed is not mistaken for one without
  // temporaries.
  if (!entries) return std::unexpected(entries.error());
  std::vector<fs::path> found;
  for (const auto& entry : *entries)
    if (is_temporary_name(entry.name)) found.push_back(folder / entry.name);
  // Sorting frees the result from the listing order, so recovery tries the candidates in the same
  // order on every run.
  std::sort(found.begin(), found.end());
  return found;
}

// Best effort: a failed listing skips the temporaries but the backup is still tried, and failed
// removals are ignored, leaving the file for the next load. It deletes every copy except the main
// file, so it may run only when that file holds the record or no usable copy was found.
void sweep(fs_seam::FileSystem& files, const fs::path& folder) {
  if (auto temporaries = temporaries_in(files, folder)) {
    for (const auto& path : *temporaries) (void)files.remove(path);
  }
  (void)files.remove(folder / outgoing_authority_backup_name);
}

// A status call that fails counts as "not a regular file", so the caller sees a missing and an
// unreadable entry alike.
bool is_regular(fs_seam::FileSystem& files, const fs::path& path) {
  auto status = files.status(path);
  return status && status->type == fs_seam::EntryType::regular;
}

// Asks std::filesystem directly, not the FileSystem passed around elsewhere, so a substitute file
// system does not affect this answer. The error_code overload keeps it from throwing on a file
// system error, which then reads as false. Symbolic links are followed.
bool zip_is_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

bool is_transfer_identifier(std::string_view text) {
  // Explicit ranges keep the test independent of the locale. A dot, a slash or a space is refused,
  // so "a_b-1" passes and "a/b" does not.
  return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Checks the record only against itself, not against a request or a service answer;
// verify_outgoing_authority_matches and the classifiers do that.
bool validate_outgoing_authority(const OutgoingAuthority& a) {
  const bool has_session = a.session_id.has_value();
  switch (a.phase) {
    case OutgoingPhase::prepared:
    case OutgoingPhase::declared:
      if (has_session) return false;
      break;
    case OutgoingPhase::p2p_pending:
      if (!has_session) return false;
      break;
    // Both forms are valid here: a send can be on the relay with a peer-to-peer session on record
    // or without one.
    case OutgoingPhase::relay_pending: break;
  }
  if (a.schema_version != 1) return false;
  for (const std::string* id : {&a.operation_id, &a.project_id, &a.revision_id, &a.handoff_id, &a.artifact_id,
                                &a.recipient_user_id, &a.recipient_device_id})
    if (!is_transfer_identifier(*id)) return false;
  if (!is_lower_hex64(a.source_fingerprint_commitment) || !is_lower_hex64(a.package_manifest_commitment)) return false;
  if (a.recipient_key_version == 0) return false;
  // The declaration carries the artifact id a second time as its transfer id, and the two must not
  // drift apart.
  if (a.declaration.transfer_id != a.artifact_id) return false;
  // Rounds up to whole parts: 1 byte and exactly part_size bytes both give 1 part, part_size + 1
  // bytes give 2. The stored count must equal this, since progress is reported from it.
  const std::uint64_t parts = (a.declaration.ciphertext_bytes + part_size - 1) / part_size;
  if (parts != a.part_count) return false;
  // Session id and generation come as a pair, so code that finds one may rely on the other.
  if (has_session != a.generation.has_value()) return false;
  if (has_session && !is_transfer_identifier(*a.session_id)) return false;
  if (a.generation && *a.generation == 0) return false;
  return true;
}

std::string serialize_outgoing_authority(const OutgoingAuthority& authority) { return json::write_compact(authority); }

// The record is validated before the disk is touched, so an invalid one leaves the stored copy as
// it was. An invalid record gives an integrity mismatch, a failed replacement an invalid response.
TStatus write_outgoing_authority(const fs::path& path, const OutgoingAuthority& authority, fs_seam::FileSystem& files) {
  if (!validate_outgoing_authority(authority)) return fail(failures::integrity_mismatch());
  const fs::path folder = path.parent_path();
  state_file::ReplacePlan plan;
  // The temporary lies beside the target and carries the known prefix, which is how recovery and
  // the sweep find it after a crash. The fresh UUID keeps it apart from what an earlier
  // interrupted write left behind.
  plan.temporary = folder / (std::string(outgoing_authority_temporary_prefix) + ids::uuid_v4_simple());
  plan.backup = folder / outgoing_authority_backup_name;
  plan.open = state_file::TemporaryOpen::create_new;
  if (!state_file::replace(files, path, serialize_outgoing_authority(authority), plan))
    return fail(failures::invalid_response());
  return {};
}

// A file that is missing, unreadable, malformed or against the record's rules gives the same
// failure, so callers that treat absence differently must test for existence first, as the load
// with recovery does.
TResult<OutgoingAuthority> read_outgoing_authority_file(const fs::path& path, fs_seam::FileSystem& files) {
  auto bytes = files.read_file(path, max_outgoing_authority_bytes);
  if (!bytes) return fail(failures::integrity_mismatch());
  auto authority = json::read<OutgoingAuthority>(*bytes);
  if (!authority || !validate_outgoing_authority(*authority)) return fail(failures::integrity_mismatch());
  return std::move(*authority);
}

// Not a pure read: it may rename a copy into place, and on success it deletes the others. Failures
// return before the sweep, so the copies stay on disk for a later attempt.
TResult<std::optional<OutgoingAuthority>> load_outgoing_authority_with_recovery(const fs::path& path,
                                                                                fs_seam::FileSystem& files) {
  const fs::path folder = path.parent_path();
  const fs::path backup = folder / outgoing_authority_backup_name;
  std::optional<OutgoingAuthority> loaded;
  fs::path chosen;
  // A main file that exists but does not validate ends the load with a failure. The backup is not
  // tried in its place, because that would silently bring back an older state of the send.
  if (files.exists(path)) {
    BRISEL_TRY(auto authority, read_outgoing_authority_file(path, files));
    loaded = std::move(authority);
    chosen = path;
  } else if (files.exists(backup)) {
    BRISEL_TRY(auto authority, read_outgoing_authority_file(backup, files));
    loaded = std::move(authority);
    chosen = backup;
  } else {
    // A path without a parent gives an empty folder, which cannot be listed for temporaries.
    if (folder.empty()) return fail(failures::invalid_response());
    auto temporaries = temporaries_in(files, folder);
    if (!temporaries) return fail(failures::invalid_response());
    // With neither the file nor its backup, a temporary is the first write of the record. One
    // that does not read was cut off before it was flushed: it is skipped and swept.
    for (auto it = temporaries->rbegin(); it != temporaries->rend(); ++it) {
      if (auto authority = read_outgoing_authority_file(*it, files)) {
        loaded = std::move(*authority);
        chosen = *it;
        break;
      }
    }
  }
  // Only a copy found under another name needs moving. A failed rename ends the load before the
  // sweep, which would otherwise delete the only copy.
  if (loaded && chosen != path) {
    if (!files.rename(chosen, path)) return fail(failures::invalid_response());
    (void)files.sync_directory(folder);
  }
  // Runs even when nothing was loaded, which clears temporaries that did not validate. By now any
  // loaded record is at the main path.
  sweep(files, folder);
  return loaded;
}

// Uses the load with recovery, so calling it can also repair and sweep the folder. Absence is a
// failure here, unlike in the function it builds on.
TResult<OutgoingAuthorityBinding> load_outgoing_authority(const JournalContext& ctx, std::string_view operation_id) {
  BRISEL_TRY(auto folder, private_transfer_dir(ctx, operation_id));
  BRISEL_TRY(auto loaded, load_outgoing_authority_with_recovery(folder / outgoing_authority_file_name, *ctx.fs));
  // The id inside the record must match the one that led to the folder, so a record copied in from
  // another operation is refused.
  if (!loaded || loaded->operation_id != operation_id) return fail(failures::integrity_mismatch());
  return OutgoingAuthorityBinding{loaded->project_id,          loaded->revision_id,
                                  loaded->artifact_id,         loaded->recipient_user_id,
                                  loaded->recipient_device_id, loaded->declaration.ciphertext_sha256};
}

// Failed comparisons give the same integrity mismatch, so the caller does not learn which field
// differed. The record is validated again because it arrives as a plain struct.
TStatus verify_outgoing_authority_matches(const OutgoingAuthority& authority, const SendRevisionRequest& request,
                                          std::string_view operation_id) {
  const TransferFailure mismatch = failures::integrity_mismatch();
  if (!validate_outgoing_authority(authority)) return fail(mismatch);
  if (authority.operation_id != operation_id) return fail(mismatch);
  // Both sides are optional: two absent parents match, while an absent one against a present one
  // is a mismatch.
  if (authority.parent_revision_id != request.parent_revision_id) return fail(mismatch);
  if (authority.project_display_name != request.project_display_name) return fail(mismatch);
  if (authority.recipient_user_id != request.authorization.recipient_user_id() ||
      authority.recipient_device_id != request.authorization.recipient_device_id())
    return fail(mismatch);
  // An empty fingerprint in the request skips this check. Otherwise the commitment is computed
  // anew from the record's artifact id and the digest, since the record holds only the commitment
  // and not the fingerprint.
  if (!request.source_fingerprint_sha256.empty()) {
    BRISEL_TRY(auto digest, parse_sha256_hex(request.source_fingerprint_sha256));
    if (artifact_commitment(authority.artifact_id, digest) != authority.source_fingerprint_commitment)
      return fail(mismatch);
  }
  // A request may leave the project open; the project id in the record then stands unchecked.
  if (request.project_id && *request.project_id != authority.project_id) return fail(mismatch);
  return {};
}

// Tells which input a restart needs. Before any trace of an authority exists the collector zip
// must be there; from then on the ciphertext must be, and the zip is no longer looked at.
std::optional<std::string> outgoing_restart_blocker(const fs::path& private_folder, const fs::path& collector_zip_path,
                                                    fs_seam::FileSystem& files) {
  auto input_missing = [&]() -> std::optional<std::string> {
    if (!zip_is_regular_file(collector_zip_path)) return std::string("transfer_input_missing");
    return std::nullopt;
  };
  auto entries = files.list_directory(private_folder);
  if (!entries) {
    // No folder means that the send left nothing behind, so it starts again from the zip. Any
    // other listing error leaves the progress unknown, and guessing could start a second send.
    if (entries.error().not_found()) return input_missing();
    return std::string("transfer_recovery_unavailable");
  }
  // The backup and temporaries count as much as the main file, because recovery may still restore
  // the record from them. Only names are tested here; nothing is read or validated.
  const bool reached_ciphertext = std::any_of(entries->begin(), entries->end(), [](const fs_seam::DirectoryEntry& e) {
    return e.name == outgoing_authority_file_name || e.name == outgoing_authority_backup_name ||
           is_temporary_name(e.name);
  });
  if (reached_ciphertext) {
    if (!is_regular(files, private_folder / outgoing_ciphertext_name))
      return std::string("transfer_ciphertext_missing");
    return std::nullopt;
  }
  return input_missing();
}

// Absent optional ids are written as explicit nulls, so the five keys are present in every
// payload. The request's source fingerprint is not among them.
json::Value build_outgoing_journal_payload(const SendRevisionRequest& request) {
  nlohmann::json payload = nlohmann::json::object();
  payload["authorization"] = transfer_authorization_to_value(request.authorization).tree();
  payload["collector_zip_path"] = request.collector_zip_path;
  payload["project_id"] = request.project_id ? nlohmann::json(*request.project_id) : nlohmann::json(nullptr);
  payload["project_display_name"] = request.project_display_name;
  payload["parent_revision_id"] =
      request.parent_revision_id ? nlohmann::json(*request.parent_revision_id) : nlohmann::json(nullptr);
  return json::Value(std::move(payload));
}

// Describes a finished upload from the record alone: with a part_count of 3 it reports 3 of 3
// parts, whichever transport delivered them.
UploadProgress committed_progress_from_authority(const OutgoingAuthority& authority, CommittedTransport transport) {
  UploadProgress progress;
  progress.artifact_id = authority.artifact_id;
  progress.handoff_id = authority.handoff_id;
  switch (transport) {
    case CommittedTransport::p2p_direct: progress.state = "committed_p2p_direct"; break;
    case CommittedTransport::p2p_turn: progress.state = "committed_p2p_turn"; break;
    case CommittedTransport::artifact_relay: progress.state = "committed_artifact_relay"; break;
  }
  progress.completed_parts = authority.part_count;
  progress.total_parts = authority.part_count;
  progress.ciphertext_bytes = authority.declaration.ciphertext_bytes;
  return progress;
}

// Identity comes first, state second: nothing in the answer is interpreted until it is shown to
// concern this artifact, sender, recipient, ciphertext and provenance. The order of the state
// checks decides which outcome wins when several apply.
TResult<OutgoingReconciliationOutcome> classify_outgoing_reconciliation(const OutgoingAuthority& a,
                                                                        std::string_view user_id,
                                                                        std::string_view device_id,
                                                                        const ArtifactReconciliation& r) {
  const TransferFailure mismatch = failures::integrity_mismatch();
  using Kind = OutgoingReconciliationOutcome::Kind;
  if (r.schema_version != 1) return fail(mismatch);
  if (r.artifact_id != a.artifact_id || r.handoff_id != a.handoff_id || r.revision_id != a.revision_id)
    return fail(mismatch);
  if (r.sender.user_id != user_id || r.sender.device_id != device_id) return fail(mismatch);
  if (r.recipient.user_id != a.recipient_user_id || r.recipient.device_id != a.recipient_device_id)
    return fail(mismatch);
  // The key version is compared with the record's own recipient_key_version, not with the one
  // inside its declaration.
  if (r.declaration.ciphertext_bytes != a.declaration.ciphertext_bytes ||
      r.declaration.ciphertext_sha256 != a.declaration.ciphertext_sha256 ||
      r.declaration.envelope_version != a.declaration.envelope_version ||
      r.declaration.recipient_key_version != a.recipient_key_version)
    return fail(mismatch);
  if (r.provenance.source_fingerprint_commitment != a.source_fingerprint_commitment ||
      r.provenance.package_manifest_commitment != a.package_manifest_commitment)
    return fail(mismatch);
  // The code is checked for form only and does not influence the outcome. "peer_closed" passes;
  // "Peer-1" fails for its capital, hyphen and digit.
  if (r.signaling_safe_reason_code) {
    const std::string& code = *r.signaling_safe_reason_code;
    if (code.empty() || code.size() > 64 ||
        !std::all_of(code.begin(), code.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
      return fail(mismatch);
  }
  // Commitment is tested before expiry and revocation, so a delivered artifact stays delivered
  // even if its authorization has since expired.
  if (r.artifact_state == ArtifactState::committed) {
    if (!r.integrity_verified || !r.committed_transport) return fail(mismatch);
    return OutgoingReconciliationOutcome{Kind::committed, *r.committed_transport, {}};
  }
  // The reverse also holds: an artifact that is not committed may claim neither verified integrity
  // nor a transport.
  if (r.integrity_verified || r.committed_transport) return fail(mismatch);
  auto terminal = [](std::string code) {
    return OutgoingReconciliationOutcome{Kind::terminal, CommittedTransport::artifact_relay, std::move(code)};
  };
  // Expiry goes before revocation: a revoked artifact with an expired authorization is reported as
  // "transfer_expired".
  if (r.artifact_state == ArtifactState::expired || r.authorization_state == AuthorizationState::expired)
    return terminal("transfer_expired");
  if (r.artifact_state == ArtifactState::revoked || r.authorization_state == AuthorizationState::revoked ||
      r.signaling_outcome == SignalingOutcome::cancelled)
    return terminal("transfer_revoked");
  if (r.artifact_state == ArtifactState::failed) return terminal("transfer_artifact_failed");
  // Signaling is consulted only once the artifact and its authorization have given no final
  // answer.
  if (r.signaling_outcome == SignalingOutcome::none || r.signaling_outcome == SignalingOutcome::active)
    return OutgoingReconciliationOutcome{Kind::open, CommittedTransport::artifact_relay, {}};
  if (r.signaling_outcome == SignalingOutcome::fallback || r.signaling_outcome == SignalingOutcome::expired)
    return OutgoingReconciliationOutcome{Kind::fallback, CommittedTransport::artifact_relay, {}};
  // A signaling outcome not handled above contradicts an uncommitted artifact and is refused, not
  // guessed at.
  return fail(mismatch);
}

// ---- the sender's peer-to-peer session ------------------------------------------------------

TStatus check_sender_session(const OutgoingAuthority& a, const p2p_transport::P2pSessionDescriptor& d) {
  const auto& attempt = d.p2p_attempt;
  // The last two conditions bind only if the record holds a session. With generation 2 recorded, 2
  // and 3 pass and 1 is refused as stale; with none recorded, any session id and generation pass.
  const bool ours = attempt.role == P2pTransferRole::sender && attempt.job_id == d.session_id &&
                    attempt.transfer_id == a.artifact_id && attempt.declaration == a.declaration &&
                    d.peer_device_id == a.recipient_device_id && d.fallback.artifact_id == a.artifact_id &&
                    (!a.session_id || *a.session_id == d.session_id) &&
                    (!a.generation || d.generation >= *a.generation);
  if (!ours) return fail(failures::integrity_mismatch());
  return {};
}

namespace {

// The committed transport of a completed session; none without a selected transport.
std::optional<CommittedTransport> completed_transport(const p2p_transport::P2pSessionDescriptor& d) {
  if (!d.selected_transport) return std::nullopt;
  return *d.selected_transport == p2p_transport::P2pTransport::p2p_turn ? CommittedTransport::p2p_turn
                                                                        : CommittedTransport::p2p_direct;
}

}  // namespace

TResult<SenderSessionOutcome> classify_sender_session(const OutgoingAuthority& a,
                                                      const p2p_transport::P2pSessionDescriptor& d) {
  BRISEL_TRY_VOID(check_sender_session(a, d));
  using State = p2p_transport::P2pSessionState;
  using Kind = SenderSessionOutcome::Kind;
  switch (d.state) {
    case State::negotiating:
    case State::connected: return SenderSessionOutcome{Kind::continue_session};
    case State::fallback:
    case State::expired: return SenderSessionOutcome{Kind::fallback};
    case State::revoked: return SenderSessionOutcome{Kind::revoked};
    // A completed session that names no transport leaves the switch and ends as an integrity
    // mismatch, since the delivery could not be reported.
    case State::completed:
      if (auto transport = completed_transport(d)) return SenderSessionOutcome{Kind::completed, *transport};
      break;
  }
  return fail(failures::integrity_mismatch());
}

TResult<std::optional<UploadProgress>> check_outgoing_cancellation(const OutgoingAuthority& a,
                                                                   const p2p_transport::P2pSessionDescriptor& d) {
  using State = p2p_transport::P2pSessionState;
  switch (d.state) {
    // A revoked session delivered nothing, so the result is a success that holds no progress.
    case State::revoked: return std::optional<UploadProgress>{};
    case State::completed:
      if (auto transport = completed_transport(d))
        return std::optional<UploadProgress>{committed_progress_from_authority(a, *transport)};
      return fail(failures::integrity_mismatch());
    // After a fallback the relay may have delivered the artifact, which the session cannot show.
    // Cancelling now could discard a completed send.
    case State::fallback:
      return fail(transfer_failure("transfer_outcome_unknown",
                                   "The relay Handoff outcome must be reconciled before cancellation."));
    case State::expired:
      return fail(transfer_failure("transfer_outcome_unknown",
                                   "The expired Handoff artifact outcome must be reconciled before cancellation."));
    // A session still under way has no outcome to judge, so the call fails with an invalid
    // response.
    case State::negotiating:
    case State::connected: break;
  }
  return fail(failures::invalid_response());
}

// Only an unavailable service leaves the outcome open for a later attempt. An invalid answer is an
// integrity mismatch, and the remaining kinds become an invalid response.
TransferFailure map_session_read_failure(p2p_signaling::SignalingFailureKind kind) {
  using K = p2p_signaling::SignalingFailureKind;
  if (kind == K::invalid) return failures::integrity_mismatch();
  if (kind == K::unavailable)
    return transfer_failure("transfer_outcome_unknown",
                            "The encrypted Handoff outcome will be reconciled when connectivity returns.");
  return failures::invalid_response();
}

}  // namespace brisel::encrypted_transfer
