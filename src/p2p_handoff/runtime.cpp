/*
 * Keeps the in-memory record of the send under way, hands out the receive driver and looks up
 * retained custody. A send is entered by begin_active_send, gains its artifact and descriptor
 * through register_active_p2p_send and stays until end_active_send erases it; registering outside
 * that span fails as an unknown outcome. Lookups return copies, so callers hold nothing that
 * points into the tables, but the cancel flag is shared. Sends, driver and retained custody each
 * have a lock of their own, and no method here takes two of them.
 */
#include "p2p_handoff/runtime.hpp"

#include "p2p_signaling/client.hpp"

namespace brisel::p2p_handoff {

using encrypted_transfer::transfer_failure;

TResult<std::shared_ptr<std::atomic<bool>>> HandoffP2pRuntime::begin_active_send(const std::string& operation_id,
                                                                                 std::string user_id,
                                                                                 std::string device_id) {
  std::lock_guard lock(sends_mutex_);
  // A cancelled send still blocks the next one, because cancelling only sets the flag; the table
  // is free again after end_active_send. The same operation id is refused too.
  if (!sends_.empty())
    return fail(transfer_failure("p2p_send_active", "Another encrypted Handoff is already being sent."));
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The two empty braces are artifact_id and session_id, not known until registration. The flag is
  // shared, so it outlives the entry while the sender holds it.
  sends_.emplace(operation_id, ActiveP2pSend{std::move(user_id), std::move(device_id), {}, {}, cancel});
  return cancel;
}

void HandoffP2pRuntime::end_active_send(const std::string& operation_id) {
  std::lock_guard lock(sends_mutex_);
  sends_.erase(operation_id);
}

TStatus HandoffP2pRuntime::register_active_p2p_send(const std::string& operation_id, const std::string& artifact_id,
                                                    const std::optional<p2p_transport::P2pSessionDescriptor>& session) {
  std::lock_guard lock(sends_mutex_);
  auto it = sends_.find(operation_id);
  if (it == sends_.end()) return fail(p2p_outcome_unknown());
  ActiveP2pSend& send = it->second;
  // The same artifact may be registered repeatedly, first without a descriptor and again once a
  // session exists. The checks all precede the first write.
  if (send.artifact_id && *send.artifact_id != artifact_id) return fail(p2p_integrity_mismatch());
  if (session) {
    if (session->p2p_attempt.transfer_id != artifact_id) return fail(p2p_integrity_mismatch());
    // The last argument tells the comparison whether the generation moved: held 1 and new 2 pass
    // true, held 2 and new 2 pass false.
    if (send.session &&
        !p2p_signaling::same_p2p_session(*send.session, *session, send.session->generation != session->generation))
      return fail(p2p_integrity_mismatch());
  }
  send.artifact_id = artifact_id;
  // Without a descriptor, one registered earlier is kept. Both fields change together so that
  // session_id always names the held descriptor's session.
  if (session) {
    send.session = session;
    send.session_id = session->session_id;
  }
  return {};
}

std::optional<ActiveP2pSend> HandoffP2pRuntime::active_send(const std::string& operation_id) {
  std::lock_guard lock(sends_mutex_);
  auto it = sends_.find(operation_id);
  if (it == sends_.end()) return std::nullopt;
  return it->second;
}

void HandoffP2pRuntime::set_receive_driver(std::shared_ptr<node_runtime::P2pReceiveDriver> driver) {
  std::lock_guard lock(driver_mutex_);
  receive_driver_ = std::move(driver);
}

std::shared_ptr<node_runtime::P2pReceiveDriver> HandoffP2pRuntime::receive_driver() {
  std::lock_guard lock(driver_mutex_);
  // The caller shares ownership, so a driver replaced meanwhile stays alive until the caller lets
  // go.
  return receive_driver_;
}

std::vector<std::pair<std::string, ActiveP2pSend>> HandoffP2pRuntime::active_sends_of(std::string_view user_id,
                                                                                      std::string_view device_id) {
  std::lock_guard lock(sends_mutex_);
  std::vector<std::pair<std::string, ActiveP2pSend>> out;
  for (const auto& [id, send] : sends_)
    if (send.user_id == user_id && send.device_id == device_id) out.emplace_back(id, send);
  return out;
}

bool HandoffP2pRuntime::cancel_active_send(const std::string& operation_id) {
  std::lock_guard lock(sends_mutex_);
  auto it = sends_.find(operation_id);
  if (it == sends_.end()) return false;
  it->second.cancel->store(true);
  return true;
}

std::size_t HandoffP2pRuntime::active_send_count() {
  std::lock_guard lock(sends_mutex_);
  return sends_.size();
}

TResult<std::optional<RetainedCustodyEntry>> HandoffP2pRuntime::retained_custody(const std::string& artifact_id) {
  auto retained = custody_.retained_custody.lock();
  if (retained.poisoned()) return fail(p2p_outcome_unknown());
  auto it = retained->find(artifact_id);
  // Nothing retained is a success holding an empty optional, distinct from the failure above.
  if (it == retained->end()) return std::optional<RetainedCustodyEntry>{};
  const RetainedP2pCustody& e = it->second;
  RetainedCustodyEntry out;
  out.recipient_user_id = e.recipient_user_id;
  out.recipient_device_id = e.recipient_device_id;
  out.artifact_id = e.artifact_id;
  out.declaration = {e.declaration.transfer_id, e.declaration.ciphertext_bytes, e.declaration.ciphertext_sha256,
                     e.declaration.envelope_version};
  out.ciphertext_path = e.ciphertext_path.string();
  out.transport = std::string(p2p_transport::p2p_transport_name(e.transport));
  out.finalised = e.authority_receipt_ready;
  return std::optional<RetainedCustodyEntry>(std::move(out));
}

}  // namespace brisel::p2p_handoff
