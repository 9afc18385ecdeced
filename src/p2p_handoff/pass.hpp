#pragma once
// The transfer coordinator's custody pass: each round it receives the pending handoff with the
// smallest session id (render-job sessions left to remote rendering), or resumes it. A session
// that a retained copy of its artifact refuses is set aside and the next one is taken.

#include <functional>

#include "p2p_handoff/receive.hpp"

namespace brisel::desktop {
class App;
}

namespace brisel::p2p_handoff {

// One round. The listing's failure is "transfer_outcome_unknown"; no pending handoff is success
// without the root being resolved; otherwise the receive's outcome (success) or failure, or
// the first refusal when every session left was set aside in this round.
TStatus resume_pending_p2p_receives(CustodyTables& tables, CustodyDisk& disk, CustodyService& service,
                                    const CustodyReceive& receive);

// The pass of the running client, for the coordinator: it runs one round with the client's broker,
// custody runtime and receive driver, and drops the result.
std::function<void()> custody_coordinator_pass(desktop::App& app);

}  // namespace brisel::p2p_handoff
