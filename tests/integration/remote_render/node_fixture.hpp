/*
 * Starts a local production service and brings it to the point where a render job can be created,
 * then offers the helpers that tests use to act as either party. Set-up runs in a fixed order:
 * service and credential store first, then a signed-in broker for each user, then the friendship,
 * the node, the input and the transport key. The ids the service hands out are kept in the fixture
 * and flow into the render input that tests submit. Small free functions build a WAV and read
 * files and folders back.
 */
#pragma once
// The stand-in with a requester and a node owner who are friends: the owner's device is a
// registered execution node, the requester's input for it is seeded as committed, and the
// requester's device has published its transport key (private half in `identity`).

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "encrypted_transfer/age.hpp"
#include "fakes/production_service/production_service.hpp"
#include "fakes/production_service/session_tokens.hpp"
#include "platform/credential_store.hpp"
#include "remote_render/input.hpp"
#include "session_broker/broker.hpp"
#include "session_broker/requests.hpp"

namespace remote_render_fixture {

// A mono 16-bit PCM WAV of `frames` frames, every byte of its samples `sample`.
inline std::string mono_wav(std::uint32_t frames, char sample) {
  // Low byte first, as RIFF requires, whatever the byte order of the host.
  auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  const std::string data(frames * 2, sample);
  // The explicit length 4 keeps the zero bytes, at which a plain C string would end. The byte rate
  // 88200 is 44100 frames of 2 bytes.
  const std::string fmt = "fmt " + le32(16) + std::string("\x01\x00\x01\x00", 4) + le32(44100) + le32(88200) +
                          std::string("\x02\x00\x10\x00", 4);
  // For 40000 frames the data is 80000 bytes, the body 4 + 24 + 8 + 80000 = 80036, and the file
  // 80044, since the RIFF size leaves out its own 8-byte header. The data length is always even,
  // so no pad byte is needed.
  const std::string body = "WAVE" + fmt + "data" + le32(static_cast<std::uint32_t>(data.size())) + data;
  return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

inline std::string read_all(const std::filesystem::path& p) {
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in `folder`, sorted; none when it is missing.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code form yields an empty range for a missing folder instead of throwing. Directory
  // order is unspecified, hence the sort.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class NodeServiceFixture : public ::testing::Test {
 protected:
  using json = nlohmann::json;
  // Used both for the seeded artifact and for the authority in input(), which have to name the
  // same ciphertext.
  static inline const std::string kInputDigest = std::string(64, 'a');

  // The prefix keeps the directories of different suites apart; the process id is added in SetUp.
  explicit NodeServiceFixture(std::string folder_prefix) : prefix_(std::move(folder_prefix)) {}

  void SetUp() override {
    namespace sb = brisel::session_broker;
    namespace age = brisel::encrypted_transfer::age;
    root = std::filesystem::temp_directory_path() / (prefix_ + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "out");
    service = brisel::fakes::ProductionService::start();
    ASSERT_FALSE(service->origin().empty());
    store = brisel::platform::make_secret_service_credential_store();
    // broker_for reads the service's origin and the store, so both must be in place by now.
    requester = broker_for("usr_req", "dev_req");
    owner = broker_for("usr_own", "dev_own");
    // input() claims the friend ground for its authorization, which this relationship provides.
    service->control("/__control/relationships", {{"requester_id", "usr_req"}, {"addressee_id", "usr_own"}});
    auto put = sb::authorized_request(
        *owner, "PUT", "/v1/execution-nodes/current", {{"Content-Type", "application/json"}},
        json{{"capability_commitment", std::string(64, 'c')}, {"engine_contract_version", "project-snapshot-v1"}}
            .dump());
    ASSERT_TRUE(put) << put.error().code;
    // The service chooses the node id, so input() can be used only after this point.
    node_id = json::parse(put->body)["data"]["node_id"];
    input_artifact = service->control("/__control/render-inputs", render_input())["artifact_id"];
    // Only the public recipient goes to the service. The private half stays in the fixture for a
    // test to hand over when an output has to be decrypted.
    auto key = sb::authorized_request(*requester, "PUT", "/v1/devices/dev_req/transport-key",
                                      {{"Content-Type", "application/json"}},
                                      json{{"algorithm", "age-x25519"},
                                           {"envelope_version", "brisel-age-x25519-v1"},
                                           {"key_version", 1},
                                           {"public_recipient", age::recipient_text(age::recipient_of(identity))}}
                                          .dump());
    ASSERT_TRUE(key && key->status == 200);
  }
  void TearDown() override {
    // A failed assertion in SetUp still leads here, possibly before the brokers exist, hence the
    // null check.
    for (auto* b : {requester.get(), owner.get()})
      if (b) (void)b->clear_local_session();
    std::filesystem::remove_all(root);
  }

  std::shared_ptr<brisel::session_broker::SessionBroker> broker_for(const std::string& user,
                                                                    const std::string& device) {
    brisel::session_broker::BrokerOptions options;
    options.origin = service->origin();
    options.ca_file = service->ca_file();
    options.credential_store = store;
    auto broker = brisel::session_broker::create_session_broker(std::move(options));
    // The session comes from a control route and goes straight into the broker, so no sign-in
    // takes place.
    const json t = service->control("/__control/sessions", {{"user_id", user}, {"device_id", device}});
    // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
    // one.
    EXPECT_TRUE(broker->store_session(brisel::fakes::stand_in_token_response(t)));
    return broker;
  }
  // The input travels from requester to node owner, the reverse of the rendered output. A journal
  // entry for this input has to repeat its size, key version and two commitments.
  json render_input() const {
    return {{"sender_user_id", "usr_req"},
            {"sender_device_id", "dev_req"},
            {"recipient_user_id", "usr_own"},
            {"recipient_device_id", "dev_own"},
            {"project_id", "prj_1"},
            {"revision_id", "rev_1"},
            {"ciphertext_bytes", 4096},
            {"ciphertext_sha256", kInputDigest},
            {"recipient_key_version", 1},
            {"source_fingerprint_commitment", std::string(64, 'd')},
            {"package_manifest_commitment", std::string(64, 'e')}};
  }
  brisel::remote_render::RemoteRenderInputAuthority input() const {
    return {node_id, "usr_own", "dev_own",      brisel::remote_render::RemoteRenderAuthorization::friend_ground(),
            "prj_1", "rev_1",   input_artifact, kInputDigest};
  }
  // A node owner's call under the job's lease, if one is given: the status and body, or 0 and the code.
  std::pair<int, std::string> node_call(const std::string& path, const json& body, const std::string& lease = {}) {
    brisel::session_broker::Headers headers{{"Content-Type", "application/json"}};
    // A claim is made without a lease, since its reply is what supplies one. Status 0 cannot be
    // mistaken for an HTTP status, so a check for 200 also catches a call that got no reply.
    if (!lease.empty()) headers.emplace_back("X-Brisel-Render-Lease", lease);
    auto reply = brisel::session_broker::authorized_request(*owner, "POST", path, headers, body.dump());
    if (!reply) return {0, reply.error().code};
    return {reply->status, reply->body};
  }

  std::filesystem::path root;
  brisel::encrypted_transfer::age::Identity identity = brisel::encrypted_transfer::age::generate_identity();
  // Members are destroyed in reverse order, so the fixture lets go of its brokers before the store
  // and the service they were built on.
  std::unique_ptr<brisel::fakes::ProductionService> service;
  std::shared_ptr<brisel::platform::CredentialStore> store;
  std::shared_ptr<brisel::session_broker::SessionBroker> requester, owner;
  std::string node_id, input_artifact;

 private:
  std::string prefix_;
};

}  // namespace remote_render_fixture
