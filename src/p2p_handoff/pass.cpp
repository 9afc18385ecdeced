#include "p2p_handoff/pass.hpp"

#include <algorithm>

#include "desktop/application.hpp"
#include "p2p_handoff/app_service.hpp"

namespace brisel::p2p_handoff {

TStatus resume_pending_p2p_receives(CustodyTables& tables, CustodyDisk& disk, CustodyService& service,
                                    const CustodyReceive& receive,
                                    const std::function<void(const PendingReceiveOutcome&)>& received) {
  auto listed = service.list_pending_p2p_sessions();
  if (!listed) return fail(p2p_outcome_unknown());
  std::vector<PendingP2pSession> handoffs;
  for (auto& s : *listed)
    if (!s.render_job) handoffs.push_back(std::move(s));
  if (handoffs.empty()) return {};
  const auto first = std::min_element(handoffs.begin(), handoffs.end(), [](const auto& a, const auto& b) {
    return a.session_id < b.session_id;
  });
  BRISEL_TRY(std::filesystem::path root, p2p_custody_root(disk));
  BRISEL_TRY(PendingReceiveOutcome outcome,
             receive_pending_p2p_into_custody(tables, disk, root, first->session_id, service, receive));
  if (received && outcome.state == PendingReceiveOutcome::State::received) received(outcome);
  return {};
}

std::function<void()> custody_coordinator_pass(desktop::App& app) {
  auto parts = client_custody_parts(app);
  if (!parts) return [] {};
  auto shared = std::make_shared<ClientCustodyParts>(std::move(*parts));
  desktop::App handle = app;
  return [shared, handle] {
    // The driver is looked up each round: the transport may install it after the start.
    shared->driver = shared->runtime->receive_driver();
    if (!shared->driver) return;  // nothing could arrive
    (void)resume_pending_p2p_receives(shared->runtime->custody(), shared->disk, *shared->service, shared->receive(),
                                      [&handle](const PendingReceiveOutcome& outcome) {
                                        handle.emit(std::string(incoming_handoff_received_event),
                                                    write_pending_receive_outcome(outcome));
                                      });
  };
}

}  // namespace brisel::p2p_handoff
