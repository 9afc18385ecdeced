/*
 * Reads the runtime's table of running sends for two purposes, both tied to the signed-in user and
 * device. The list turns the actor's own sends into sorted summaries. The cancel copies one send,
 * checks that it belongs to the actor, raises the shared flag and only then asks the service how
 * the session settled. The writer turns that answer into tagged JSON for the page.
 */
#include "p2p_handoff/active_sends.hpp"

#include <algorithm>

namespace brisel::p2p_handoff {

using encrypted_transfer::transfer_failure;
using p2p_transport::P2pSessionState;

TResult<std::vector<ActiveTransferSummary>> list_active_p2p_handoff_transfers(HandoffP2pRuntime& runtime,
                                                                              CustodyService& service) {
  BRISEL_TRY(CustodyActor actor, service.current_session());
  std::vector<ActiveTransferSummary> out;
  for (const auto& [id, send] : runtime.active_sends_of(actor.user_id, actor.device_id)) {
    std::optional<std::string> session_id;
    if (send.session) session_id = send.session->session_id;
    out.push_back({id, send.artifact_id, std::move(session_id)});
  }
  // The ids compare as byte strings, not as numbers: "op-10" comes before "op-2".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.operation_id < b.operation_id; });
  return out;
}

std::string write_active_cancel_outcome(const ActiveCancelOutcome& o) {
  using State = ActiveCancelOutcome::State;
  // Ids go through the JSON writer, which quotes and escapes them; the tags around them are fixed
  // text.
  const auto text = [](std::string_view s) { return json::write_compact(std::string(s)); };
  switch (o.state) {
    case State::not_active: return R"({"state":"not_active"})";
    case State::cancellation_requested:
      return R"({"state":"cancellation_requested","operation_id":)" + text(o.operation_id) + "}";
    case State::cancelled:
    case State::committed:
      return std::string(R"({"state":")") + (o.state == State::cancelled ? "cancelled" : "committed") +
             R"(","operation_id":)" + text(o.operation_id) + R"(,"artifact_id":)" + text(o.artifact_id) + "}";
  }
  return R"({"state":"not_active"})";
}

TResult<ActiveCancelOutcome> cancel_active_p2p_handoff_transfer(HandoffP2pRuntime& runtime,
                                                                const std::string& operation_id,
                                                                CustodyService& service) {
  using State = ActiveCancelOutcome::State;
  // A copy: the service is read with the table unlocked, and the copy shares the send's flag.
  auto send = runtime.active_send(operation_id);
  if (!send) return ActiveCancelOutcome{};
  BRISEL_TRY(CustodyActor actor, service.current_session());
  if (send->user_id != actor.user_id || send->device_id != actor.device_id) return fail(p2p_integrity_mismatch());
  // Raised before the session is read, so the request stands even when a later step here fails.
  send->cancel->exchange(true);
  // Without a session there is nothing to read yet, and the flag alone carries the request.
  if (!send->session) return ActiveCancelOutcome{State::cancellation_requested, operation_id, {}};
  if (!send->artifact_id) return fail(p2p_integrity_mismatch());
  auto settled = service.read_settled_p2p_session(*send->session);
  if (!settled)
    return fail(
        transfer_failure("p2p_cancel_interrupted", "Cancellation will be reconciled when connectivity returns."));
  // A completed session wins over the cancel and is told as committed. A state without a case here
  // becomes an unknown outcome, not a guess.
  switch (settled->state) {
    case P2pSessionState::fallback: return ActiveCancelOutcome{State::cancellation_requested, operation_id, {}};
    case P2pSessionState::completed: return ActiveCancelOutcome{State::committed, operation_id, *send->artifact_id};
    case P2pSessionState::revoked: return ActiveCancelOutcome{State::cancelled, operation_id, *send->artifact_id};
    default: break;
  }
  return fail(p2p_outcome_unknown());
}

}  // namespace brisel::p2p_handoff
