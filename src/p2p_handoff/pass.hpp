#pragma once
// The transfer coordinator's custody pass: each round it receives the pending handoff with the
// smallest session id (render-job sessions left to remote rendering), or resumes it; with more
// than one pending, those whose sender has offered in a generation still open come first, and a
// session whose generation closed longer ago than a responder waits for the next is passed
// over until its sender moves it on. A
// session that cannot be received gives way to the next one in the same round; one that a
// retained copy of its artifact refuses is also set aside for the rounds after.

#include <functional>
#include <optional>
#include <string>

#include "p2p_handoff/receive.hpp"

namespace brisel::desktop {
class App;
}

namespace brisel::p2p_handoff {

// The page event raised when a round brought a handoff into this client's custody; its payload
// is the receive's outcome, so the incoming lists can be read again at once.
inline constexpr std::string_view incoming_handoff_received_event = "brisel://incoming-handoff-received";

// One round. The listing's failure is "transfer_outcome_unknown"; no pending handoff is success
// without the root being resolved; otherwise success once a session was received (or the relay
// took it), the refusal "p2p_receive_active" while another receive runs, or the first failure
// when no session could be received. A handoff the round received into custody is told to
// `received`, when given.
TStatus resume_pending_p2p_receives(CustodyTables& tables, CustodyDisk& disk, CustodyService& service,
                                    const CustodyReceive& receive,
                                    const std::function<void(const PendingReceiveOutcome&)>& received = {});

// What a round's outcome tells the coordinator: nothing when the pass did its work or only has to
// wait (a receive of the user's under way, one the peer cut off or the user cancelled, to be
// taken up again), otherwise the failure's code and sentence, so that a pass that keeps failing
// is shown.
std::optional<std::string> custody_round_failure(const TStatus& round);

// The pass of the running client, for the coordinator: it runs one round with the client's broker,
// custody runtime and receive driver, and raises the page event for a handoff it received. It
// returns custody_round_failure of the round.
std::function<std::optional<std::string>()> custody_coordinator_pass(desktop::App& app);

}  // namespace brisel::p2p_handoff
