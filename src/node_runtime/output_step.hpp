#pragma once
// The run's output step: the rendered file delivered to the requester under the attempt's
// output lease (reservation, package, declaration, peer-to-peer offer falling back to the
// relay, commit), and the package manifest commitment handed to the node agent for the
// committed transition.

#include "node_agent/agent.hpp"
#include "node_runtime/run.hpp"

#include <memory>

namespace brisel::session_broker {
class SessionBroker;
}
namespace brisel::node_output {
class NodeOutputP2pSender;
}

namespace brisel::node_runtime {

// The output step of one attempt; the broker must outlive the step. The output goes over the
// peer-to-peer session with `p2p` when there is one, else (and when the session falls back)
// through the relay. Blocking: it runs inside the node agent, on the run's own worker thread.
node_agent::SendNodeOutput delivered_output_sender(session_broker::SessionBroker& broker, const NodeOutputLease& lease,
                                                   std::shared_ptr<node_output::NodeOutputP2pSender> p2p = nullptr);

}  // namespace brisel::node_runtime
