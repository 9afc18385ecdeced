// brisel-node-output-harness deliver --claim FILE --payload FILE --kind KIND [--p2p any|relay]
//
// Delivers one render output as a node does, under the claim kept in FILE ({job_id, attempt,
// lease_token, approved_at, reservation_path, request_id, project_id, revision_id,
// requested_by_user_id}), to the service at BRISEL_TEST_SERVICE_ORIGIN (trusting
// BRISEL_TEST_SERVICE_CA) with the bearer token read from BRISEL_TEST_BEARER_FILE. Prints
// {"node_job_output", "provenance_commitment"} and exits 0; otherwise writes the failure code
// as a JSON string to stderr and exits 1. The lease token and the bearer are never printed.
// Without --p2p the session offered for the output is left unused and the output goes to the
// relay; with it the output is sent over the session's data channel as the node sends it, its
// side offering every ICE candidate ("any") or relayed ones only ("relay").
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "core/json/json.hpp"
#include "core/runtime/runtime.hpp"
#include "node_output/delivery.hpp"
#include "node_output/p2p_sender.hpp"
#include "node_failure/failure.hpp"
#include "node_records/records.hpp"
#include "p2p_webrtc/peer_connection.hpp"
#include "session_broker/failure.hpp"
#include "session_broker/records.hpp"
#include "session_broker/web.hpp"

namespace {

namespace no = brisel::node_output;
namespace nr = brisel::node_runtime;
namespace sb = brisel::session_broker;
namespace et = brisel::encrypted_transfer;
using nlohmann::json;

int refuse(const std::string& code) {
  std::cerr << json(code).dump() << "\n";
  return 1;
}

std::optional<std::string> read_file(const char* path) {
  if (path == nullptr || *path == '\0') return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// Requests with the bearer, as the broker's authorized requests answer them.
et::ServiceCall bearer_call(std::string origin, std::string ca, std::string bearer) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  auto client = std::make_shared<sb::web::HttpClient>(sb::web::Limits{}, std::move(ca));
  return [client, origin, bearer](const std::string& method, const std::string& path, const sb::Headers& headers,
                                  std::optional<std::string> body,
                                  std::optional<std::size_t> max_body) -> sb::BrokerResult<sb::ServiceResponse> {
    sb::web::Request request;
    request.method = method;
    request.url = origin + path;
    request.headers.assign(headers.begin(), headers.end());
    request.headers.emplace_back("Authorization", "Bearer " + bearer);
    request.body = std::move(body);
    request.max_body = max_body;
    auto [response, sent] = client->send(request);
    if (!response) return std::unexpected(sb::failures::server_unavailable());
    if (response->status >= 200 && response->status <= 299)
      return sb::ServiceResponse{response->status, response->body};
    return std::unexpected(
        sb::map_service_error(response->status, sb::parse_body(response->body).value_or(brisel::json::Value())));
  };
}

int deliver(const std::string& claim_path, const std::string& payload, const std::string& kind_name,
            const std::optional<std::string>& p2p) {
  if (p2p && *p2p != "any" && *p2p != "relay") return refuse("invalid_arguments");
  auto kind = brisel::json::read<no::NodeOutputKind>(json(kind_name).dump());
  if (!kind) return refuse("invalid_arguments");
  const char* origin = std::getenv("BRISEL_TEST_SERVICE_ORIGIN");
  const char* ca = std::getenv("BRISEL_TEST_SERVICE_CA");
  auto bearer = read_file(std::getenv("BRISEL_TEST_BEARER_FILE"));
  if (origin == nullptr || !bearer || trimmed(*bearer).empty()) return refuse("invalid_arguments");
  auto claim_text = read_file(claim_path.c_str());
  if (!claim_text) return refuse("invalid_arguments");
  const json claim = json::parse(*claim_text, nullptr, false);
  const auto text = [&claim](const char* key) -> std::optional<std::string> {
    if (!claim.is_object() || !claim.contains(key) || !claim[key].is_string()) return std::nullopt;
    return claim[key].get<std::string>();
  };
  const auto job_id = text("job_id"), lease_token = text("lease_token"), approved_at = text("approved_at"),
             reservation = text("reservation_path"), request_id = text("request_id"), project = text("project_id"),
             revision = text("revision_id"), requester = text("requested_by_user_id");
  if (!job_id || !lease_token || !approved_at || !reservation || !request_id || !project || !revision || !requester ||
      !claim.contains("attempt") || !claim["attempt"].is_number_unsigned())
    return refuse("invalid_arguments");

  no::LeaseContext lease{*job_id, *reservation, *approved_at, *lease_token, claim["attempt"].get<std::uint32_t>()};
  nr::NodeJobRequest request;
  request.schema_version = 1;
  request.job_id = *job_id;
  request.request_id = *request_id;
  request.project_id = *project;
  request.revision_id = *revision;
  request.requested_by_user_id = *requester;

  brisel::runtime::PoisonableMutex<std::optional<std::string>> commitment;
  no::DeliveryContext ctx;
  ctx.call = bearer_call(origin, ca != nullptr ? ca : "", trimmed(*bearer));
  ctx.output_commitment = &commitment;
  std::optional<brisel::runtime::Runtime> rt;
  std::optional<no::WebRtcNodeOutputSender> sender;
  if (p2p) {
    brisel::p2p_webrtc::set_p2p_layer_options({.relay_only = *p2p == "relay"});
    rt.emplace();
    sender.emplace(brisel::p2p_webrtc::P2pDriverContext{brisel::p2p_signaling::SignalingClient{&*rt, ctx.call}});
    ctx.sender = &*sender;
  }
  auto output = no::deliver_node_output(ctx, lease, request, {payload, *kind}, {});
  if (!output) return refuse(std::string(nr::node_failure_code_name(output.error())));
  const std::optional<std::string> provenance = *commitment.lock();
  std::cout << R"({"node_job_output":)" << brisel::json::write_compact(*output) << R"(,"provenance_commitment":)"
            << json(provenance.value_or("")).dump() << "}\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "deliver") return refuse("invalid_arguments");
  std::optional<std::string> claim, payload, kind, p2p;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--claim")
      claim = argv[i + 1];
    else if (flag == "--payload")
      payload = argv[i + 1];
    else if (flag == "--kind")
      kind = argv[i + 1];
    else if (flag == "--p2p")
      p2p = argv[i + 1];
    else
      return refuse("invalid_arguments");
  }
  if ((argc - 2) % 2 != 0 || !claim || !payload || !kind) return refuse("invalid_arguments");
  return deliver(*claim, *payload, *kind, p2p);
}
