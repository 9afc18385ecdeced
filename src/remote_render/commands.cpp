// The page's remote render commands: requesting a render, following, cancelling and
// discarding one operation, the list of this device's operations and the execution nodes the
// user may ask to render.

#include "remote_render/commands.hpp"

#include <thread>

#include "core/runtime/cancellation.hpp"
#include "desktop/application.hpp"
#include "desktop/command_binding.hpp"
#include "encrypted_transfer/outgoing.hpp"
#include "encrypted_transfer/transfer_commands.hpp"
#include "local_freeze/authority_store.hpp"
#include "p2p_handoff/runtime.hpp"
#include "platform/known_folders.hpp"
#include "platform/safe_fs.hpp"
#include "remote_render/cancel.hpp"
#include "remote_render/completion.hpp"
#include "remote_render/input.hpp"
#include "remote_render/follow.hpp"
#include "remote_render/journal.hpp"
#include "remote_render/request.hpp"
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

struct RequestArgs {
  RequestRemoteRenderFromReview request;
  static constexpr auto fields() { return std::tuple{field("request", &RequestArgs::request)}; }
};

RenderResult<std::filesystem::path> local_data_of(desktop::App& app) {
  auto local = platform::local_data_dir(app.context().identifier);
  if (!local) return std::unexpected(failure(Code::private_workspace_unavailable, "workspace"));
  return *local;
}

RenderResult<RemoteRenderRequestResult> request(desktop::App& app, session_broker::SessionBroker& broker,
                                                p2p_handoff::HandoffP2pRuntime& p2p, RemoteRenderRuntime& runtime,
                                                const RequestArgs& a) {
  BRISEL_TRY(auto local, local_data_of(app));
  encrypted_transfer::FlowContext flow = encrypted_transfer::client_flow_context(app, broker);
  // The node reads its input from the relay: a render input is never offered peer to peer.
  flow.send_outgoing_p2p = nullptr;
  FlowInputTransfer transfer(flow, p2p);
  BrokerRenderJobService jobs(broker);
  RequestContext ctx;
  ctx.files = &fs_seam::real();
  ctx.local_data = local;
  ctx.runtime = &runtime;
  ctx.jobs = &jobs;
  ctx.transfer = &transfer;
  ctx.session = [&broker] { return session_of(broker); };
  ctx.visible_nodes = [&broker] { return fetch_visible_execution_nodes(broker); };
  ctx.reconciliation = [&broker](const std::string& id) { return fetch_artifact_reconciliation(broker, id); };
  ctx.load_review = [local](const std::string& review_id) -> RenderStatus {
    auto review = local_freeze::AuthorityStore(local).load_review_authority(review_id);
    if (!review) return std::unexpected(remote_render_failure_from_local_freeze(local_freeze::code_name(review.error().code)));
    return {};
  };
  ctx.available_space = [](const std::filesystem::path& p) -> std::optional<std::uint64_t> {
    auto free = platform::free_space(p);
    if (!free) return std::nullopt;
    return *free;
  };
  return request_remote_render(ctx, a.request);
}

CancelContext cancel_context(const std::filesystem::path& local, session_broker::SessionBroker& broker,
                             RemoteRenderRuntime& runtime, RenderJobService& jobs) {
  CancelContext ctx;
  ctx.files = &fs_seam::real();
  ctx.local_data = local;
  ctx.runtime = &runtime;
  ctx.jobs = &jobs;
  ctx.session = [&broker] { return session_of(broker); };
  ctx.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return ctx;
}

RenderResult<RemoteRenderSummary> cancel(desktop::App& app, session_broker::SessionBroker& broker,
                                         RemoteRenderRuntime& runtime, const OperationArgs& a) {
  BRISEL_TRY(auto local, local_data_of(app));
  BrokerRenderJobService jobs(broker);
  return cancel_remote_render(cancel_context(local, broker, runtime, jobs), a.operation_id);
}

RenderStatus discard(desktop::App& app, session_broker::SessionBroker& broker, RemoteRenderRuntime& runtime,
                     const OperationArgs& a) {
  BRISEL_TRY(auto local, local_data_of(app));
  BrokerRenderJobService jobs(broker);
  return discard_remote_render(cancel_context(local, broker, runtime, jobs), a.operation_id);
}

struct CompleteArgs {
  std::string operation_id;
  std::string destination;
  static constexpr auto fields() {
    return std::tuple{field("operationId", &CompleteArgs::operation_id),
                      field("destination", &CompleteArgs::destination)};
  }
};

RenderResult<RemoteRenderCompletion> complete(desktop::App& app, session_broker::SessionBroker& broker,
                                              RemoteRenderRuntime& runtime, const CompleteArgs& a) {
  BRISEL_TRY(auto local, local_data_of(app));
  const encrypted_transfer::FlowContext flow = encrypted_transfer::client_flow_context(app, broker);
  BrokerRenderJobService jobs(broker);
  CompletionContext ctx;
  ctx.files = &fs_seam::real();
  ctx.local_data = local;
  ctx.runtime = &runtime;
  ctx.jobs = &jobs;
  ctx.session = [&broker] { return session_of(broker); };
  ctx.reconciliation = [&broker](const std::string& id) { return fetch_artifact_reconciliation(broker, id); };
  ctx.available_space = [](const std::filesystem::path& p) -> std::optional<std::uint64_t> {
    auto free = platform::free_space(p);
    if (!free) return std::nullopt;
    return *free;
  };
  ctx.call = flow.call;
  ctx.read_transport_identity = flow.read_transport_identity;
  return complete_remote_render(ctx, a.operation_id, a.destination);
}

RenderResult<RemoteRenderSummary> get(desktop::App& app, session_broker::SessionBroker& broker,
                                      RemoteRenderRuntime& runtime, const OperationArgs& a) {
  BRISEL_TRY(auto session, session_of(broker));
  BRISEL_TRY(auto admission, admit_remote_render_operation(runtime, a.operation_id, session, {}));
  BRISEL_TRY(auto workspace, workspace_of(app));
  BrokerRenderJobService service(broker);
  return refresh_remote_render(fs_seam::real(), workspace, a.operation_id, service, session, &runtime);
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
      row<&request>("request_remote_render_from_review", task_blocking,
                    {"broker", "p2p_handoff", "remote_render_runtime"}),
      row<&get>("get_remote_render", task_blocking, {"broker", "remote_render_runtime"}),
      row<&cancel>("cancel_remote_render", task_blocking, {"broker", "remote_render_runtime"}),
      row<&discard>("discard_remote_render", task_blocking, {"broker", "remote_render_runtime"}),
      row<&complete>("complete_remote_render", task_blocking, {"broker", "remote_render_runtime"}),
      row<&list>("list_remote_renders", task_blocking, {"broker"}),
      row<&nodes>("list_visible_execution_nodes", task_blocking, {"broker"}),
  };
  static constexpr commands::CommandTable table{"remote_render", &commands::stopped<&stopped>, rows};
  return table;
}

}  // namespace brisel::remote_render
