/*
 * Lets custody code be driven through whole receives without a network or a server. FakeService
 * answers from fields that a test sets beforehand and records the calls it needs to check.
 * FakeTransport moves real bytes from a sender's file through the part file to the final
 * ciphertext and then stores the binding, so the folder ends up as a real receive would leave it.
 * Both take the session from a PendingP2pSession, which pending_for builds to agree with the
 * fixture records.
 */
#pragma once
// A stand-in for custody's service side and a stand-in receive driver that writes the sender's
// ciphertext through the ciphertext file steps, in process.
#include <map>
#include <set>

#include "p2p_handoff/receive.hpp"
#include "p2p_transport/file_steps.hpp"
#include "unit/p2p_handoff/support.hpp"

namespace brisel::custody_testing {

using brisel::fail;
using brisel::Result;
using brisel::fs_seam::real;
using brisel::node_runtime::NodeFailureCode;
using brisel::node_runtime::P2pReceiveDriver;
using brisel::node_runtime::P2pReceiveRequest;
using brisel::node_runtime::WorkspaceReceived;
using brisel::node_runtime::WorkspaceReceiveOutcome;
using brisel::node_runtime::WorkspaceRelayFallback;
using brisel::p2p_transport::P2pSessionDescriptor;
using brisel::p2p_transport::P2pTransferRole;

// The default generation and creation time match those of authority(), so a session built here
// fits the fixture records. The declaration's own transfer_id should equal the artifact, because
// record validation requires that.
inline PendingP2pSession pending_for(const std::string& session, const std::string& artifact,
                                     const CiphertextDeclaration& declaration, std::uint32_t generation = 2) {
  PendingP2pSession p;
  p.schema_version = 1;
  p.session_id = session;
  p.generation = generation;
  p.artifact_id = artifact;
  p.initiator_device_id = "dev_a";
  p.created_at = "2026-12-17T03:00:00Z";
  p.expires_at = "2026-12-17T04:00:00Z";
  p.p2p_attempt.declaration = declaration;
  p.p2p_attempt.transfer_id = artifact;
  p.p2p_attempt.role = P2pTransferRole::receiver;
  p.p2p_attempt.direct_deadline_unix_ms = 4102444800000;  // 2100: a generation still open
  return p;
}

struct FakeService : CustodyService {
  std::vector<PendingP2pSession> pending;
  bool listing_fails = false;
  unsigned listings = 0;
  // The same user and device as the recipient in authority(); clearing it makes current_session
  // fail as if a login were needed.
  std::optional<CustodyActor> actor = CustodyActor{"user_b", "dev_b"};
  std::optional<P2pSessionDescriptor> session;  // nothing: session gone
  std::optional<P2pSessionDescriptor> settled;
  Result<std::vector<PendingP2pSession>, ServiceFailure> list_pending_p2p_sessions() override {
    // Counted before the failure check, so failed listings are included.
    ++listings;
    if (listing_fails) return fail(ServiceFailure::login_required);
    return pending;
  }
  TResult<CustodyActor> current_session() override {
    if (!actor) return fail(brisel::encrypted_transfer::wrap_transfer_outcome_unknown("interactive_login_required"));
    return *actor;
  }
  // The id is ignored: whatever session is asked for, the one configured descriptor or the gone
  // failure comes back.
  Result<P2pSessionDescriptor, ServiceFailure> get_p2p_session(const std::string&) override {
    if (!session) return fail(ServiceFailure::session_gone);
    return *session;
  }
  Result<P2pSessionDescriptor, ServiceFailure> read_settled_p2p_session(const P2pSessionDescriptor&) override {
    // An unset settled session is reported as unavailable, unlike the unset session above, which
    // counts as gone.
    if (!settled) return fail(ServiceFailure::unavailable);
    return *settled;
  }
  std::set<std::string> signalled;  // sessions whose sender has offered
  bool sender_signalled(const PendingP2pSession& p) override { return signalled.contains(p.session_id); }
  // The sessions answered from a retained copy, with the transport named; the answer given.
  std::vector<std::pair<std::string, P2pTransport>> answered;
  Result<RetainedAnswer, ServiceFailure> retained_answer = RetainedAnswer::recorded;
  Result<RetainedAnswer, ServiceFailure> answer_from_retained_copy(const PendingP2pSession& p,
                                                                   const CiphertextDeclaration& d,
                                                                   P2pTransport t) override {
    // A declaration that differs from the pending one is refused before anything is recorded. A
    // matching call is recorded even when retained_answer is set to a failure, so a test can count
    // attempts as well as successes.
    if (d != p.p2p_attempt.declaration) return fail(ServiceFailure::invalid);
    answered.emplace_back(p.session_id, t);
    return retained_answer;
  }
};

// The sender's side over an in-process channel: each chunk read from the sender's file and
// applied by the receiver's file steps; stops after `chunk_budget` chunks as a lost network.
struct FakeTransport : P2pReceiveDriver {
  fsys::path sender_file;
  brisel::fs_seam::FileSystem* fs = &real();
  // The budget applies to each receive call, since the counter is local to it. A later call starts
  // with a full budget and continues from the part file.
  std::optional<unsigned> chunk_budget;
  bool relay = false;
  std::string transport = "p2p_turn";
  // Sessions whose receive ends at once with the given outcome (a sender gone, a refusal).
  std::map<std::string, WorkspaceReceiveOutcome> ends;
  std::vector<std::string> asked;  // the sessions received, in order
  WorkspaceReceiveOutcome receive_p2p_ciphertext(const P2pReceiveRequest& r) override {
    // Recorded before any early return, so sessions that end at once or fall back to the relay are
    // listed too.
    asked.push_back(r.pending.session_id);
    const auto& d = r.pending.p2p_attempt.declaration;
    if (auto end = ends.find(r.pending.session_id); end != ends.end()) return end->second;
    if (relay) return WorkspaceRelayFallback{d.transfer_id};
    const auto part = r.directory / "ciphertext.part";
    const auto final_path = r.directory / "ciphertext.age";
    // A final file from an earlier call skips the transfer and is only checked against the
    // declaration below. This lets a receive that failed after finalizing be repeated.
    if (!fs->exists(final_path)) {
      std::uint64_t offset = 0;
      // The size of the part file is the resume point; without a part file the transfer starts at
      // 0.
      if (auto st = fs->status(part)) offset = st->size;
      auto writer = brisel::p2p_transport::open_ciphertext_part(d, part, offset, *fs);
      if (!writer) return NodeFailureCode::input_receive_interrupted;
      unsigned sent = 0;
      while (writer->verified_offset < d.ciphertext_bytes) {
        // With a budget of 2, two chunks are applied and the third pass stops here with the part
        // file kept. A file that fits in two chunks still completes, because the loop condition
        // ends first.
        if (chunk_budget && sent++ >= *chunk_budget) return NodeFailureCode::input_receive_interrupted;
        auto chunk = brisel::p2p_transport::read_next_p2p_chunk(sender_file, d, writer->verified_offset);
        // Either the read failed or the sender's file had no chunk at this offset although the
        // declaration expects more bytes.
        if (!chunk || !*chunk) return NodeFailureCode::input_receive_failed;
        auto answer = brisel::p2p_transport::apply_p2p_chunk(std::move(*writer), **chunk, r.cancel->load());
        if (std::holds_alternative<brisel::p2p_webrtc::RejectFrame>(answer.answer)) {
          // A set cancel flag turns a rejected chunk into a cancellation; otherwise it counts as
          // an interruption that can be resumed.
          return r.cancel->load() ? NodeFailureCode::cancelled : NodeFailureCode::input_receive_interrupted;
        }
        // The writer was moved into the call, so it has to be taken back from the answer before
        // the loop reads its offset again.
        writer = std::move(answer.writer);
      }
      if (!brisel::p2p_transport::finalize_received_ciphertext(std::move(*writer), final_path))
        return NodeFailureCode::input_receive_interrupted;
    } else if (!brisel::p2p_transport::check_ciphertext_against_declaration(final_path, d, *fs)) {
      return NodeFailureCode::input_receive_failed;
    }
    auto t = require_p2p_transport(transport);
    auto b = new_p2p_workspace_binding(r.pending, r.pending.generation, d, t ? std::optional(*t) : std::nullopt);
    // An unknown transport name would leave the binding without a transport, so it is stored as
    // direct while the returned outcome still carries the raw name. A test can thus see how the
    // caller handles a name it does not know.
    if (!t) b = new_p2p_workspace_binding(r.pending, r.pending.generation, d, P2pTransport::p2p_direct);
    if (!store_p2p_workspace_binding(*fs, r.directory / "binding.json", b)) return NodeFailureCode::reservation_invalid;
    return WorkspaceReceived{d.transfer_id, d, final_path, std::nullopt, transport};
  }
};

}  // namespace brisel::custody_testing
