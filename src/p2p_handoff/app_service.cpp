/*
 * Builds the custody code's collaborators out of the running client. The broker supplies both the
 * signed-in actor and the authorized requests of the signaling service, and the application
 * context supplies the data folder. client_custody_parts gathers these for a caller that needs
 * them together and gives up as soon as a required one is absent.
 */
#include "p2p_handoff/app_service.hpp"

#include "desktop/application.hpp"
#include "platform/known_folders.hpp"
#include "session_broker/broker.hpp"
#include "session_broker/requests.hpp"

namespace brisel::p2p_handoff {

TResult<CustodyActor> broker_custody_actor(session_broker::SessionBroker& broker) {
  auto session = broker.current_session();
  if (!session)
    return fail(encrypted_transfer::wrap_transfer_outcome_unknown(
        encrypted_transfer::transfer_failure(session.error().code, session.error().message)));
  return CustodyActor{session->user.id, session->device.id};
}

std::unique_ptr<SignalingCustodyService> broker_custody_service(session_broker::SessionBroker& broker) {
  p2p_signaling::BrokerCall call = [&broker](const std::string& method, const std::string& path,
                                             const session_broker::Headers& headers, std::optional<std::string> body,
                                             std::optional<std::size_t> max_body) {
    return session_broker::authorized_request(broker, method, path, headers, std::move(body), max_body);
  };
  // The actor is looked up through the broker at each call, so a changed sign-in is seen by a
  // service that already exists.
  return std::make_unique<SignalingCustodyService>(std::move(call), [&broker] { return broker_custody_actor(broker); });
}

TResult<CustodyDisk> client_custody_disk(desktop::App& app) {
  auto local = platform::local_data_dir(app.context().identifier);
  if (!local) return fail(p2p_outcome_unknown());
  return CustodyDisk::real(*local);
}

CustodyReceive ClientCustodyParts::receive() const {
  return custody_receive_on(*service, driver.get(), runtime->node_service(), *disk.fs);
}

std::optional<ClientCustodyParts> client_custody_parts(desktop::App& app) {
  ClientCustodyParts parts;
  parts.runtime = app.state<HandoffP2pRuntime>();
  parts.broker = app.state<session_broker::SessionBroker>();
  if (!parts.runtime || !parts.broker) return std::nullopt;
  auto disk = client_custody_disk(app);
  if (!disk) return std::nullopt;
  parts.disk = std::move(*disk);
  parts.driver = parts.runtime->receive_driver();
  // The service refers to the broker by reference. The broker member is declared before the
  // service, so it is released after it.
  parts.service = broker_custody_service(*parts.broker);
  return parts;
}

}  // namespace brisel::p2p_handoff
