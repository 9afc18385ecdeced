#pragma once
// The run's output step: the rendered file delivered to the requester under the attempt's
// output lease (reservation, package, declaration, peer-to-peer offer falling back to the
// relay, commit), and the package manifest commitment handed to the node agent for the
// committed transition.

#include "node_agent/agent.hpp"
#include "node_runtime/run.hpp"

namespace brisel::session_broker {
class SessionBroker;
}

namespace brisel::node_runtime {

// The output step of one attempt; the broker must outlive the step. Blocking: it runs inside
// the node agent, on the run's thread.
node_agent::SendNodeOutput delivered_output_sender(session_broker::SessionBroker& broker, const NodeOutputLease& lease);

}  // namespace brisel::node_runtime
