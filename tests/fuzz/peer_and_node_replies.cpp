// The readers of what the peer and the node service send that the other targets leave out, the
// first byte choosing: the peer's session description and ICE candidate payloads as the signalling
// reader takes them, with the description's certificate fingerprint check; and the node service's
// reply envelopes (registration, the current attempt, reconciled jobs and outputs, lease grants,
// job claims) and the remote render service's node list and error envelopes. For every reader:
// what it accepts it also accepts written compactly, and the record it gives, written by the
// record layer, reads back as the same record.

#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "fuzz_target.hpp"
#include "node_records/records.hpp"
#include "node_records/registration.hpp"
#include "node_runtime/service_calls.hpp"
#include "p2p_webrtc/peer_connection.hpp"
#include "remote_render/records.hpp"

namespace {

namespace json = brisel::json;
namespace node = brisel::node_runtime;
namespace render = brisel::remote_render;
namespace webrtc = brisel::p2p_webrtc;
using brisel::fuzz::require;

// A skipped member may hold well-formed JSON that no value can hold (a number beyond a double's
// range, an escaped lone surrogate): only then may the generic reader refuse accepted text.
bool unrepresentable(const json::ReadError& error) {
  return error.message == "number out of range" || error.message == "lone leading surrogate in hex escape" ||
         error.message == "unexpected end of hex escape";
}

template <class T, class Read>
void check(std::string_view text, Read read) {
  const auto first = read(text);
  if (!first) return;
  const T& record = *first;
  const std::string written = json::write_compact(record);
  const auto value = json::read<json::Value>(text);
  if (!value) {
    require(unrepresentable(value.error()), "accepted text is well-formed JSON");
    return;
  }
  const auto compact = read(json::write_compact(*value));
  require(compact.has_value() && json::write_compact(static_cast<const T&>(*compact)) == written,
          "the text written compactly reads the same");
  const auto again = json::read<T>(written);
  require(again.has_value() && json::write_compact(*again) == written, "the record written reads back the same");
}

template <class T>
void envelope(std::string_view text) {
  check<node::NodeDataEnvelope<T>>(text, [](std::string_view t) { return json::read<node::NodeDataEnvelope<T>>(t); });
}

// A self-signed certificate whose SHA-256 fingerprint the seeds' descriptions carry.
constexpr std::string_view certificate = R"(-----BEGIN CERTIFICATE-----
MIIBfzCCASWgAwIBAgIUawyA1blEPsK++uhID7H1QiS2VAAwCgYIKoZIzj0EAwIw
FTETMBEGA1UEAwwKYnJpc2VsLXAycDAeFw0yNjEyMTkwNTMwMjFaFw0zNjEyMTYw
NTMwMjFaMBUxEzARBgNVBAMMCmJyaXNlbC1wMnAwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAARzobSfyz7LqGGisp/3fvs2a0xE6xbon1GqbQEVGgDIrIsVGxJ2PsZA
A+rVKB+WFmnTmOSyJBAgjTKBqkEnUwmuo1MwUTAdBgNVHQ4EFgQUiHlBYW+5qlNE
yFtlsSxmkCvg0r0wHwYDVR0jBBgwFoAUiHlBYW+5qlNEyFtlsSxmkCvg0r0wDwYD
VR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiA1tKMdYtEIqHRrO9oIJwAK
Nc5FYJjlNIBnUbvmcLvnYgIhAIq+RGNq8RXscKx3ub1U9rq567C1BM0zjNthR/Y1
+9E1
-----END CERTIFICATE-----
)";

}  // namespace

BRISEL_FUZZ_TARGET(peer_and_node_replies) {
  if (size == 0) return 0;
  const std::string_view text = brisel::fuzz::text(data + 1, size - 1);
  switch (data[0] % 10) {
    case 0: {
      check<webrtc::SessionDescription>(text,
                                        [](std::string_view t) { return webrtc::read_session_description_payload(t); });
      if (const auto description = webrtc::read_session_description_payload(text)) {
        (void)webrtc::certificate_matches_fingerprint(certificate, description->sdp);
      }
      break;
    }
    case 1:
      check<webrtc::IceCandidateInit>(text, [](std::string_view t) { return webrtc::read_ice_candidate_payload(t); });
      break;
    case 2: envelope<node::ExecutionNodeRegistration>(text); break;
    case 3: envelope<node::CurrentRenderJobAttempt>(text); break;
    case 4: envelope<node::ReconciledRenderJob>(text); break;
    case 5: break;  // once the heartbeat's lease grant; its reply is read no further than its status now
    case 6: envelope<node::ReconciledOutputResult>(text); break;
    case 7: envelope<node::NodeJobClaim>(text); break;
    case 8:
      check<render::VisibleExecutionNodes>(text, [](std::string_view t) { return render::read_nodes_envelope(t); });
      break;
    case 9:
      check<render::ServerErrorBody>(text, [](std::string_view t) { return render::read_error_envelope(t); });
      break;
  }
  return 0;
}
