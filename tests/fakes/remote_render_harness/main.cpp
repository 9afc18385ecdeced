// brisel-remote-render-harness [--kill-after-fs-ops N] [--kill-after-requests K]
//     recover|start|journal|write|complete|request|receive <local-data-folder> [<journal-file> |
//     <operation-id> <destination> | <operation-id> <node-id> <source> <collector-zip> <name> |
//     <operation-id>]
//
//   recover   runs the start-up check of the remote render journal; prints its outcome
//   start     the client's start: the transfer journal's recovery, then the remote render
//             journal's; prints the latter's outcome
//   journal   prints the chosen journal (exit 0) or the failure (exit 1)
//   write     loads the journal, takes the operations of <journal-file>, writes it
//   complete  completes the operation to the destination as the client does: the session and
//             the device key from the keyring, the service at BRISEL_TEST_SERVICE_ORIGIN
//             (trusting BRISEL_TEST_SERVICE_CA); prints the completion (exit 0) or the failure
//             (exit 1)
//   request   requests a full export of <source> on the node as the client does: the package
//             <collector-zip> sent to the node's owner and device through the transfer flows
//             (relay only, the transfer journal in the local data folder), the operation prepared,
//             journaled and its job created; prints the summary (exit 0) or the failure (exit 1)
//   receive   the output receive of the operation as the client's command runs it: the job read
//             again, an earlier attempt's custody retired, a pending peer-to-peer session of the
//             job's attempt received into the operation folder; prints the summary or the failure
//
// The session and keys come from the keyring, the service is BRISEL_TEST_SERVICE_ORIGIN.
// With --kill-after-fs-ops N the program kills itself (SIGKILL) just before its (N+1)-th call
// of the file-system seam, counted from after its input was read (listings count); with
// --kill-after-requests K just after its K-th service request has been answered.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include "core/fs_seam.hpp"
#include "core/runtime/runtime.hpp"
#include "killing_file_system.hpp"
#include "transfer_flows/recovery.hpp"
#include "transfer_flows/transfer_commands.hpp"
#include "node_runtime/flows.hpp"
#include "workspace_receive/workspace_receive.hpp"
#include "p2p_handoff/runtime.hpp"
#include "p2p_signaling/client.hpp"
#include "p2p_webrtc/transfer_values.hpp"
#include "platform/credential_store.hpp"
#include "remote_render/completion.hpp"
#include "remote_render/input.hpp"
#include "remote_render/journal.hpp"
#include "remote_render/receive.hpp"
#include "remote_render/request.hpp"
#include "remote_render/recovery.hpp"
#include "remote_render/runtime.hpp"
#include "remote_render/service.hpp"
#include "session_broker/broker.hpp"

namespace {

namespace fs_seam = brisel::fs_seam;
namespace rr = brisel::remote_render;
using brisel::test_harness::KillingFileSystem;

int usage_error(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  return 2;
}

// Counts the service requests and dies once the allowed number has been answered.
struct RequestKiller {
  std::optional<unsigned> allowed;
  unsigned answered = 0;
  void after() {
    ++answered;
    if (allowed && answered >= *allowed) ::kill(::getpid(), SIGKILL);
  }
};

class CountedJobs final : public rr::RenderJobService {
 public:
  CountedJobs(brisel::session_broker::SessionBroker& broker, RequestKiller& killer) : inner_(broker), killer_(killer) {}
  rr::RenderResult<rr::RemoteRenderJob> create_render_job(const rr::RenderJobCreateRequest& r,
                                                          const std::string& key) override {
    auto got = inner_.create_render_job(r, key);
    killer_.after();
    return got;
  }
  rr::RenderResult<rr::RemoteRenderJob> get_render_job(const std::string& id) override {
    auto got = inner_.get_render_job(id);
    killer_.after();
    return got;
  }
  rr::RenderResult<rr::RemoteRenderJob> cancel_render_job(const std::string& id) override {
    auto got = inner_.cancel_render_job(id);
    killer_.after();
    return got;
  }

 private:
  rr::BrokerRenderJobService inner_;
  RequestKiller& killer_;
};

namespace sb = brisel::session_broker;

// The client's broker on the stand-in, its session in the keyring; none without an origin.
std::shared_ptr<sb::SessionBroker> client_broker() {
  const char* origin = std::getenv("BRISEL_TEST_SERVICE_ORIGIN");
  const char* ca = std::getenv("BRISEL_TEST_SERVICE_CA");
  if (origin == nullptr) return nullptr;
  sb::BrokerOptions options;
  options.origin = origin;
  options.ca_file = ca != nullptr ? ca : "";
  options.credential_store = brisel::platform::make_secret_service_credential_store();
  options.restore_wait = std::chrono::minutes(2);  // the restore's outcome, however loaded the machine is
  return sb::create_session_broker(std::move(options));
}

rr::RenderResult<rr::SessionIds> session_of(sb::SessionBroker& broker) {
  auto session = broker.current_session();
  if (!session) return std::unexpected(rr::failure(rr::RemoteRenderFailureCode::server_unavailable, "auth"));
  return rr::SessionIds{session->user.id, session->device.id};
}

int complete(fs_seam::FileSystem& files, const std::filesystem::path& local, const std::string& operation_id,
             const std::string& destination, std::optional<unsigned> kill_after_requests) {
  std::shared_ptr<sb::SessionBroker> broker = client_broker();
  if (!broker) return usage_error("BRISEL_TEST_SERVICE_ORIGIN is not set");
  const auto flow = brisel::encrypted_transfer::broker_flow_context({}, broker);

  RequestKiller killer{kill_after_requests};
  CountedJobs jobs(*broker, killer);
  rr::RemoteRenderRuntime runtime;
  rr::CompletionContext ctx;
  ctx.files = &files;
  ctx.local_data = local;
  ctx.runtime = &runtime;
  ctx.jobs = &jobs;
  ctx.session = [&broker] { return session_of(*broker); };
  ctx.reconciliation = [&](const std::string& id) {
    auto got = rr::fetch_artifact_reconciliation(*broker, id);
    killer.after();
    return got;
  };
  ctx.available_space = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(1ULL << 44); };
  ctx.call = [&](const std::string& method, const std::string& path, const sb::Headers& headers,
                 std::optional<std::string> body, std::optional<std::size_t> max_body) {
    auto got = flow.call(method, path, headers, std::move(body), max_body);
    killer.after();
    return got;
  };
  ctx.read_transport_identity = flow.read_transport_identity;
  auto done = rr::complete_remote_render(ctx, operation_id, destination);
  if (!done) {
    std::printf("%s\n", rr::write_failure(done.error()).c_str());
    return 1;
  }
  std::printf("%s\n", brisel::json::write_compact(*done).c_str());
  return 0;
}

// The request of a full export as the page's command runs it, the input sent by relay.
int request(KillingFileSystem& files, const std::filesystem::path& local, const rr::RequestRemoteRenderFromReview& r,
            std::optional<unsigned> kill_after_requests) {
  namespace et = brisel::encrypted_transfer;
  std::shared_ptr<sb::SessionBroker> broker = client_broker();
  if (!broker) return usage_error("BRISEL_TEST_SERVICE_ORIGIN is not set");
  et::JournalContext journal;
  journal.local_data = local;
  journal.fs = &files;
  et::FlowContext flow = et::broker_flow_context(journal, broker);
  RequestKiller killer{kill_after_requests};
  flow.call = [&killer, inner = flow.call](const std::string& method, const std::string& path,
                                           const sb::Headers& headers, std::optional<std::string> body,
                                           std::optional<std::size_t> max_body) {
    auto got = inner(method, path, headers, std::move(body), max_body);
    killer.after();
    return got;
  };
  // The node reads its input from the relay: a render input is never offered peer to peer.
  flow.send_outgoing_p2p = nullptr;
  brisel::p2p_handoff::HandoffP2pRuntime p2p;
  rr::FlowInputTransfer transfer(flow, p2p);
  CountedJobs jobs(*broker, killer);
  rr::RemoteRenderRuntime runtime;
  rr::RequestContext ctx;
  ctx.files = &files;
  ctx.local_data = local;
  ctx.runtime = &runtime;
  ctx.jobs = &jobs;
  ctx.transfer = &transfer;
  ctx.session = [&broker] { return session_of(*broker); };
  ctx.visible_nodes = [&] {
    auto got = rr::fetch_visible_execution_nodes(*broker);
    killer.after();
    return got;
  };
  ctx.reconciliation = [&](const std::string& id) {
    auto got = rr::fetch_artifact_reconciliation(*broker, id);
    killer.after();
    return got;
  };
  ctx.available_space = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(1ULL << 44); };
  auto done = rr::request_remote_render(ctx, r);
  if (!done) {
    std::printf("%s\n", rr::write_failure(done.error()).c_str());
    return 1;
  }
  std::printf("%s\n", rr::write_summary(done->remote_render).c_str());
  return 0;
}

// The output receive of the client's command: the broker's pending sessions listed once, the one
// naming the job's attempt received into the operation folder by the peer connection driver.
int receive(KillingFileSystem& files, const std::filesystem::path& local, const std::string& operation_id,
            std::optional<unsigned> kill_after_requests) {
  namespace nr = brisel::node_runtime;
  std::shared_ptr<sb::SessionBroker> broker = client_broker();
  if (!broker) return usage_error("BRISEL_TEST_SERVICE_ORIGIN is not set");
  auto session = session_of(*broker);
  if (!session) {
    std::printf("%s\n", rr::write_failure(session.error()).c_str());
    return 1;
  }
  RequestKiller killer{kill_after_requests};
  CountedJobs jobs(*broker, killer);
  rr::RemoteRenderRuntime runtime;
  nr::NodeRuntimeService nodes;
  brisel::runtime::Runtime rt;
  rr::ReceiveContext ctx;
  ctx.files = &files;
  ctx.local_data = local;
  ctx.runtime = &runtime;
  ctx.jobs = &jobs;
  ctx.receive = [&](const std::filesystem::path& folder, const std::string& job_id, std::uint32_t attempt,
                    const brisel::runtime::CancellationToken& cancel) -> rr::OutputReceiveOutcome {
    const brisel::p2p_transport::RenderJobReference wanted{job_id, attempt};
    auto listed = nr::broker_pending_listing(*broker)();
    killer.after();
    if (!listed)
      return listed.error() ? nr::NodeFailureCode::input_receive_interrupted
                            : nr::NodeFailureCode::input_receive_failed;
    auto it = std::find_if(listed->begin(), listed->end(),
                           [&](const brisel::p2p_transport::PendingP2pSession& s) { return s.render_job == wanted; });
    if (it == listed->end()) return rr::NothingReceived{};
    const std::string session_id = it->session_id;
    brisel::p2p_webrtc::P2pDriverContext driver_context{brisel::p2p_signaling::broker_signaling_client(rt, broker)};
    driver_context.fs = &files;
    brisel::p2p_webrtc::WebRtcReceiveDriver driver(std::move(driver_context));
    nr::WorkspaceReceiveContext context;
    context.fs = &files;
    context.driver = &driver;
    context.service = &nodes;
    context.list_pending = [sessions = std::move(*listed)]()
        -> brisel::Result<std::vector<brisel::p2p_transport::PendingP2pSession>, bool> { return sessions; };
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto registration = cancel.on_cancel([flag] { flag->store(true); });
    auto outcome = nr::receive_p2p_into_workspace(context, folder, session_id, wanted, flag, false);
    if (auto* code = std::get_if<nr::NodeFailureCode>(&outcome)) return *code;
    auto* got = std::get_if<nr::WorkspaceReceived>(&outcome);
    if (got == nullptr) return rr::NothingReceived{};
    return rr::ReceivedOutput{got->transfer_id, got->declaration, got->ciphertext_path, got->render_job,
                              got->transport};
  };
  auto done = rr::receive_operation_output(ctx, *session, operation_id);
  if (!done) {
    std::printf("%s\n", rr::write_failure(done.error()).c_str());
    return 1;
  }
  std::printf("%s\n", rr::write_summary(*done).c_str());
  return 0;
}

int usage() {
  std::fputs(
      "usage: brisel-remote-render-harness [--kill-after-fs-ops N] [--kill-after-requests K] "
      "recover|start|journal|write|complete|request|receive <local-data-folder> [<journal-file> | "
      "<operation-id> <destination> | <operation-id> <node-id> <source> <collector-zip> <name> | "
      "<operation-id>]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  std::optional<unsigned> allowed, requests;
  while (i < argc && std::string_view(argv[i]).starts_with("--kill-after-")) {
    if (i + 1 >= argc) return usage();
    const auto n = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    if (std::string_view(argv[i]) == "--kill-after-fs-ops")
      allowed = n;
    else if (std::string_view(argv[i]) == "--kill-after-requests")
      requests = n;
    else
      return usage();
    i += 2;
  }
  if (argc - i < 2) return usage();
  const std::string_view verb = argv[i];
  const std::filesystem::path local = argv[i + 1];
  const std::filesystem::path workspace = local / rr::workspace_folder_name;

  if (verb == "recover") {
    KillingFileSystem files(allowed);
    auto outcome = rr::recover_remote_render_journal(files, local);
    if (!outcome) {
      std::fprintf(stderr, "%s\n", outcome.error().c_str());
      return 1;
    }
    std::printf("%s\n", std::string(rr::outcome_name(*outcome)).c_str());
    return 0;
  }
  if (verb == "start") {
    KillingFileSystem files(allowed);
    brisel::encrypted_transfer::JournalContext journal;
    journal.local_data = local;
    journal.fs = &files;
    if (auto recovered = brisel::encrypted_transfer::recover_transfer_journal(journal); !recovered) {
      std::fprintf(stderr, "%s\n", recovered.error().code.c_str());
      return 1;
    }
    auto outcome = rr::recover_remote_render_journal(files, local);
    if (!outcome) {
      std::fprintf(stderr, "%s\n", outcome.error().c_str());
      return 1;
    }
    std::printf("%s\n", std::string(rr::outcome_name(*outcome)).c_str());
    return 0;
  }
  if (verb == "request") {
    if (argc - i < 7) return usage();
    rr::RequestRemoteRenderFromReview r;
    r.operation_id = argv[i + 2];
    r.consumer_intent = rr::RemoteRenderConsumerIntent::remote_full_export;
    r.execution_node_id = argv[i + 3];
    r.source_path = argv[i + 4];
    r.collector_zip_path = argv[i + 5];
    r.project_display_name = argv[i + 6];
    KillingFileSystem files(allowed);
    return request(files, local, r, requests);
  }
  if (verb == "receive") {
    if (argc - i < 3) return usage();
    KillingFileSystem files(allowed);
    return receive(files, local, argv[i + 2], requests);
  }
  if (verb == "journal") {
    KillingFileSystem files(allowed);
    auto journal = rr::open_remote_render_journal(files, workspace);
    if (!journal) {
      std::printf("%s\n", rr::write_failure(journal.error()).c_str());
      return 1;
    }
    std::printf("%s\n", rr::write_journal(*journal).c_str());
    return 0;
  }
  if (verb == "complete") {
    if (argc - i < 4) return usage();
    KillingFileSystem files(allowed);
    return complete(files, local, argv[i + 2], argv[i + 3], requests);
  }
  if (verb == "write") {
    if (argc - i < 3) return usage();
    std::ifstream in(argv[i + 2], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto wanted = rr::read_journal(text);
    if (!wanted) {
      std::fprintf(stderr, "the journal file does not read: %s\n", wanted.error().to_string().c_str());
      return 2;
    }
    KillingFileSystem files(allowed);
    auto journal = rr::open_remote_render_journal(files, workspace);
    if (!journal) {
      std::printf("%s\n", rr::write_failure(journal.error()).c_str());
      return 1;
    }
    journal->operations = std::move(wanted->operations);
    if (auto written = rr::write_remote_render_journal(files, workspace, std::move(*journal)); !written) {
      std::printf("%s\n", rr::write_failure(written.error()).c_str());
      return 1;
    }
    return 0;
  }
  return usage();
}
