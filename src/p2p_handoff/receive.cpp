#include "p2p_handoff/receive.hpp"

#include <algorithm>
#include <thread>

#include "p2p_transport/file_steps.hpp"

namespace brisel::p2p_handoff {

namespace {

namespace fsys = std::filesystem;
using encrypted_transfer::transfer_failure;
using node_runtime::NodeFailureCode;
using node_runtime::WorkspaceNotPending;
using node_runtime::WorkspaceReceived;
using node_runtime::WorkspaceRelayFallback;

std::string json_string(std::string_view s) { return json::write_compact(std::string(s)); }

TransferFailure reconcile_before(std::string_view what) {
  return transfer_failure("transfer_outcome_unknown",
                          "The receipt-ready Handoff must be reconciled before " + std::string(what) + ".");
}

}  // namespace

std::string write_pending_receive_outcome(const PendingReceiveOutcome& o) {
  if (o.state == PendingReceiveOutcome::State::relay_fallback)
    return R"({"state":"relay_fallback","session_id":)" + json_string(o.session_id) + R"(,"artifact_id":)" +
           json_string(o.artifact_id) + "}";
  return R"({"state":"received","session_id":)" + json_string(o.session_id) + R"(,"artifact_id":)" +
         json_string(o.artifact_id) + R"(,"transport":")" + std::string(committed_transport_name(o.transport)) + "\"}";
}

TResult<P2pTransport> require_p2p_transport(std::string_view reported) {
  if (reported == "p2p_direct") return P2pTransport::p2p_direct;
  if (reported == "p2p_turn") return P2pTransport::p2p_turn;
  return fail(p2p_integrity_mismatch());
}

bool retained_custody_conflicts(const std::optional<RetainedP2pCustody>& existing, const WorkspaceReceived& received) {
  if (!existing) return false;
  auto transport = require_p2p_transport(received.transport);
  return !(existing->artifact_id == received.transfer_id && existing->render_job == received.render_job &&
           existing->declaration == received.declaration &&
           existing->ciphertext_path.lexically_normal() == received.ciphertext_path.lexically_normal() && transport &&
           existing->transport == *transport);
}

TransferFailure retained_artifact_conflict() {
  auto failure = p2p_integrity_mismatch();
  failure.cause_code = "retained_artifact_conflict";
  return failure;
}

namespace {

// The retained ciphertext of `held`, as it lies on disk now: its size and last-write time, or
// nothing when it is no plain file.
std::optional<CustodyTables::VerifiedCopy> copy_on_disk(fs_seam::FileSystem& fs, const RetainedP2pCustody& held) {
  auto entries = fs.list_directory(held.ciphertext_path.parent_path());
  if (!entries) return std::nullopt;
  const std::string name = held.ciphertext_path.filename().string();
  for (const auto& e : *entries)
    if (e.name == name && e.type == fs_seam::EntryType::regular)
      return CustodyTables::VerifiedCopy{held.ciphertext_path, held.declaration.ciphertext_sha256, e.size, e.mtime_ns};
  return std::nullopt;
}

// Whether the retained copy is still the ciphertext that arrived. The whole file is hashed once;
// later sessions trust that result while the file keeps its size and last-write time.
bool retained_copy_is_whole(CustodyTables& tables, fs_seam::FileSystem& fs, const RetainedP2pCustody& held) {
  auto now = copy_on_disk(fs, held);
  if (!now) return false;
  const auto same = [&](const CustodyTables::VerifiedCopy& v) {
    return v.ciphertext_path == now->ciphertext_path && v.ciphertext_sha256 == now->ciphertext_sha256 &&
           v.size == now->size && v.mtime_ns == now->mtime_ns;
  };
  {
    std::lock_guard lock(tables.memo_mutex);
    if (auto it = tables.verified_copies.find(held.artifact_id); it != tables.verified_copies.end() && same(it->second))
      return true;
  }
  if (!p2p_transport::check_ciphertext_against_declaration(held.ciphertext_path, held.declaration, fs)) return false;
  // Taken again after the hash: a file changed while it was read is not vouched for.
  auto after = copy_on_disk(fs, held);
  std::lock_guard lock(tables.memo_mutex);
  if (after && after->size == now->size && after->mtime_ns == now->mtime_ns)
    tables.verified_copies[held.artifact_id] = *now;
  else
    tables.verified_copies.erase(held.artifact_id);
  return true;
}

// A pending session of an artifact that is retained already: a sender's retry of a handoff
// that arrived, or a second session for it. Its ciphertext is not received again. The same
// ciphertext for the same recipient user and device is answered with a receipt for the retained
// copy, which stays the only one. Another ciphertext, or a copy that belongs to another user or
// device, is refused before anything is stored or posted: receiving it would end at the retained
// table, which holds one copy per artifact, after the sender had been told it was delivered.
TResult<PendingReceiveOutcome> answer_from_retained(CustodyTables& tables, fs_seam::FileSystem& fs,
                                                    const RetainedP2pCustody& held, const CustodyActor& actor,
                                                    const PendingP2pSession& pending, CustodyService& service) {
  if (held.recipient_user_id != actor.user_id || held.recipient_device_id != actor.device_id || held.render_job ||
      held.declaration != pending.p2p_attempt.declaration)
    return fail(retained_artifact_conflict());
  // The receipt vouches for the copy on disk: it is checked as it was when it arrived.
  if (!retained_copy_is_whole(tables, fs, held)) return fail(p2p_integrity_mismatch());
  auto answered = service.answer_from_retained_copy(pending, held.declaration, held.transport);
  if (!answered) {
    if (answered.error() == ServiceFailure::unavailable)
      return fail(transfer_failure("p2p_receive_interrupted",
                                   "The encrypted Handoff receive can resume from its verified offset."));
    return fail(p2p_outcome_unknown());
  }
  if (*answered == CustodyService::RetainedAnswer::relay_won)
    return PendingReceiveOutcome{PendingReceiveOutcome::State::relay_fallback, pending.session_id, pending.artifact_id};
  return PendingReceiveOutcome{PendingReceiveOutcome::State::received, pending.session_id, pending.artifact_id,
                               held.transport};
}

}  // namespace

namespace {

// The custody binding written before the receive starts: the session as listed, not yet ready.
HandoffCustodyBinding first_custody_binding(const PendingP2pSession& pending, const CustodyActor& actor) {
  HandoffCustodyBinding first;
  first.schema_version = 1;
  first.session_id = pending.session_id;
  first.generation = pending.generation;
  first.artifact_id = pending.artifact_id;
  first.recipient_user_id = actor.user_id;
  first.recipient_device_id = actor.device_id;
  first.initiator_device_id = pending.initiator_device_id;
  first.declaration = pending.p2p_attempt.declaration;
  first.receipt_ready = false;
  first.created_at = pending.created_at;
  return first;
}

// A whole ciphertext in the custody folder: checked against the session and the workspace's own
// binding, recorded as ready and retained, unless the artifact was retained meanwhile.
TResult<PendingReceiveOutcome> retain_received(CustodyTables& tables, fs_seam::FileSystem& fs, const fsys::path& root,
                                               const fsys::path& folder, const std::string& session_id,
                                               const PendingP2pSession& pending, const HandoffCustodyBinding& first,
                                               const CustodyActor& actor, const WorkspaceReceived& got) {
  if (got.render_job || got.transfer_id != pending.artifact_id || got.declaration != pending.p2p_attempt.declaration)
    return fail(p2p_integrity_mismatch());
  BRISEL_TRY(P2pTransport transport, require_p2p_transport(got.transport));
  auto loaded = load_p2p_workspace_binding(fs, folder / binding_file_name);
  if (!loaded || !validate_p2p_workspace_binding(*loaded)) return fail(p2p_integrity_mismatch());
  const P2pWorkspaceBinding& binding = *loaded;
  if (binding.session_id != pending.session_id || binding.artifact_id != pending.artifact_id || binding.render_job ||
      binding.declaration != got.declaration || !binding.receipt_ready || binding.selected_transport != transport)
    return fail(p2p_integrity_mismatch());

  HandoffCustodyBinding final_record = first;
  final_record.generation = binding.generation;
  final_record.selected_transport = transport;
  final_record.receipt_ready = true;
  BRISEL_TRY_VOID(store_handoff_authority(fs, folder / authority_file_name, final_record));

  RetainedP2pCustody entry{actor.user_id,
                           actor.device_id,
                           final_record.session_id,
                           final_record.created_at,
                           got.transfer_id,
                           got.declaration,
                           got.ciphertext_path,
                           got.render_job,
                           transport,
                           true};
  {
    auto retained = tables.retained_custody.lock();
    if (retained.poisoned()) return fail(p2p_outcome_unknown());
    std::optional<RetainedP2pCustody> existing;
    if (auto e = retained->find(got.transfer_id); e != retained->end()) existing = e->second;
    if (!retained_custody_conflicts(existing, got)) {
      (*retained)[got.transfer_id] = std::move(entry);
      return PendingReceiveOutcome{PendingReceiveOutcome::State::received, session_id, got.transfer_id, transport};
    }
  }
  // The artifact was retained meanwhile from another folder: the second copy, counted by no
  // limit and listed nowhere, does not stay.
  (void)remove_custody_folder(fs, root, folder);
  return fail(retained_artifact_conflict());
}

// An interrupted receive that verified no byte (its sender never connected, or went away
// before the first chunk): nothing in its folder is worth resuming.
bool interrupted_before_any_byte(fs_seam::FileSystem& fs, const fsys::path& folder,
                                 const node_runtime::WorkspaceReceiveOutcome& received) {
  const auto* code = std::get_if<NodeFailureCode>(&received);
  if (code == nullptr || *code != NodeFailureCode::input_receive_interrupted) return false;
  if (auto final_file = fs.status(folder / ciphertext_final_name); final_file || !final_file.error().not_found())
    return false;
  auto part = fs.status(folder / ciphertext_part_name);
  if (!part) return part.error().not_found();
  return part->type == fs_seam::EntryType::regular && part->size == 0;
}

bool settled_or_live_matches(const P2pSessionDescriptor& d, std::string_view initiator, std::string_view artifact,
                             const CiphertextDeclaration& declaration) {
  return d.peer_device_id == initiator && d.p2p_attempt.role == p2p_transport::P2pTransferRole::receiver &&
         d.p2p_attempt.transfer_id == artifact && d.p2p_attempt.declaration == declaration;
}

// Custody keeps one partly received handoff, for a session that can still resume it. One whose
// session has left the pending list is read as its cancel reads it: a session that fell back,
// was revoked, expired or is gone can never complete, and its folder goes, so that it no longer
// refuses every other receive. A session that is still live (beyond the listing's 50, say),
// completed, unreadable or not the authority's keeps its folder. Nothing is removed while a
// receive is registered.
void settle_partials_no_longer_pending(CustodyTables& tables, fs_seam::FileSystem& fs, const fsys::path& root,
                                       const std::string& receiving, const std::vector<PendingP2pSession>& listed,
                                       CustodyService& service) {
  using p2p_transport::P2pSessionState;
  for (const auto& partial : partial_handoffs(fs, root)) {
    const HandoffCustodyBinding& a = partial.authority;
    if (a.session_id == receiving || std::any_of(listed.begin(), listed.end(), [&](const PendingP2pSession& s) {
          return s.session_id == a.session_id;
        }))
      continue;
    auto read = service.get_p2p_session(a.session_id);
    const bool ended = read ? settled_or_live_matches(*read, a.initiator_device_id, a.artifact_id, a.declaration) &&
                                  (read->state == P2pSessionState::fallback ||
                                   read->state == P2pSessionState::revoked || read->state == P2pSessionState::expired)
                            : read.error() == ServiceFailure::session_gone;
    if (!ended) continue;
    std::lock_guard lock(tables.active_receives_mutex);
    if (!tables.active_receives.empty()) return;
    (void)remove_custody_folder(fs, root, partial.folder);
  }
}

// What the workspace receive's end means for the caller: a failure, the relay's turn, or a
// ciphertext to retain.
TResult<PendingReceiveOutcome> settle_receive(CustodyTables& tables, fs_seam::FileSystem& fs, const fsys::path& root,
                                              const fsys::path& folder, const std::string& session_id,
                                              const PendingP2pSession& pending, const HandoffCustodyBinding& first,
                                              const CustodyActor& actor,
                                              const node_runtime::WorkspaceReceiveOutcome& received) {
  if (auto* code = std::get_if<NodeFailureCode>(&received)) {
    if (*code == NodeFailureCode::input_receive_interrupted)
      return fail(transfer_failure("p2p_receive_interrupted",
                                   "The encrypted Handoff receive can resume from its verified offset."));
    if (*code == NodeFailureCode::cancelled)
      return fail(transfer_failure("p2p_receive_cancelled", "The encrypted Handoff receive was cancelled."));
    return fail(p2p_outcome_unknown());
  }
  if (std::holds_alternative<WorkspaceNotPending>(received)) return fail(p2p_outcome_unknown());
  if (auto* relay = std::get_if<WorkspaceRelayFallback>(&received)) {
    if (fs.exists(folder)) BRISEL_TRY_VOID(remove_custody_folder(fs, root, folder));
    return PendingReceiveOutcome{PendingReceiveOutcome::State::relay_fallback, session_id, relay->transfer_id};
  }
  return retain_received(tables, fs, root, folder, session_id, pending, first, actor,
                         std::get<WorkspaceReceived>(received));
}

}  // namespace

TResult<PendingReceiveOutcome> receive_pending_p2p_into_custody(CustodyTables& tables, CustodyDisk& disk,
                                                                const fsys::path& root, const std::string& session_id,
                                                                CustodyService& service,
                                                                const CustodyReceive& receive) {
  fs_seam::FileSystem& fs = *disk.fs;
  if (!p2p_transport::is_safe_id_str(session_id)) return fail(p2p_outcome_unknown());
  auto listed = service.list_pending_p2p_sessions();
  if (!listed) return fail(p2p_outcome_unknown());
  auto it = std::find_if(listed->begin(), listed->end(),
                         [&](const PendingP2pSession& s) { return s.session_id == session_id && !s.render_job; });
  if (it == listed->end()) return fail(p2p_outcome_unknown());
  const PendingP2pSession pending = *it;
  BRISEL_TRY(CustodyActor actor, service.current_session());
  const HandoffCustodyBinding first = first_custody_binding(pending, actor);

  // A running receive owns its folder: a second caller is refused before the scan reads it.
  BRISEL_TRY_VOID(refuse_when_receiving(tables));
  std::optional<RetainedP2pCustody> held;
  {
    auto retained = tables.retained_custody.lock();
    if (retained.poisoned()) return fail(p2p_outcome_unknown());
    if (auto e = retained->find(pending.artifact_id); e != retained->end()) held = e->second;
  }
  if (held) return answer_from_retained(tables, fs, *held, actor, pending, service);
  settle_partials_no_longer_pending(tables, fs, root, session_id, *listed, service);
  BRISEL_TRY(CustodyUsage usage, scan_custody_usage(fs, root, session_id));
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  BRISEL_TRY_VOID(
      admit_p2p_receive(tables, disk, root,
                        {pending.session_id, pending.artifact_id, pending.generation, pending.initiator_device_id,
                         pending.p2p_attempt.declaration, actor.user_id, actor.device_id, cancel},
                        usage));
  const fsys::path folder = custody_folder_path(root, session_id);
  auto received = [&]() -> TResult<node_runtime::WorkspaceReceiveOutcome> {
    if (!fs.exists(folder) && !fs.create_directories(folder)) return fail(p2p_outcome_unknown());
    // Only a plain folder directly in the root is a custody folder; nothing is written through
    // a link planted under its name.
    if (!is_plain_custody_folder(fs, root, folder)) return fail(p2p_outcome_unknown());
    BRISEL_TRY_VOID(store_handoff_authority(fs, folder / authority_file_name, first));
    return receive(root, session_id, cancel);
  }();
  // Custody holds one partly received handoff at a time: a receive interrupted before its first
  // byte gives its folder up (while it is still registered), so that it holds no other handoff
  // back while its sender is away; the next round starts it afresh.
  if (received && interrupted_before_any_byte(fs, folder, *received)) (void)remove_custody_folder(fs, root, folder);
  end_p2p_receive(tables, session_id);
  if (!received) return fail(received.error());
  return settle_receive(tables, fs, root, folder, session_id, pending, first, actor, *received);
}

// ---- listing and cancelling ----

std::string write_pending_p2p_handoffs(const std::vector<PendingP2pSession>& sessions) {
  std::string out = "[";
  bool first = true;
  for (const auto& s : sessions) {
    if (s.render_job) continue;
    if (!first) out += ',';
    first = false;
    out += R"({"session_id":)" + json_string(s.session_id) + R"(,"artifact_id":)" + json_string(s.artifact_id) +
           R"(,"initiator_device_id":)" + json_string(s.initiator_device_id) + R"(,"generation":)" +
           std::to_string(s.generation) + R"(,"ciphertext_bytes":)" +
           std::to_string(s.p2p_attempt.declaration.ciphertext_bytes) + R"(,"expires_at":)" +
           json_string(s.expires_at) + "}";
  }
  return out + "]";
}

TResult<std::string> list_pending_p2p_handoffs(CustodyService& service) {
  auto listed = service.list_pending_p2p_sessions();
  if (!listed) return fail(p2p_outcome_unknown());
  return write_pending_p2p_handoffs(*listed);
}

std::string write_pending_cancel_outcome(const PendingCancelOutcome& o) {
  if (o.state == PendingCancelOutcome::State::not_active) return R"({"state":"not_active"})";
  const char* state = o.state == PendingCancelOutcome::State::cancelled ? "cancelled" : "committed";
  return std::string(R"({"state":")") + state + R"(","session_id":)" + json_string(o.session_id) +
         R"(,"artifact_id":)" + json_string(o.artifact_id) + "}";
}

bool binding_receipt_ready_for(const std::optional<P2pWorkspaceBinding>& binding, std::string_view session_id,
                               std::string_view artifact_id, const CiphertextDeclaration& declaration) {
  return binding && binding->receipt_ready && binding->session_id == session_id &&
         binding->artifact_id == artifact_id && binding->declaration == declaration;
}

namespace {

using p2p_transport::P2pSessionState;
using p2p_transport::P2pTransferRole;

std::optional<P2pWorkspaceBinding> binding_in(fs_seam::FileSystem& fs, const fsys::path& folder) {
  auto b = load_p2p_workspace_binding(fs, folder / binding_file_name);
  if (!b) return std::nullopt;
  return *b;
}

// The idle branch's removal: never a folder whose binding records the receipt.
TStatus remove_unless_receipt_ready(fs_seam::FileSystem& fs, const fsys::path& root, const fsys::path& folder,
                                    const HandoffCustodyBinding& authority) {
  if (binding_receipt_ready_for(binding_in(fs, folder), authority.session_id, authority.artifact_id,
                                authority.declaration))
    return fail(reconcile_before("cleanup"));
  return remove_custody_folder(fs, root, folder);
}

}  // namespace

TResult<PendingCancelOutcome> cancel_pending_p2p_handoff(CustodyTables& tables, CustodyDisk& disk,
                                                         const std::string& session_id, CustodyService& service,
                                                         CancelTiming timing) {
  using State = PendingCancelOutcome::State;
  fs_seam::FileSystem& fs = *disk.fs;
  if (!p2p_transport::is_safe_id_str(session_id)) return fail(p2p_outcome_unknown());
  std::optional<ActiveP2pReceive> running;
  {
    std::lock_guard lock(tables.active_receives_mutex);
    if (auto it = tables.active_receives.find(session_id); it != tables.active_receives.end()) running = it->second;
  }
  if (!running) {
    BRISEL_TRY(fsys::path root, p2p_custody_root(disk));
    const fsys::path folder = custody_folder_path(root, session_id);
    if (!is_plain_custody_folder(fs, root, folder)) return PendingCancelOutcome{};
    auto authority = load_handoff_authority(fs, folder / authority_file_name);
    if (!authority || authority->receipt_ready) return PendingCancelOutcome{};
    BRISEL_TRY(CustodyActor actor, service.current_session());
    if (authority->recipient_user_id != actor.user_id || authority->recipient_device_id != actor.device_id ||
        authority->session_id != session_id)
      return fail(p2p_integrity_mismatch());
    auto read = service.get_p2p_session(session_id);
    if (!read) {
      if (read.error() != ServiceFailure::session_gone) return fail(p2p_outcome_unknown());
      BRISEL_TRY_VOID(remove_unless_receipt_ready(fs, root, folder, *authority));
      return PendingCancelOutcome{State::cancelled, session_id, authority->artifact_id};
    }
    P2pSessionDescriptor d = *read;
    if (!settled_or_live_matches(d, authority->initiator_device_id, authority->artifact_id, authority->declaration))
      return fail(p2p_integrity_mismatch());
    if (d.state == P2pSessionState::negotiating || d.state == P2pSessionState::connected) {
      auto settled = service.read_settled_p2p_session(d);
      if (!settled) return fail(p2p_outcome_unknown());
      d = *settled;
    }
    if (d.state == P2pSessionState::completed)
      return PendingCancelOutcome{State::committed, session_id, authority->artifact_id};
    if (d.state == P2pSessionState::fallback || d.state == P2pSessionState::revoked ||
        d.state == P2pSessionState::expired) {
      BRISEL_TRY_VOID(remove_unless_receipt_ready(fs, root, folder, *authority));
      return PendingCancelOutcome{State::cancelled, session_id, authority->artifact_id};
    }
    return fail(p2p_outcome_unknown());
  }

  BRISEL_TRY(CustodyActor actor, service.current_session());
  if (running->recipient_user_id != actor.user_id || running->recipient_device_id != actor.device_id)
    return fail(p2p_integrity_mismatch());
  running->cancel->store(true);
  bool gone = false;
  for (unsigned i = 0; i < timing.checks; ++i) {
    if (i) std::this_thread::sleep_for(timing.pause);
    std::lock_guard lock(tables.active_receives_mutex);
    if (!tables.active_receives.contains(session_id)) {
      gone = true;
      break;
    }
  }
  if (!gone)
    return fail(transfer_failure("p2p_cancel_interrupted",
                                 "Cancellation is pending receiver shutdown and will be reconciled safely."));
  auto read = service.get_p2p_session(session_id);
  if (!read) {
    if (read.error() != ServiceFailure::session_gone) return fail(p2p_outcome_unknown());
    BRISEL_TRY(fsys::path root, p2p_custody_root(disk));
    const fsys::path folder = custody_folder_path(root, session_id);
    std::optional<P2pWorkspaceBinding> binding;
    if (is_plain_custody_folder(fs, root, folder)) binding = binding_in(fs, folder);
    if (binding_receipt_ready_for(binding, session_id, running->artifact_id, running->declaration))
      return fail(reconcile_before("cancellation"));
    return PendingCancelOutcome{State::cancelled, session_id, running->artifact_id};
  }
  if (read->generation < running->generation ||
      !settled_or_live_matches(*read, running->initiator_device_id, running->artifact_id, running->declaration))
    return fail(p2p_integrity_mismatch());
  auto settled = service.read_settled_p2p_session(*read);
  if (!settled)
    return fail(
        transfer_failure("p2p_cancel_interrupted", "Cancellation will be reconciled when connectivity returns."));
  if (settled->state == P2pSessionState::completed)
    return PendingCancelOutcome{State::committed, session_id, running->artifact_id};
  return PendingCancelOutcome{State::cancelled, session_id, running->artifact_id};
}

}  // namespace brisel::p2p_handoff
