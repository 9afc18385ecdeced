// The Render Node view of the real client page in headless Chromium, through the program's
// loopback test bridge: the owner signs in, the view enables the device with consent, and a
// requester (played by the test) addresses a job to it whose input, sealed to the device's
// transport key, waits in the relay. The view approves, claims and renders it with FL Studio's
// stand-in on a hidden display, and the requester finds the committed output for its device.
// And the client's receive command taking a claimed attempt's input peer to peer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "core/digest.hpp"
#include "core/runtime/async.hpp"
#include "e2e/handoff_view/user_client.hpp"
#include "encrypted_transfer/age.hpp"
#include "encrypted_transfer/archive.hpp"
#include "fakes/production_service/session_tokens.hpp"
#include "p2p_signaling/operations.hpp"
#include "p2p_webrtc/transfer.hpp"
#include "platform/safe_fs.hpp"
#include "session_broker/broker.hpp"
#include "session_broker/requests.hpp"
#include "unit/encrypted_transfer/support.hpp"
#include "unit/encrypted_transfer/zip_builder.hpp"
#include "unit/session_broker/memory_store.hpp"

namespace brisel::handoff_e2e {
namespace {

namespace sb = session_broker;
namespace age = encrypted_transfer::age;

json value_of(const json& reply, const std::string& what) {
  EXPECT_TRUE(reply.is_object() && reply.value("ok", false)) << what << ": " << reply.dump();
  return reply.is_object() && reply.contains("value") ? reply["value"] : json();
}

// The requester's device: a session of its own at the service, outside any client.
std::shared_ptr<sb::SessionBroker> requester_broker(fakes::ProductionService& service) {
  sb::BrokerOptions options;
  options.origin = service.origin();
  options.ca_file = service.ca_file();
  options.credential_store = std::make_shared<testing_support::MemoryCredentialStore>();
  auto broker = sb::create_session_broker(std::move(options));
  json t = service.control("/__control/sessions", {{"user_id", "usr_req"}, {"device_id", "dev_req"}});
  const auto r = brisel::fakes::stand_in_token_response(t);
  EXPECT_TRUE(broker->store_session(r));
  return broker;
}

// The requester's job for the node: its output key published, the project sealed to the node's
// transport key and uploaded to the relay, the input's facts and the job seeded. Empty or the
// first failure.
std::string request_render(fakes::ProductionService& service, sb::SessionBroker& requester, const fs::path& work,
                           const std::string& node_user, const std::string& node_device) {
  const auto identity = age::generate_identity();
  auto key = sb::authorized_request(requester, "PUT", "/v1/devices/dev_req/transport-key",
                                    {{"Content-Type", "application/json"}},
                                    json{{"algorithm", "age-x25519"},
                                         {"envelope_version", "brisel-age-x25519-v1"},
                                         {"key_version", 1},
                                         {"public_recipient", age::recipient_text(age::recipient_of(identity))}}
                                        .dump());
  if (!key || key->status != 200) return "the requester's key was refused";
  const json keys = service.control("/__control/transport-keys");
  if (!keys.contains(node_device)) return "the node has no transport key";
  fs::create_directories(work / "seal");
  testing_support::write_zip(work / "input.zip",
                             {testing_support::ZipEntry::file("Song/Song.flp", "FLhd night drive")});
  auto sealed = encrypted_transfer::seal_outgoing_package(
      work / "input.zip", {"art_in", "prj_1", "rev_1"}, std::nullopt, node_user, node_device, std::string(64, 'a'),
      {"age-x25519", "brisel-age-x25519-v1", 1, keys[node_device]["public_recipient"]}, work / "seal");
  if (!sealed) return "sealing failed: " + sealed.error().code;
  const auto& pkg = sealed->package;
  const std::string ciphertext = testing_support::read_file(pkg.path);
  service.control("/__control/artifacts", {{"artifact_id", "art_in"},
                                           {"sender_user_id", "usr_req"},
                                           {"sender_device_id", "dev_req"},
                                           {"recipient_user_id", node_user},
                                           {"recipient_device_id", node_device},
                                           {"ciphertext_bytes", pkg.ciphertext_bytes},
                                           {"ciphertext_sha256", pkg.ciphertext_sha256}});
  auto part = sb::authorized_request(
      requester, "PUT", "/v1/artifacts/art_in/parts/0",
      {{"Content-Type", "application/octet-stream"}, {"X-Brisel-Part-SHA256", pkg.ciphertext_sha256}}, ciphertext);
  if (!part || part->status / 100 != 2) return "the input's upload was refused";
  if (!service.control("/__control/artifacts/art_in/commit", {{"committed_transport", "artifact_relay"}})
           .value("committed", false))
    return "the input was not committed";
  service.control("/__control/render-inputs", {{"artifact_id", "art_in"},
                                               {"ciphertext_bytes", pkg.ciphertext_bytes},
                                               {"ciphertext_sha256", pkg.ciphertext_sha256},
                                               {"recipient_key_version", 1}});
  json job = service.control("/__control/render-jobs", {{"node_device_id", node_device},
                                                        {"requester_user_id", "usr_req"},
                                                        {"requester_device_id", "dev_req"},
                                                        {"input_artifact_id", "art_in"},
                                                        {"ciphertext_sha256", pkg.ciphertext_sha256}});
  return job.contains("job_id") ? "" : "the job was not seeded: " + job.dump();
}

TEST(NodePage, EnablesApprovesClaimsAndRendersAJobWithFlStudio) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  auto service = fakes::ProductionService::start();
  testing::XvfbSession x;
  ASSERT_TRUE(x.ok());
  auto dir = platform::TempDir::create(fs::temp_directory_path(), "brisel-node-page-");
  ASSERT_TRUE(dir);
  fs::copy(fs::path(BRISEL_TEST_BIN_DIR) / "program-files", dir->path() / "program-files", fs::copy_options::recursive);
  // The output goes to the relay at once: the requester is not online to take it peer to peer.
  service->control("/__control/render-jobs/config", {{"output_p2p", "fallback"}});

  UserClient node(x.display(), dir->path() / "node", *service,
                  {"ProgramFiles=" + (dir->path() / "program-files").string(), "BRISEL_FL_STUDIO_RENDER_SECONDS=0.3"});
  ASSERT_TRUE(node.bridged());
  const json signed_in = value_of(node.invoke("start_production_sign_in", {{"providerKey", "google"}}), "sign-in");
  ASSERT_TRUE(signed_in.is_object());
  const std::string node_user = signed_in["user"]["id"];
  const std::string node_device = signed_in["device"]["id"];
  value_of(node.invoke("ensure_transport_key"), "ensure_transport_key");
  auto requester = requester_broker(*service);

  // The requester asks once the device is a Render Node.
  std::atomic<bool> stop{false};
  std::string requested = "never requested";
  std::thread asker([&] {
    while (!stop && service->requests_to("PUT", "/v1/execution-nodes/current").empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!stop) requested = request_render(*service, *requester, dir->path() / "requester", node_user, node_device);
  });

  const std::string source = BRISEL_SOURCE_DIR;
  const std::string command = "node '" + source + "/tests/e2e/node_view/node_page.mjs' '" + source + "/frontend' '" +
                              node.url() + "index.html' 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << output;
  }
  stop = true;
  asker.join();
  EXPECT_EQ(requested, "");
  const auto start = output.find("{\"disabledBeforeConsent\"");
  ASSERT_NE(start, std::string::npos) << output;
  const json seen = json::parse(output.substr(start, output.find('\n', start) - start));

  // Consent came first; the service's state is what the view shows.
  EXPECT_TRUE(seen["disabledBeforeConsent"]);
  EXPECT_EQ(seen["registration"], "Ready for render requests");
  EXPECT_EQ(seen["stateNote"], "Explicit opt-in enabled");
  EXPECT_NE(seen["listed"].get<std::string>().find("Waiting for your approval"), std::string::npos) << seen["listed"];
  EXPECT_NE(seen["listed"].get<std::string>().find("Requester usr_req"), std::string::npos) << seen["listed"];
  EXPECT_NE(seen["approved"].get<std::string>().find("Approved"), std::string::npos) << seen["approved"];
  // Nothing was offered peer to peer: the input waits in the relay for the run.
  EXPECT_EQ(seen["claimedNotice"],
            "usr_req's project did not come directly. Render & return fetches it through the "
            "Brisel relay, renders it and sends the WAV back.");
  EXPECT_TRUE(seen["whileRunning"]["refresh"]);
  EXPECT_TRUE(seen["whileRunning"]["disable"]);
  EXPECT_TRUE(seen["whileRunning"]["cancel"]);
  EXPECT_NE(seen["rendered"].get<std::string>().find("committed"), std::string::npos) << seen["rendered"];
  EXPECT_EQ(seen["actionsAfter"], 0);
  const json calls = seen["calls"];
  for (const char* cmd : {"node_runtime_opt_in", "node_runtime_approve_job", "node_runtime_claim_approved_job",
                          "node_runtime_receive_approved_input", "node_runtime_run_approved_job"})
    EXPECT_NE(std::find(calls.begin(), calls.end(), cmd), calls.end()) << cmd << " in " << calls.dump();

  // The service holds the committed job; its output went to the requester's device through the
  // relay, and the input came down from the relay once.
  const json jobs = service->control("/__control/render-jobs");
  ASSERT_EQ(jobs.size(), 1u) << jobs.dump();
  EXPECT_EQ(jobs[0]["state"], "committed");
  const std::string job_id = jobs[0]["job_id"];
  auto view = sb::authorized_request(*requester, "GET", "/v1/render-jobs/" + job_id, {}, std::nullopt);
  ASSERT_TRUE(view && view->status == 200);
  const json output_record = json::parse(view->body)["data"]["output"];
  ASSERT_TRUE(output_record.is_object()) << view->body;
  EXPECT_FALSE(service->requests_to("POST", "/v1/artifacts/art_in/download").empty());
  (void)requester->clear_local_session();
}

// The client's own receive command takes a job attempt's input peer to peer: the driver it
// installs at start-up joins the session the requester (the test, with the sending driver)
// offers for the claimed attempt.
TEST(NodeClient, ReceivesAClaimedAttemptsInputPeerToPeer) {
  auto service = fakes::ProductionService::start();
  testing::XvfbSession x;
  ASSERT_TRUE(x.ok());
  auto dir = platform::TempDir::create(fs::temp_directory_path(), "brisel-node-p2p-");
  ASSERT_TRUE(dir);
  UserClient node(x.display(), dir->path() / "node", *service);
  ASSERT_TRUE(node.bridged());
  const json signed_in = value_of(node.invoke("start_production_sign_in", {{"providerKey", "google"}}), "sign-in");
  ASSERT_TRUE(signed_in.is_object());
  const std::string node_device = signed_in["device"]["id"];
  value_of(node.invoke("node_runtime_opt_in"), "opt-in");

  const std::string bytes = testing_support::pattern_bytes(200 * 1024, 3);
  const fs::path ciphertext = dir->path() / "input.age";
  testing_support::write_file(ciphertext, bytes);
  const p2p_transport::CiphertextDeclaration declaration{"art_p2p", bytes.size(), digest::sha256_hex(bytes),
                                                         "brisel-age-x25519-v1"};
  service->control("/__control/render-inputs", {{"artifact_id", "art_p2p"},
                                                {"ciphertext_bytes", bytes.size()},
                                                {"ciphertext_sha256", declaration.ciphertext_sha256},
                                                {"recipient_key_version", 1}});
  const std::string job =
      service->control("/__control/render-jobs", {{"node_device_id", node_device},
                                                  {"state", "approved"},
                                                  {"requester_user_id", "usr_req"},
                                                  {"requester_device_id", "dev_req"},
                                                  {"input_artifact_id", "art_p2p"},
                                                  {"ciphertext_sha256", declaration.ciphertext_sha256}})["job_id"];
  const json claimed = value_of(node.invoke("node_runtime_claim_approved_job", {{"jobId", job}}), "claim");
  ASSERT_EQ(claimed["attempt"], 1) << claimed.dump();

  auto requester = requester_broker(*service);
  runtime::Runtime rt;
  p2p_webrtc::P2pDriverContext sender{p2p_signaling::broker_signaling_client(rt, requester)};
  const std::string session =
      service->control("/__control/p2p/render-input-session", {{"job_id", job}, {"attempt", 1}})["session_id"];
  auto descriptor =
      runtime::block_on(rt, p2p_signaling::get_p2p_session(sender.client, session),
                        [](std::string_view) -> p2p_signaling::SignalingResult<p2p_transport::P2pSessionDescriptor> {
                          return fail(p2p_signaling::SignalingFailureKind::unavailable);
                        });
  ASSERT_TRUE(descriptor);
  auto sent = std::async(std::launch::async, [&] {
    return p2p_webrtc::send_p2p_ciphertext_blocking(sender, *descriptor, ciphertext, declaration,
                                                    dir->path() / "input.p2p-state.json",
                                                    std::make_shared<std::atomic<bool>>(false));
  });
  const json received =
      value_of(node.invoke("node_runtime_receive_approved_input", {{"jobId", job}, {"attempt", 1}}), "receive");
  EXPECT_EQ(sent.get().kind, p2p_webrtc::P2pSendOutcome::Kind::delivered);
  EXPECT_EQ(received, json::parse(R"({"state":"received","artifact_id":"art_p2p","transport":"direct_web_rtc"})"));
  for (const auto& row : service->control("/__control/p2p/sessions"))
    if (row["session_id"] == session) {
      EXPECT_EQ(row["state"], "completed") << row.dump();
    }
  (void)requester->clear_local_session();
}

}  // namespace
}  // namespace brisel::handoff_e2e
