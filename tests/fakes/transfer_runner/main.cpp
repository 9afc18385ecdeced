// brisel-transfer-runner --origin URL --ca FILE --local-data DIR --role send|receive
//                        [--zip FILE] [--handoff ID --destination DIR] [--kill-after-request K]
//
// Recovers the journal as a start of the client does, then with --mode restart restarts this
// role's interrupted operation (printing "nothing" when there is none), or with --mode start
// begins a new one: a send of the ZIP to usr_r on dev_r, or the receive of the handoff into the
// destination. The session is the one stored in the keyring.
// With --kill-after-request K it kills itself with SIGKILL once its K-th service request has
// been answered. Prints "fs-ops N" (when counted) and the outcome; exits 0 on success.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/fs_seam.hpp"
#include "transfer_flows/transfer_commands.hpp"
#include "p2p_handoff/runtime.hpp"
#include "platform/credential_store.hpp"
#include "session_broker/broker.hpp"

using namespace brisel;
using namespace brisel::encrypted_transfer;

namespace {

std::string arg(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return {};
}

int finish(bool ok, const std::string& text) {
  if (auto calls = fs_seam::test_hook_call_count()) std::printf("fs-ops %u\n", *calls);
  std::printf("%s %s\n", ok ? "ok" : "failed", text.c_str());
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string role = arg(argc, argv, "--role");
  session_broker::BrokerOptions options;
  options.origin = arg(argc, argv, "--origin");
  options.ca_file = arg(argc, argv, "--ca");
  options.credential_store = platform::make_secret_service_credential_store();
  auto broker = session_broker::create_session_broker(std::move(options));

  JournalContext journal;
  journal.local_data = arg(argc, argv, "--local-data");
  if (auto recovered = recover_transfer_journal(journal); !recovered) return finish(false, recovered.error().code);

  FlowContext ctx = broker_flow_context(journal, broker);
  const std::string kill_text = arg(argc, argv, "--kill-after-request");
  if (!kill_text.empty()) {
    const unsigned kill_after = static_cast<unsigned>(std::strtoul(kill_text.c_str(), nullptr, 10));
    auto count = std::make_shared<std::atomic<unsigned>>(0);
    ctx.call = [inner = ctx.call, count, kill_after](const std::string& method, const std::string& path,
                                                     const session_broker::Headers& headers,
                                                     std::optional<std::string> body, std::optional<std::size_t> max) {
      auto reply = inner(method, path, headers, std::move(body), max);
      if (++*count == kill_after) ::kill(::getpid(), SIGKILL);
      return reply;
    };
  }
  ctx.remove_package = [](const std::string&) { return true; };
  p2p_handoff::HandoffP2pRuntime runtime;

  const TransferDirection direction = role == "send" ? TransferDirection::outgoing : TransferDirection::incoming;
  auto actor = ctx.current_actor();
  if (!actor) return finish(false, "session " + actor.error().code);
  auto rows = list_interrupted_transfers(ctx);
  if (!rows) return finish(false, rows.error().code);
  if (arg(argc, argv, "--mode") == "restart") {
    for (const auto& row : *rows) {
      if (row.direction != direction) continue;
      auto restarted = restart_interrupted_transfer(ctx, runtime, row.operation_id);
      return finish(restarted.has_value(), restarted ? "restarted" : restarted.error().code);
    }
    return finish(true, "nothing");
  }
  if (direction == TransferDirection::outgoing) {
    SendRevisionRequest request;
    request.collector_zip_path = arg(argc, argv, "--zip");
    request.source_fingerprint_sha256 = std::string(64, 'a');
    request.project_display_name = "Night Drive";
    request.authorization.variant = FriendAuthorization{"usr_r", "dev_r"};
    auto sent = send_encrypted_revision(ctx, runtime, request);
    return finish(sent.has_value(), sent ? sent->handoff_id : sent.error().code);
  }
  auto listed = list_incoming_handoffs(ctx);
  if (!listed) return finish(false, listed.error().code);
  const std::string wanted = arg(argc, argv, "--handoff");
  for (const auto& handoff : *listed) {
    if (handoff.handoff_id != wanted) continue;
    auto received = download_incoming_handoff(ctx, runtime, handoff, arg(argc, argv, "--destination"));
    return finish(received.has_value(), received ? "received" : received.error().code);
  }
  return finish(false, "handoff_not_listed");
}
