// The page's remote render commands: following one operation, the list of this device's
// operations and the execution nodes the user may ask to render.

#include "remote_render/commands.hpp"

#include "core/runtime/cancellation.hpp"
#include "desktop/application.hpp"
#include "desktop/command_binding.hpp"
#include "platform/known_folders.hpp"
#include "remote_render/follow.hpp"
#include "remote_render/journal.hpp"
#include "remote_render/runtime.hpp"
#include "session_broker/broker.hpp"

namespace brisel::remote_render {
namespace {

using commands::row;
using json::field;
using enum commands::Execution;
using Code = RemoteRenderFailureCode;

struct OperationArgs {
  std::string operation_id;
  static constexpr auto fields() { return std::tuple{field("operationId", &OperationArgs::operation_id)}; }
};

// Every remote render command drops the broker's reason for a missing session.
RenderResult<SessionIds> session_of(session_broker::SessionBroker& broker) {
  auto session = broker.current_session();
  if (!session) return std::unexpected(failure(Code::server_unavailable, "auth"));
  return SessionIds{session->user.id, session->device.id};
}

RenderResult<std::filesystem::path> workspace_of(desktop::App& app) {
  auto local = platform::local_data_dir(app.context().identifier);
  if (!local) return std::unexpected(failure(Code::private_workspace_unavailable, "workspace"));
  return remote_render_workspace(fs_seam::real(), *local);
}

RenderResult<RemoteRenderSummary> get(desktop::App& app, session_broker::SessionBroker& broker,
                                      RemoteRenderRuntime& runtime, const OperationArgs& a) {
  BRISEL_TRY(auto session, session_of(broker));
  BRISEL_TRY(auto admission, admit_remote_render_operation(runtime, a.operation_id, session, {}));
  BRISEL_TRY(auto workspace, workspace_of(app));
  BrokerRenderJobService service(broker);
  return refresh_remote_render(fs_seam::real(), workspace, a.operation_id, service, session);
}

RenderResult<std::vector<RemoteRenderSummary>> list(desktop::App& app, session_broker::SessionBroker& broker) {
  BRISEL_TRY(auto session, session_of(broker));
  BRISEL_TRY(auto workspace, workspace_of(app));
  return list_remote_render_summaries(fs_seam::real(), workspace, session);
}

RenderResult<std::vector<VisibleExecutionNode>> nodes(session_broker::SessionBroker& broker) {
  return fetch_visible_execution_nodes(broker);
}

// A task that did not finish leaves the outcome unknown.
RemoteRenderFailure stopped(const runtime::TaskFailure&) { return failure(Code::outcome_unknown, "task"); }

}  // namespace

const commands::CommandTable& command_table() {
  static constexpr commands::CommandRow rows[] = {
      row<&get>("get_remote_render", task_blocking, {"broker", "remote_render_runtime"}),
      row<&list>("list_remote_renders", task_blocking, {"broker"}),
      row<&nodes>("list_visible_execution_nodes", task_blocking, {"broker"}),
  };
  static constexpr commands::CommandTable table{"remote_render", &commands::stopped<&stopped>, rows};
  return table;
}

}  // namespace brisel::remote_render
