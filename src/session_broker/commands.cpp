// The page's session-broker commands: sign-in and its relatives, summaries, sign-out and the
// one facade to the service.

#include "core/runtime/runtime.hpp"
#include "desktop/command_binding.hpp"
#include "session_broker/broker.hpp"
#include "session_broker/requests.hpp"
#include "session_broker/sign_in.hpp"

namespace brisel::session_broker {
namespace {

using commands::row;
using json::field;
using enum commands::Execution;

// Shared by sign-in, identity linking and account recovery. fields() ties the page's camelCase
// name to the snake_case member, so the quoted text is the contract with the page and the member
// can be renamed freely.
struct ProviderArgs {
  std::string provider_key;
  static constexpr auto fields() { return std::tuple{field("providerKey", &ProviderArgs::provider_key)}; }
};
struct ReauthenticateArgs {
  std::string provider_key;
  std::string action;
  static constexpr auto fields() {
    return std::tuple{field("providerKey", &ReauthenticateArgs::provider_key),
                      field("action", &ReauthenticateArgs::action)};
  }
};
struct RequestArgs {
  std::string method;
  std::string path;
  std::optional<json::Value> body;  // missing or null: no body
  static constexpr auto fields() {
    return std::tuple{field("method", &RequestArgs::method), field("path", &RequestArgs::path),
                      field("body", &RequestArgs::body)};
  }
};

// application_summary builds its answer from the version, the environment and the origin without
// using the client; its row is the one marked sync below.
BrokerResult<ApplicationSummary> application(SessionBroker& broker, desktop::App& app) {
  return application_summary(broker, app.context().version);
}
BrokerResult<SessionSummary> sign_in(SessionBroker& broker, const ProviderArgs& a) {
  return start_production_sign_in(broker, a.provider_key);
}
BrokerResult<json::Value> reauthenticate(SessionBroker& broker, const ReauthenticateArgs& a) {
  return production_reauthenticate(broker, a.provider_key, a.action);
}
BrokerResult<json::Value> link_identity(SessionBroker& broker, const ProviderArgs& a) {
  return production_link_identity(broker, a.provider_key);
}
BrokerResult<SessionSummary> recover_account(SessionBroker& broker, const ProviderArgs& a) {
  return production_recover_account(broker, a.provider_key);
}
// Method and path arrive here unchecked. production_authenticated_request parses the method and
// tests both against the facade's lists before it reads a token.
BrokerResult<json::Value> request(SessionBroker& broker, const RequestArgs& a) {
  return production_authenticated_request(broker, a.method, a.path, a.body);
}

// A broker task that did not finish (it threw, or was dropped) stopped on this side: that is no
// service outage, and the page must not suggest one.
SessionBrokerFailure stopped(const runtime::TaskFailure&) {
  // The TaskFailure is not read, so a task that threw and one that was dropped give the page the
  // same code.
  return {"internal", "The session operation stopped before it finished."};
}

}  // namespace

// Rows and table are static constexpr, so the returned reference stays valid for the whole run of
// the program.
const commands::CommandTable& command_table() {
  // The quoted name need not match the function: sign_in is listed as start_production_sign_in.
  // Functions that take just the broker are listed directly; those with page arguments go through
  // a wrapper above.
  static constexpr commands::CommandRow rows[] = {
      row<&application>("production_application_summary", sync, {"broker"}),
      row<&production_session_summary>("production_session_summary", task, {"broker"}),
      row<&production_identity_providers>("production_identity_providers", task, {"broker"}),
      row<&sign_in>("start_production_sign_in", task, {"broker"}),
      row<&reauthenticate>("production_reauthenticate", task, {"broker"}),
      row<&link_identity>("production_link_identity", task, {"broker"}),
      row<&recover_account>("production_recover_account", task, {"broker"}),
      row<&production_sign_out>("production_sign_out", task, {"broker"}),
      row<&request>("production_authenticated_request", task, {"broker"}),
  };
  // The handler belongs to the table, not to a row, so a command added above gets the same answer
  // for an unfinished task.
  static constexpr commands::CommandTable table{"session_broker", &commands::stopped<&stopped>, rows};
  return table;
}

}  // namespace brisel::session_broker
