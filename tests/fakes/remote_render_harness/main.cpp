// brisel-remote-render-harness [--kill-after-fs-ops N] [--kill-after-requests K]
//     recover|journal|write|complete <local-data-folder> [<journal-file> | <operation-id> <destination>]
//
//   recover   runs the start-up check of the remote render journal; prints its outcome
//   journal   prints the chosen journal (exit 0) or the failure (exit 1)
//   write     loads the journal, takes the operations of <journal-file>, writes it
//   complete  completes the operation to the destination as the client does: the session and
//             the device key from the keyring, the service at BRISEL_TEST_SERVICE_ORIGIN
//             (trusting BRISEL_TEST_SERVICE_CA); prints the completion (exit 0) or the failure
//             (exit 1)
//
// With --kill-after-fs-ops N the program kills itself (SIGKILL) just before its (N+1)-th call
// of the file-system seam, counted from after its input was read (listings count); with
// --kill-after-requests K just after its K-th service request has been answered.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include "core/fs_seam.hpp"
#include "killing_file_system.hpp"
#include "encrypted_transfer/transfer_commands.hpp"
#include "platform/credential_store.hpp"
#include "remote_render/completion.hpp"
#include "remote_render/input.hpp"
#include "remote_render/journal.hpp"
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

int complete(fs_seam::FileSystem& files, const std::filesystem::path& local, const std::string& operation_id,
             const std::string& destination, std::optional<unsigned> kill_after_requests) {
  namespace sb = brisel::session_broker;
  const char* origin = std::getenv("BRISEL_TEST_SERVICE_ORIGIN");
  const char* ca = std::getenv("BRISEL_TEST_SERVICE_CA");
  if (origin == nullptr) return usage_error("BRISEL_TEST_SERVICE_ORIGIN is not set");
  sb::BrokerOptions options;
  options.origin = origin;
  options.ca_file = ca != nullptr ? ca : "";
  options.credential_store = brisel::platform::make_secret_service_credential_store();
  std::shared_ptr<sb::SessionBroker> broker = sb::create_session_broker(std::move(options));
  const auto flow = brisel::encrypted_transfer::broker_flow_context({}, broker);

  RequestKiller killer{kill_after_requests};
  CountedJobs jobs(*broker, killer);
  rr::RemoteRenderRuntime runtime;
  rr::CompletionContext ctx;
  ctx.files = &files;
  ctx.local_data = local;
  ctx.runtime = &runtime;
  ctx.jobs = &jobs;
  ctx.session = [&broker]() -> rr::RenderResult<rr::SessionIds> {
    auto session = broker->current_session();
    if (!session) return std::unexpected(rr::failure(rr::RemoteRenderFailureCode::server_unavailable, "auth"));
    return rr::SessionIds{session->user.id, session->device.id};
  };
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

int usage() {
  std::fputs("usage: brisel-remote-render-harness [--kill-after-fs-ops N] [--kill-after-requests K] "
             "recover|journal|write|complete <local-data-folder> [<journal-file> | <operation-id> <destination>]\n",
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
    if (std::string_view(argv[i]) == "--kill-after-fs-ops") allowed = n;
    else if (std::string_view(argv[i]) == "--kill-after-requests") requests = n;
    else return usage();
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
