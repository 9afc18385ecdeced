#pragma once
// Signed-in devices on the stand-in, each with a signaling client whose broker calls are
// recorded, and a way to run an operation to its end.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/runtime/async.hpp"
#include "fakes/production_service/production_service.hpp"
#include "fakes/production_service/session_tokens.hpp"
#include "p2p_signaling/operations.hpp"
#include "session_broker/broker.hpp"
#include "unit/session_broker/memory_store.hpp"

namespace brisel::p2p_harness {

using nlohmann::json;
using namespace brisel::p2p_signaling;
namespace sb = brisel::session_broker;

// One client call as its caller made it, logged before it is forwarded, so a call that then fails
// is listed too.
struct Sent {
  std::string method;
  std::string path;
  sb::Headers headers;
  std::optional<std::string> body;
  std::optional<std::size_t> max_body;
};

struct Device {
  std::string id;
  std::string bearer;
  std::shared_ptr<sb::SessionBroker> broker;
  SignalingClient client;
  // The lock and the log are shared by pointer: copies of a Device and the wrapper inside its
  // client all use the same log.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Sent>> sent = std::make_shared<std::vector<Sent>>();
  // Returns a copy made under the lock, so a test can iterate over it while calls on other threads
  // append.
  std::vector<Sent> requests() const {
    std::lock_guard lock(*mutex);
    return *sent;
  }
  void forget() const {
    std::lock_guard lock(*mutex);
    sent->clear();
  }
};

class P2pHarness : public testing::Test {
 protected:
  void SetUp() override {
    service = fakes::ProductionService::start();
    ASSERT_FALSE(service->origin().empty());
  }

  Device device(const std::string& user, const std::string& id) {
    sb::BrokerOptions options;
    options.origin = service->origin();
    options.ca_file = service->ca_file();
    options.credential_store = std::make_shared<testing_support::MemoryCredentialStore>();
    options.limits.connect_timeout = std::chrono::milliseconds(2000);
    auto broker = sb::create_session_broker(std::move(options));
    json t = service->control("/__control/sessions", {{"user_id", user}, {"device_id", id}});
    const auto r = brisel::fakes::stand_in_token_response(t);
    auto stored = broker->store_session(r);
    // EXPECT, because gtest's ASSERT macros return void and cannot be used in a function that
    // returns a Device.
    EXPECT_TRUE(stored);
    Device d;
    d.id = id;
    d.bearer = t["access_token"];
    d.broker = broker;
    d.client = broker_signaling_client(rt, broker);
    // The init capture takes the broker's call before the assignment replaces it, so inner is the
    // unwrapped one. The shared pointers are captured rather than d, which is a local.
    d.client.call = [inner = d.client.call, mutex = d.mutex, sent = d.sent](
                        const std::string& method, const std::string& path, const sb::Headers& headers,
                        std::optional<std::string> body, std::optional<std::size_t> max_body) {
      {
        std::lock_guard lock(*mutex);
        sent->push_back({method, path, headers, body, max_body});
      }
      // Forwarded after the lock is released, so a slow call holds up neither requests() nor other
      // calls. The body is moved only here, after the log took its copy.
      return inner(method, path, headers, std::move(body), max_body);
    };
    return d;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // The handler must produce a T, which may have no default value, so it records the message as
    // a test failure and throws.
    return runtime::block_on(rt, std::move(task), [](std::string_view what) -> T {
      ADD_FAILURE() << "operation threw: " << what;
      throw std::runtime_error("operation threw");
    });
  }

  // Seeds an artifact from `owner` to `target` that a session may be created for.
  json seed_artifact(const std::string& artifact, const Device& owner, const Device& target,
                     std::uint64_t bytes = 1000) {
    // The digest is 64 letters long like a hex SHA-256 but computed from no file; tests that move
    // real bytes declare their own.
    json declaration = {{"transfer_id", artifact},
                        {"ciphertext_bytes", bytes},
                        {"ciphertext_sha256", std::string(64, 'a')},
                        {"envelope_version", "brisel-age-x25519-v1"}};
    service->control("/__control/p2p/artifacts", {{"artifact_id", artifact},
                                                  {"owner_device_id", owner.id},
                                                  {"target_device_id", target.id},
                                                  {"declaration", declaration}});
    return declaration;
  }

  // A session from `sender` to `receiver` and the creator's descriptor.
  P2pSessionDescriptor session(const Device& sender, const Device& receiver, const std::string& artifact,
                               const std::string& key = "key-1") {
    seed_artifact(artifact, sender, receiver);
    auto created = run(create_p2p_session(sender.client, key, {artifact, receiver.id, std::nullopt}));
    EXPECT_TRUE(created) << (created ? "" : signaling_failure_name(created.error()));
    // On failure the test goes on with an empty descriptor, the failure already recorded.
    return created ? *created : P2pSessionDescriptor{};
  }

  // Joins the generation the descriptor names, so it has to be called while the session is still
  // in that one.
  P2pSessionDescriptor joined(const Device& receiver, const P2pSessionDescriptor& created) {
    auto j = run(join_p2p_session(receiver.client, created.session_id, created.generation));
    EXPECT_TRUE(j) << (j ? "" : signaling_failure_name(j.error()));
    return j ? *j : P2pSessionDescriptor{};
  }

  void fault(json f) { service->add_fault(std::move(f)); }
  std::string error_body(const std::string& code) { return json{{"error", {{"code", code}, {"message", "m"}}}}.dump(); }
  std::string data_body(const json& record) { return json{{"data", record}}.dump(); }

  // Declared before the service and thus destroyed after it; a derived fixture's devices go before
  // both.
  runtime::Runtime rt;
  std::unique_ptr<fakes::ProductionService> service;
};

inline CiphertextDeclaration declaration_of(const P2pSessionDescriptor& d) { return d.p2p_attempt.declaration; }

}  // namespace brisel::p2p_harness
