// The readers of what the peer and the node service send that the other targets leave out, the
// first byte choosing: the peer's session description and ICE candidate payloads as the signalling
// reader takes them, with the description's certificate fingerprint check; and the node service's
// reply envelopes (registration, the current attempt, reconciled jobs and outputs, lease grants,
// job claims, the job list and job the owner reviews, a job's lease at start-up) and the remote
// render service's node list and error envelopes; the relay's replies to a send (preflight,
// draft, the reconciliation of an artifact held against the send's authority, upload progress)
// and to a node's input download. For every reader:
// what it accepts it also accepts written compactly, and the record it gives, written by the
// record layer, reads back as the same record.

#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "encrypted_transfer/records.hpp"
#include "fuzz_target.hpp"
#include "node_records/records.hpp"
#include "node_records/registration.hpp"
#include "node_runtime/service_calls.hpp"
#include "p2p_webrtc/peer_connection.hpp"
#include "remote_render/record_tables.hpp"
#include "remote_render/records.hpp"
#include "transfer_flows/outgoing_authority.hpp"

namespace {

namespace json = brisel::json;
namespace node = brisel::node_runtime;
namespace render = brisel::remote_render;
namespace webrtc = brisel::p2p_webrtc;
namespace transfer = brisel::encrypted_transfer;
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

// A reader whose result has no reader of its own (a summary, a time): what it accepts it also
// accepts written compactly, with the same result.
template <class Read>
void check_same(std::string_view text, Read read) {
  const auto first = read(text);
  if (!first) return;
  const auto value = json::read<json::Value>(text);
  if (!value) {
    require(unrepresentable(value.error()), "accepted text is well-formed JSON");
    return;
  }
  const auto compact = read(json::write_compact(*value));
  require(compact.has_value() && *compact == *first, "the text written compactly reads the same");
}

// The node the seeds' jobs are listed for.
const node::ExecutionNodeRegistration& this_node() {
  static const node::ExecutionNodeRegistration registration{"node-1",
                                                            "device-b",
                                                            "user-b",
                                                            "available",
                                                            1,
                                                            std::string(64, 'c'),
                                                            "project-snapshot-v1",
                                                            "2026-01-01T00:00:00Z",
                                                            std::nullopt};
  return registration;
}

void node_job_list(std::string_view text) {
  check_same(text, [](std::string_view t) { return node::read_node_job_list(t, this_node()); });
  if (const auto summaries = node::read_node_job_list(text, this_node())) {
    for (const auto& summary : *summaries) {
      const auto again = json::read<render::NodeJobSummary>(json::write_compact(summary));
      require(again.has_value() && *again == summary, "a job summary reads back");
    }
  }
}

// A send's authority, as the reconciliation of its artifact is held against it.
const transfer::OutgoingAuthority& sent() {
  static const transfer::OutgoingAuthority authority = [] {
    transfer::OutgoingAuthority a;
    a.operation_id = "top_0123456789abcdef0123456789abcdef";
    a.project_id = "proj_1";
    a.revision_id = "rev_1";
    a.handoff_id = "hand_1";
    a.artifact_id = "art_1";
    a.project_display_name = "Night Drive";
    a.recipient_user_id = "user_b";
    a.recipient_device_id = "device_b";
    a.source_fingerprint_commitment = std::string(64, 'b');
    a.package_manifest_commitment = std::string(64, 'c');
    a.recipient_key_version = 1;
    a.declaration = {"art_1", 8388609, std::string(64, 'd'), "brisel-age-x25519-v1"};
    a.part_count = 2;
    a.phase = transfer::OutgoingPhase::declared;
    return a;
  }();
  return authority;
}

template <class T>
void relay_envelope(std::string_view text) {
  check<transfer::Envelope<T>>(text, [](std::string_view t) { return json::read<transfer::Envelope<T>>(t); });
}

}  // namespace

BRISEL_FUZZ_TARGET(peer_and_node_replies) {
  if (size == 0) return 0;
  const std::string_view text = brisel::fuzz::text(data + 1, size - 1);
  switch (data[0] % 15) {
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
    case 5: node_job_list(text); break;
    case 6: envelope<node::ReconciledOutputResult>(text); break;
    case 7: envelope<node::NodeJobClaim>(text); break;
    case 8:
      check<render::VisibleExecutionNodes>(text, [](std::string_view t) { return render::read_nodes_envelope(t); });
      break;
    case 9:
      check<render::ServerErrorBody>(text, [](std::string_view t) { return render::read_error_envelope(t); });
      break;
    case 10:
      // The job an approval or a rejection returns.
      check_same(text, [](std::string_view t) { return node::read_node_job(t, this_node()); });
      break;
    case 11: {
      // A job's lease at start-up, for a record the journal left running.
      node::NodeJobRecord record;
      record.job_id = "job-1";
      record.attempt = 1;
      check_same(text, [&](std::string_view t) { return node::read_service_lease_end(t, record); });
      break;
    }
    case 12:
      // The relay's replies to a send: preflight and draft.
      relay_envelope<transfer::Preflight>(text);
      relay_envelope<transfer::Draft>(text);
      break;
    case 13:
      // The relay's reconciliation of an artifact, held against the send's authority.
      relay_envelope<transfer::ArtifactReconciliation>(text);
      if (const auto read = json::read<transfer::Envelope<transfer::ArtifactReconciliation>>(text)) {
        if (const auto outcome = transfer::classify_outgoing_reconciliation(sent(), "user_a", "device_a", read->data);
            outcome && outcome->kind == transfer::OutgoingReconciliationOutcome::Kind::terminal) {
          require(!outcome->terminal_code.empty(), "a terminal reconciliation names its code");
        }
      }
      break;
    case 14:
      // Upload progress, and a node's download of its input artifact.
      check<transfer::UploadProgressEnvelope>(
          text, [](std::string_view t) { return transfer::parse_upload_progress_response(t); });
      check<transfer::Envelope<transfer::NodeArtifactDownload>>(
          text, [](std::string_view t) { return transfer::parse_node_artifact_download_response(t); });
      break;
  }
  return 0;
}
