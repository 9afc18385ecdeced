// The page's remote render commands: requesting a render, following, cancelling and
// discarding one operation, the list of this device's operations and the execution nodes the
// user may ask to render.

#include "remote_render/commands.hpp"

#include <memory>
#include <mutex>
#include <thread>

#include "core/runtime/cancellation.hpp"
#include "core/text.hpp"
#include "desktop/application.hpp"
#include "desktop/command_binding.hpp"
#include "transfer_flows/outgoing.hpp"
#include "transfer_flows/recovery.hpp"
#include "transfer_flows/transfer_commands.hpp"
#include "local_freeze/authority_store.hpp"
#include "local_freeze/engine_steps.hpp"
#include "local_freeze/record_tables.hpp"
#include "local_freeze/remote_portable.hpp"
#include "local_freeze/review.hpp"
#include "workspace_receive/workspace_receive.hpp"
#include "p2p_handoff/runtime.hpp"
#include "platform/known_folders.hpp"
#include "platform/safe_fs.hpp"
#include "remote_render/cancel.hpp"
#include "remote_render/completion.hpp"
#include "remote_render/input.hpp"
#include "remote_render/follow.hpp"
#include "remote_render/journal.hpp"
#include "remote_render/receive.hpp"
#include "remote_render/request.hpp"
#include "remote_render/runtime.hpp"
#include "session_broker/broker.hpp"

namespace brisel::remote_render {
namespace {

using commands::row;
using json::field;
using enum commands::Execution;
using Code = RemoteRenderFailureCode;

// Shared by the commands that act on one existing operation: get, cancel, discard, receive and
// package. The id is only carried here; whether it names an operation of this user and device is
// decided further down.
struct OperationArgs {
  std::string operation_id;
  // Ties the page's camelCase key to the member. Renaming the member is free, renaming the key
  // breaks the page's calls.
  static constexpr auto fields() { return std::tuple{field("operationId", &OperationArgs::operation_id)}; }
};

// Every remote render command drops the broker's reason for a missing session.
RenderResult<SessionIds> session_of(session_broker::SessionBroker& broker) {
  // Asks the broker at the moment of the call. The contexts below carry this function as a
  // callback, so they look the session up when they need it and do not hold an old answer.
  auto session = broker.current_session();
  if (!session) return std::unexpected(failure(Code::server_unavailable, "auth"));
  return SessionIds{session->user.id, session->device.id};
}

// Goes one step further than local_data_of and resolves the workspace itself, for get and list,
// which work directly on it. The commands that hand a context over pass the local data folder
// instead.
RenderResult<std::filesystem::path> workspace_of(desktop::App& app) {
  auto local = platform::local_data_dir(app.context().identifier);
  if (!local) return std::unexpected(failure(Code::private_workspace_unavailable, "workspace"));
  return remote_render_workspace(fs_seam::real(), *local);
}

// The page nests the whole request under one "request" key, so this wrapper has a single field and
// the request type describes its own members.
struct RequestArgs {
  RequestRemoteRenderFromReview request;
  static constexpr auto fields() { return std::tuple{field("request", &RequestArgs::request)}; }
};

// The folder under which the workspace and the stored freeze reviews are looked up. Without it no
// context can be filled, so the commands stop here, before any job service is created.
RenderResult<std::filesystem::path> local_data_of(desktop::App& app) {
  auto local = platform::local_data_dir(app.context().identifier);
  if (!local) return std::unexpected(failure(Code::private_workspace_unavailable, "workspace"));
  return *local;
}

// The Engine's plan of a remote freeze's source copy, checked as an executable full render.
RenderResult<FreezePlanFacts> plan_with_engine(const FreezePlanRequest& r, const runtime::CancellationToken& cancel) {
  // The engine comes from the client's local freeze host, so a remote freeze is planned by the
  // same Engine that local freezes use.
  const local_freeze::EngineResolutionEngine engine(local_freeze::client_local_freeze_host().engine);
  // The plan is tied to the recipient's capability file and fingerprint, since the render runs on
  // that recipient and not on this device.
  auto plan = engine.plan(
      local_freeze::PlanRequest{r.source_path, r.recipient_capability_path, r.recipient_capability_fingerprint,
                                r.private_plan_path, r.source_candidate_id, r.overrides_path},
      cancel);
  // The Engine's own reason is dropped: a plan that could not be made and a plan that is refused
  // below reach the caller as the same failure.
  if (!plan) return std::unexpected(failure(Code::contract_mismatch, "freeze_plan"));
  // A plan that was made is still not enough. It must be an executable full render for the same
  // capability fingerprint, and the one unit it yields supplies the facts returned below.
  auto unit = local_freeze::require_executable_full_render_plan(*plan, r.recipient_capability_fingerprint);
  if (!unit) return std::unexpected(failure(Code::contract_mismatch, "freeze_plan"));
  // The graph fingerprint is read from the plan, the other three facts from the checked unit.
  return FreezePlanFacts{plan->data.project_graph.data.graph_fingerprint, unit->plan_fingerprint, unit->unit_id,
                         unit->output_relative_path};
}

// Gathers what request_remote_render needs into one context of pointers and callbacks, then runs
// it on this thread. The job service and the transfer are locals whose addresses the context
// holds, so the context must not outlive this call.
RenderResult<RemoteRenderRequestResult> request(desktop::App& app, session_broker::SessionBroker& broker,
                                                p2p_handoff::HandoffP2pRuntime& p2p, RemoteRenderRuntime& runtime,
                                                const RequestArgs& a) {
  BRISEL_TRY(auto local, local_data_of(app));
  encrypted_transfer::FlowContext flow = encrypted_transfer::client_flow_context(app, broker);
  // The node reads its input from the relay: a render input is never offered peer to peer.
  flow.send_outgoing_p2p = nullptr;
  // Built after the peer-to-peer sender was cleared, so the transfer starts from a flow that can
  // only use the relay. Keep that order.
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
  // Loads the stored review and reshapes it into the smaller form a remote request works with. The
  // local data path is captured by value, so the callback does not depend on this function's
  // variable.
  ctx.load_review = [local](const std::string& review_id) -> RenderResult<RemoteFreezeReview> {
    auto review = local_freeze::AuthorityStore(local).load_review_authority(review_id);
    // A failure of the freeze store is translated by its code name into a remote render failure,
    // so the page sees one family of codes.
    if (!review)
      return std::unexpected(remote_render_failure_from_local_freeze(local_freeze::code_name(review.error().code)));
    RemoteFreezeReview r;
    r.operation_id = review->operation_id;
    // The review keeps its path as text; it is turned back into a path through the same text
    // helper the completion uses for destinations.
    r.source_path = text::path_from_text(review->source_path);
    r.source_sha256 = review->source_sha256;
    r.source_candidate_id = review->source_candidate_id;
    // The capability is handed on as compact JSON text, together with the fingerprint recorded for
    // it in the review.
    r.recipient_capability = json::write_compact(review->recipient_capability);
    r.recipient_capability_fingerprint = review->recipient_capability_fingerprint;
    r.graph_fingerprint = review->graph_fingerprint;
    r.plan_fingerprint = review->plan_fingerprint;
    r.execution_disposition = review->execution_disposition;
    // Left unset when the review has no overrides, which keeps "no overrides" distinct from an
    // empty set of them.
    if (review->overrides) r.overrides = json::write_compact(*review->overrides);
    return r;
  };
  ctx.plan_freeze = &plan_with_engine;
  // A failed query becomes an empty optional. That says the free space is unknown, which is
  // different from a disk with zero bytes free.
  ctx.available_space = [](const std::filesystem::path& p) -> std::optional<std::uint64_t> {
    auto free = platform::free_space(p);
    if (!free) return std::nullopt;
    return *free;
  };
  return request_remote_render(ctx, a.request);
}

// Shared by cancel and discard. It keeps a pointer to the caller's job service and references to
// the broker and the runtime, so all three must live until the command returns.
CancelContext cancel_context(const std::filesystem::path& local, session_broker::SessionBroker& broker,
                             RemoteRenderRuntime& runtime, RenderJobService& jobs) {
  CancelContext ctx;
  ctx.files = &fs_seam::real();
  ctx.local_data = local;
  ctx.runtime = &runtime;
  ctx.jobs = &jobs;
  ctx.session = [&broker] { return session_of(broker); };
  // Waiting is injected as a callback. Here it really blocks the thread, which fits commands that
  // are registered as blocking tasks.
  ctx.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return ctx;
}

// Takes no session up front, unlike get and list: the context carries the lookup and the
// cancelling code calls it.
RenderResult<RemoteRenderSummary> cancel(desktop::App& app, session_broker::SessionBroker& broker,
                                         RemoteRenderRuntime& runtime, const OperationArgs& a) {
  BRISEL_TRY(auto local, local_data_of(app));
  BrokerRenderJobService jobs(broker);
  return cancel_remote_render(cancel_context(local, broker, runtime, jobs), a.operation_id);
}

// Uses the same context as cancel but answers with a bare status, as there is no summary to show
// for an operation that was given up.
RenderStatus discard(desktop::App& app, session_broker::SessionBroker& broker, RemoteRenderRuntime& runtime,
                     const OperationArgs& a) {
  BRISEL_TRY(auto local, local_data_of(app));
  BrokerRenderJobService jobs(broker);
  return discard_remote_render(cancel_context(local, broker, runtime, jobs), a.operation_id);
}

// The destination arrives as plain text from the page. It is checked and resolved only inside
// complete_remote_render, by check_completion_destination.
struct CompleteArgs {
  std::string operation_id;
  std::string destination;
  static constexpr auto fields() {
    return std::tuple{field("operationId", &CompleteArgs::operation_id),
                      field("destination", &CompleteArgs::destination)};
  }
};

// Fills the completion context and runs the whole completion in this one call. From the transfer
// flow it takes only the service call and the reader of the transport key.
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
  // The context stores this engine's address, so the engine must stay in scope until
  // complete_remote_render returns. A remote freeze builds its project with it; a full export does
  // not use it.
  const local_freeze::EngineResolutionEngine engine(local_freeze::client_local_freeze_host().engine);
  ctx.engine = &engine;
  return complete_remote_render(ctx, a.operation_id, a.destination);
}

// Works from the stored record and the finished project alone. It needs no render job service and
// no runtime, which is why its row in the table asks only for the broker.
RenderResult<local_freeze::FreezeHandoffPackageResult> package(desktop::App& app, session_broker::SessionBroker& broker,
                                                               const OperationArgs& a) {
  BRISEL_TRY(auto session, session_of(broker));
  BRISEL_TRY(auto local, local_data_of(app));
  return prepare_remote_freeze_handoff_package(fs_seam::real(), local, session, a.operation_id);
}

// Refreshes one operation from the service under an admission, so the order is session, admission,
// workspace, refresh. The admission stays in scope until the summary is returned and so also
// covers the settling of inputs.
RenderResult<RemoteRenderSummary> get(desktop::App& app, session_broker::SessionBroker& broker,
                                      RemoteRenderRuntime& runtime, const OperationArgs& a) {
  BRISEL_TRY(auto session, session_of(broker));
  BRISEL_TRY(auto admission, admit_remote_render_operation(runtime, a.operation_id, session, {}));
  BRISEL_TRY(auto workspace, workspace_of(app));
  BrokerRenderJobService service(broker);
  // The result is kept and not returned at once, because the settling below has to run whether the
  // refresh succeeded or failed.
  auto summary = refresh_remote_render(fs_seam::real(), workspace, a.operation_id, service, session, &runtime);
  // The input of a request that ended before it could settle it is the render's now.
  settle_journaled_render_inputs(encrypted_transfer::client_flow_context(app, broker), fs_seam::real(), workspace);
  return summary;
}

// Reads the stored operations of this session and takes no admission, as no single operation is
// singled out. The runtime is needed only to show what the background sweep reported.
RenderResult<std::vector<RemoteRenderSummary>> list(desktop::App& app, session_broker::SessionBroker& broker,
                                                    RemoteRenderRuntime& runtime) {
  BRISEL_TRY(auto session, session_of(broker));
  BRISEL_TRY(auto workspace, workspace_of(app));
  BRISEL_TRY(auto rows, list_remote_render_summaries(fs_seam::real(), workspace, session));
  show_sweep_failure(rows, runtime);
  return rows;
}

// Needs neither workspace nor runtime: the answer comes from the service through the broker and
// nothing is stored.
RenderResult<std::vector<VisibleExecutionNode>> nodes(session_broker::SessionBroker& broker) {
  return fetch_visible_execution_nodes(broker);
}

// The receive of the running client: the broker's pending sessions listed once, the first one
// naming the job's attempt received through the transport's driver into the operation folder,
// without the node runtime's permit.
OutputReceive client_output_receive(session_broker::SessionBroker& broker, node_runtime::NodeRuntimeService& nodes,
                                    p2p_handoff::HandoffP2pRuntime& p2p) {
  // The returned function holds the three services by reference, so whoever keeps it must keep
  // them alive. It can end in four ways: a failure code, nothing received for either of two
  // reasons, or a received output.
  return [&broker, &nodes, &p2p](const std::filesystem::path& folder, const std::string& job_id, std::uint32_t attempt,
                                 const runtime::CancellationToken& cancel) -> OutputReceiveOutcome {
    // Job id and attempt are compared together, so a session left over from an earlier attempt of
    // the same job is not taken for the current output.
    const p2p_transport::RenderJobReference wanted{job_id, attempt};
    // Makes the listing function and calls it once. Its error is a bool that selects the code
    // below: true means interrupted, false means failed.
    auto listed = node_runtime::broker_pending_listing(broker)();
    if (!listed)
      return listed.error() ? node_runtime::NodeFailureCode::input_receive_interrupted
                            : node_runtime::NodeFailureCode::input_receive_failed;
    // Takes the first match in the order the broker listed them; further sessions for the same
    // attempt are not looked at.
    auto it = std::find_if(listed->begin(), listed->end(),
                           [&](const p2p_transport::PendingP2pSession& s) { return s.render_job == wanted; });
    // No matching session is an ordinary answer, not a failure: the output may simply not be
    // offered yet.
    if (it == listed->end()) return NothingReceived{};
    // Copied out before the listing is moved into the callback below, because the entry found
    // belongs to that listing.
    const std::string session_id = it->session_id;
    // The context holds only the raw pointer, so this local must keep the driver alive until the
    // receive has returned.
    auto driver = p2p.receive_driver();
    node_runtime::WorkspaceReceiveContext context;
    context.driver = driver.get();
    context.service = &nodes;
    // The listing already made is the one the receive chooses from.
    context.list_pending = [sessions =
                                std::move(*listed)]() -> Result<std::vector<p2p_transport::PendingP2pSession>, bool> {
      return sessions;
    };
    // Bridges the cancellation token to the atomic flag the receive polls. The flag is shared, so
    // the callback owns its own reference and never writes to a dead variable.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // Kept in a named variable so that the registration lasts for the whole receive; as a
    // temporary it would end on this line.
    auto registration = cancel.on_cancel([flag] { flag->store(true); });
    auto outcome = node_runtime::receive_p2p_into_workspace(context, folder, session_id, wanted, flag, false);
    // A failure code is passed on as it is. It is tested before the success form, so that what
    // remains afterwards can only mean nothing was received.
    if (auto* code = std::get_if<node_runtime::NodeFailureCode>(&outcome)) return *code;
    auto* got = std::get_if<node_runtime::WorkspaceReceived>(&outcome);
    if (got == nullptr) return NothingReceived{};  // not pending any more, or fell back to the relay
    return ReceivedOutput{got->transfer_id, got->declaration, got->ciphertext_path, got->render_job, got->transport};
  };
}

// Shared by the receive command and the background sweep, so both run the same receive with the
// same context and differ only in who starts it.
ReceiveContext receive_context(const std::filesystem::path& local, RemoteRenderRuntime& runtime, RenderJobService& jobs,
                               OutputReceive receive) {
  ReceiveContext ctx;
  ctx.files = &fs_seam::real();
  ctx.local_data = local;
  ctx.runtime = &runtime;
  ctx.jobs = &jobs;
  ctx.receive = std::move(receive);
  return ctx;
}

// The manual counterpart of the sweep for one operation. The session is taken first, so without
// one neither the workspace nor the peer-to-peer driver is touched.
RenderResult<RemoteRenderSummary> receive(desktop::App& app, session_broker::SessionBroker& broker,
                                          node_runtime::NodeRuntimeService& nodes, p2p_handoff::HandoffP2pRuntime& p2p,
                                          RemoteRenderRuntime& runtime, const OperationArgs& a) {
  BRISEL_TRY(auto session, session_of(broker));
  BRISEL_TRY(auto local, local_data_of(app));
  BrokerRenderJobService jobs(broker);
  return receive_operation_output(receive_context(local, runtime, jobs, client_output_receive(broker, nodes, p2p)),
                                  session, a.operation_id);
}

// A task that did not finish leaves the outcome unknown.
RemoteRenderFailure stopped(const runtime::TaskFailure&) { return failure(Code::outcome_unknown, "task"); }

}  // namespace

// Looks everything up once and returns the pass the coordinator calls at each tick. The services
// are captured by value in the form app.state returns them, and only the job service is made anew
// for each pass.
std::function<void()> sweep_coordinator_pass(desktop::App& app) {
  auto broker = app.state<session_broker::SessionBroker>();
  auto nodes = app.state<node_runtime::NodeRuntimeService>();
  auto p2p = app.state<p2p_handoff::HandoffP2pRuntime>();
  auto runtime = app.state<RemoteRenderRuntime>();
  auto local = platform::local_data_dir(app.context().identifier);
  // With any service or the data folder absent, the caller still gets a callable function that
  // does nothing, so it need not test for an empty one.
  if (!broker || !nodes || !p2p || !runtime || !local) return [] {};
  // The pace carries the back-off from one tick to the next; the coordinator runs one pass at a
  // time, the lock only guards against a caller that does not.
  struct Sweeping {
    std::mutex lock;
    SweepPace pace;
  };
  // Shared because std::function needs a copyable callable and a mutex cannot be copied. Every
  // copy of the pass therefore uses the same lock and the same back-off.
  auto sweeping = std::make_shared<Sweeping>();
  // The journal is optional. Without it the flow below is built on an empty context, and
  // has_journal keeps the pass from settling any inputs.
  auto journal = encrypted_transfer::journal_context(app);
  auto flow = std::make_shared<const encrypted_transfer::FlowContext>(
      encrypted_transfer::broker_flow_context(journal ? *journal : encrypted_transfer::JournalContext{}, broker));
  return [broker, nodes, p2p, runtime, sweeping, flow, has_journal = journal.has_value(), local = *local] {
    // Tries the lock and does not wait: a call that overlaps a running pass returns at once, and
    // the work is left to the next tick.
    std::unique_lock guard(sweeping->lock, std::try_to_lock);
    if (!guard.owns_lock()) return;
    BrokerRenderJobService jobs(*broker);
    // The outcome is nobody's to see: the journal and the custody table show what it did.
    (void)sweep_remote_renders(
        receive_context(local, *runtime, jobs, client_output_receive(*broker, *nodes, *p2p)),
        [&broker] { return session_of(*broker); }, sweeping->pace, std::chrono::steady_clock::now());
    // The input record of a journaled operation that nothing settled yet (its package could
    // not be removed, or a command held it when the start-up looked) goes now.
    if (has_journal) settle_journaled_render_inputs(*flow, fs_seam::real(), local / workspace_folder_name);
  };
}

// Binds each command name to its function. The strings in a row name the services the function
// takes, in the order of its parameters, so a changed signature needs its row changed too.
const commands::CommandTable& command_table() {
  // Static storage matters here: the table refers to these rows after the function has returned.
  static constexpr commands::CommandRow rows[] = {
      row<&request>("request_remote_render_from_review", task_blocking,
                    {"broker", "p2p_handoff", "remote_render_runtime"}),
      row<&get>("get_remote_render", task_blocking, {"broker", "remote_render_runtime"}),
      row<&cancel>("cancel_remote_render", task_blocking, {"broker", "remote_render_runtime"}),
      row<&discard>("discard_remote_render", task_blocking, {"broker", "remote_render_runtime"}),
      row<&receive>("receive_remote_render_output", task_blocking,
                    {"broker", "node_runtime", "p2p_handoff", "remote_render_runtime"}),
      row<&complete>("complete_remote_render", task_blocking, {"broker", "remote_render_runtime"}),
      row<&list>("list_remote_renders", task_blocking, {"broker", "remote_render_runtime"}),
      row<&package>("prepare_remote_freeze_handoff_package", task_blocking, {"broker"}),
      row<&nodes>("list_visible_execution_nodes", task_blocking, {"broker"}),
  };
  // The stopped handler applies to every row, so a task that did not finish gives the same failure
  // whichever command it ran.
  static constexpr commands::CommandTable table{"remote_render", &commands::stopped<&stopped>, rows};
  return table;
}

}  // namespace brisel::remote_render
