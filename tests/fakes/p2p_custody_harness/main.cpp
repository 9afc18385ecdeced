// brisel-p2p-custody-harness [--kill-after-fs-ops N] recover <local-data-folder>
// brisel-p2p-custody-harness [--kill-after-fs-ops N] discard <local-data-folder> <artifact> <user> <device>
// brisel-p2p-custody-harness [--kill-after-fs-ops N] receive <local-data-folder> <session-id> <service>
// brisel-p2p-custody-harness [--kill-after-fs-ops N] send <private-folder> <session-id> <ciphertext> <service>
//                            [next-generation]
//
// recover: the custody recovery at start with a fresh runtime. Prints one compact line per
// restored entry, by artifact id, and exits 0; on failure prints the failure and exits 1.
// discard: a recovery (not counted), then the discard of one retained handoff for the user and
// device; prints true or false, or the failure.
// receive: a recovery (not counted), then the receive of the pending handoff into custody on the
// data channel, as the page's command runs it; prints the receive's reply, or the failure.
// send: the outgoing flow's peer-to-peer send of the ciphertext over the session, with its
// progress in the private folder; prints {"state":"committed","transport":...} or
// {"state":"relay"}, or the failure. With next-generation, a session still open is first moved
// to its next generation.
// <service> is "<origin> <ca-file> <session-file>": the stand-in's origin, the certificate that
// signs it, and the signed-in session as the stand-in's session control route hands it out.
// The peer connections use the loopback interface only.
// --kill-after-fs-ops N: the process sends itself SIGKILL before its (N+1)-th file-system call
// (every call of the counted step: listings, lstat and each removal step included).
// --short-waits: a peer's data channel, frames and next generation are awaited for 5, 3 and 12 s.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/runtime/runtime.hpp"
#include "encrypted_transfer/failure.hpp"
#include "fakes/production_service/session_tokens.hpp"
#include "killing_file_system.hpp"
#include "p2p_handoff/custody.hpp"
#include "transfer_flows/outgoing_send.hpp"
#include "p2p_handoff/receive.hpp"
#include "p2p_handoff/signaling_service.hpp"
#include "p2p_signaling/client.hpp"
#include "p2p_webrtc/peer_connection.hpp"
#include "p2p_webrtc/transfer_values.hpp"
#include "session_broker/broker.hpp"
#include "session_broker/requests.hpp"
#include "unit/session_broker/memory_store.hpp"

namespace {

using namespace brisel;
namespace fsys = std::filesystem;
using test_harness::KillingFileSystem;

// A broker signed in with the session that the stand-in handed out (kept in memory only).
std::shared_ptr<session_broker::SessionBroker> signed_in_broker(const std::string& origin, const std::string& ca,
                                                                const std::string& session_file) {
  std::ifstream in(session_file);
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json t = nlohmann::json::parse(text.str(), nullptr, false);
  if (!t.is_object()) return nullptr;
  session_broker::BrokerOptions options;
  options.origin = origin;
  options.ca_file = ca;
  options.credential_store = std::make_shared<testing_support::MemoryCredentialStore>();
  auto broker = session_broker::create_session_broker(std::move(options));
  try {
    const auto r = brisel::fakes::stand_in_token_response(t);
    if (!broker->store_session(r)) return nullptr;
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
  return broker;
}

p2p_signaling::BrokerCall broker_call(std::shared_ptr<session_broker::SessionBroker> broker) {
  return [broker](const std::string& method, const std::string& path, const session_broker::Headers& headers,
                  std::optional<std::string> body, std::optional<std::size_t> max_body) {
    return session_broker::authorized_request(*broker, method, path, headers, std::move(body), max_body);
  };
}

int usage() {
  std::fprintf(stderr,
               "options: [--kill-after-fs-ops N] [--short-waits]\n"
               "usage: brisel-p2p-custody-harness [--kill-after-fs-ops N] recover <local-data-folder>\n"
               "       brisel-p2p-custody-harness [--kill-after-fs-ops N] discard <local-data-folder> <artifact> "
               "<user> <device>\n"
               "       brisel-p2p-custody-harness [--kill-after-fs-ops N] receive <local-data-folder> <session-id> "
               "<origin> <ca-file> <session-file>\n"
               "       brisel-p2p-custody-harness [--kill-after-fs-ops N] send <private-folder> <session-id> "
               "<ciphertext> <origin> <ca-file> <session-file> [next-generation]\n");
  return 2;
}

int failed(const encrypted_transfer::TransferFailure& f) {
  std::printf("%s\n", encrypted_transfer::write_transfer_failure(f).c_str());
  return 1;
}

}  // namespace

// GLib keeps one block from its library constructor for the life of the process, out of the leak
// checker's sight; the peer connections of receive and send start it.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\nleak:libglib-2.0.so\n"; }

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<unsigned long> limit;
  bool short_waits = false;
  for (;;) {
    if (args.size() >= 2 && args[0] == "--kill-after-fs-ops") {
      char* end = nullptr;
      limit = std::strtoul(args[1].c_str(), &end, 10);
      if (end == args[1].c_str() || *end != '\0') return usage();
      args.erase(args.begin(), args.begin() + 2);
    } else if (!args.empty() && args[0] == "--short-waits") {
      short_waits = true;
      args.erase(args.begin());
    } else {
      break;
    }
  }
  // Shorter waits for a peer that went away, so that a test's kill is noticed in seconds.
  auto timings = [short_waits] {
    p2p_webrtc::P2pTimings t;
    if (short_waits) {
      t.channel_wait = std::chrono::milliseconds(5000);
      t.frame_wait = std::chrono::milliseconds(3000);
      t.generation_wait = std::chrono::milliseconds(12000);
    }
    return t;
  };
  if (args.size() < 2) return usage();
  KillingFileSystem fs(limit);
  p2p_handoff::CustodyDisk disk = p2p_handoff::CustodyDisk::real(args[1]);
  disk.fs = &fs;
  p2p_handoff::CustodyTables tables;
  if (args[0] == "recover" && args.size() == 2) {
    if (auto r = p2p_handoff::recover_p2p_handoff_custody(tables, disk); !r) return failed(r.error());
    for (const auto& [id, e] : *tables.retained_custody.lock()) {  // a map: by artifact id
      std::printf(
          "{\"artifact_id\":%s,\"session_id\":%s,\"transport\":\"%s\",\"ciphertext_bytes\":%llu,"
          "\"authority_receipt_ready\":%s}\n",
          json::write_compact(e.artifact_id).c_str(), json::write_compact(e.session_id).c_str(),
          std::string(p2p_transport::p2p_transport_name(e.transport)).c_str(),
          static_cast<unsigned long long>(e.declaration.ciphertext_bytes),
          e.authority_receipt_ready ? "true" : "false");
    }
    return 0;
  }
  if (args[0] == "discard" && args.size() == 5) {
    fs.counting(false);
    if (auto r = p2p_handoff::recover_p2p_handoff_custody(tables, disk); !r) return failed(r.error());
    fs.counting(true);
    auto discarded = p2p_handoff::discard_retained_custody(tables, fs, args[2], args[3], args[4]);
    if (!discarded) return failed(discarded.error());
    std::printf("%s\n", *discarded ? "true" : "false");
    return 0;
  }
  if (args[0] == "receive" && args.size() == 6) {
    fs.counting(false);
    if (auto r = p2p_handoff::recover_p2p_handoff_custody(tables, disk); !r) return failed(r.error());
    auto broker = signed_in_broker(args[3], args[4], args[5]);
    if (!broker) return usage();
    p2p_webrtc::set_p2p_layer_options({.loopback_only = true});
    runtime::Runtime rt;
    p2p_handoff::SignalingCustodyService service(
        broker_call(broker), [broker]() -> encrypted_transfer::TResult<p2p_handoff::CustodyActor> {
          auto session = broker->current_session();
          if (!session)
            return fail(encrypted_transfer::wrap_transfer_outcome_unknown(
                encrypted_transfer::transfer_failure(session.error().code, session.error().message)));
          return p2p_handoff::CustodyActor{session->user.id, session->device.id};
        });
    p2p_webrtc::P2pDriverContext context{p2p_signaling::broker_signaling_client(rt, broker)};
    context.fs = &fs;
    context.timings = timings();
    p2p_webrtc::WebRtcReceiveDriver driver(std::move(context));
    node_runtime::NodeRuntimeService permits;
    auto receive = p2p_handoff::custody_receive_on(service, &driver, permits, fs);
    fs.counting(true);
    auto root = p2p_handoff::p2p_custody_root(disk);
    if (!root) return failed(root.error());
    auto received = p2p_handoff::receive_pending_p2p_into_custody(tables, disk, *root, args[2], service, receive);
    std::fprintf(stderr, "fs-ops %lu\n", fs.calls());
    if (!received) return failed(received.error());
    std::printf("%s\n", p2p_handoff::write_pending_receive_outcome(*received).c_str());
    return 0;
  }
  if (args[0] == "send" && (args.size() == 7 || (args.size() == 8 && args[7] == "next-generation"))) {
    fs.counting(false);
    auto broker = signed_in_broker(args[4], args[5], args[6]);
    if (!broker) return usage();
    auto session = p2p_signaling::blocking::get_p2p_session(broker_call(broker), args[2]);
    // A resumed send of a session still open goes on in its next generation, as the outgoing
    // flow's restart does.
    const bool running = session && (session->state == p2p_transport::P2pSessionState::negotiating ||
                                     session->state == p2p_transport::P2pSessionState::connected);
    if (args.size() == 8 && running)
      session = p2p_signaling::blocking::advance_p2p_generation(broker_call(broker), *session);
    if (!session) {
      std::printf("{\"session_read\":\"%s\"}\n",
                  std::string(p2p_signaling::signaling_failure_name(session.error())).c_str());
      return 1;
    }
    p2p_webrtc::set_p2p_layer_options({.loopback_only = true});
    runtime::Runtime rt;
    p2p_webrtc::P2pDriverContext context{p2p_signaling::broker_signaling_client(rt, broker)};
    context.fs = &fs;
    context.timings = timings();
    fs.counting(true);
    auto sent = p2p_handoff::send_outgoing_p2p(context, *session, args[3], session->p2p_attempt.declaration, args[1],
                                               std::make_shared<std::atomic<bool>>(false));
    std::fprintf(stderr, "fs-ops %lu\n", fs.calls());
    if (!sent) return failed(sent.error());
    if (sent->kind == p2p_handoff::OutgoingP2pOutcome::Kind::relay) {
      std::printf("{\"state\":\"relay\"}\n");
    } else {
      std::printf("{\"state\":\"committed\",\"transport\":\"%s\"}\n",
                  std::string(p2p_transport::p2p_transport_name(sent->transport)).c_str());
    }
    return 0;
  }
  return usage();
}
