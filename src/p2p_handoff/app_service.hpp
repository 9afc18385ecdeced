#pragma once
// Custody's parts in the running client: the service on the client's session broker, the disk
// under the client's local data folder, and for the coordinator's pass all of them together.

#include <memory>

#include "p2p_handoff/runtime.hpp"
#include "p2p_handoff/signaling_service.hpp"

namespace brisel::desktop {
class App;
}
namespace brisel::session_broker {
class SessionBroker;
}

namespace brisel::p2p_handoff {

// The signed-in user and device of `broker`; a failure wrapped as "transfer_outcome_unknown"
// with the broker's code as its cause.
TResult<CustodyActor> broker_custody_actor(session_broker::SessionBroker& broker);
// Signaling and sign-in through `broker`, which must outlive the service.
std::unique_ptr<SignalingCustodyService> broker_custody_service(session_broker::SessionBroker& broker);
// The real file system under the client's local data folder.
TResult<CustodyDisk> client_custody_disk(desktop::App& app);

struct ClientCustodyParts {
  std::shared_ptr<HandoffP2pRuntime> runtime;
  std::shared_ptr<session_broker::SessionBroker> broker;
  std::shared_ptr<node_runtime::P2pReceiveDriver> driver;  // may be none
  std::unique_ptr<SignalingCustodyService> service;
  CustodyDisk disk;
  CustodyReceive receive() const;
};
// None when the client has no broker or runtime, or no local data folder.
std::optional<ClientCustodyParts> client_custody_parts(desktop::App& app);

}  // namespace brisel::p2p_handoff
