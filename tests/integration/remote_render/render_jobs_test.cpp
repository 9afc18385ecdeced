// The requester's render job calls against the production-service stand-in, the node side
// moving the job through its states, and every job the service serves passing the client's
// checks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "fakes/production_service/production_service.hpp"
#include "fakes/production_service/session_tokens.hpp"
#include "platform/credential_store.hpp"
#include "remote_render/checks.hpp"
#include "remote_render/follow.hpp"
#include "remote_render/journal.hpp"
#include "remote_render/service.hpp"
#include "session_broker/broker.hpp"
#include "session_broker/requests.hpp"

namespace {

namespace rr = brisel::remote_render;
namespace sb = brisel::session_broker;
using brisel::fakes::ProductionService;
using nlohmann::json;
using Code = rr::RemoteRenderFailureCode;

// Shared by render_input() and input(), so the digest the service stores for the input equals the
// one a create request expects. The "input digest" refusal case works by breaking just this match.
const std::string kDigest(64, 'a');

class RenderJobsTest : public testing::Test {
 protected:
  void SetUp() override {
    service = ProductionService::start();
    ASSERT_FALSE(service->origin().empty());
    store = brisel::platform::make_secret_service_credential_store();
    requester = broker_for("usr_req", "dev_req");
    owner = broker_for("usr_own", "dev_own");
    service->control("/__control/relationships", {{"requester_id", "usr_req"}, {"addressee_id", "usr_own"}});
    // Registers the owner's node. The 201 marks a new registration, and the reply is the only
    // source of the node id that input() puts into requests.
    auto put = sb::authorized_request(
        *owner, "PUT", "/v1/execution-nodes/current", {{"Content-Type", "application/json"}},
        json{{"capability_commitment", std::string(64, 'c')}, {"engine_contract_version", "project-snapshot-v1"}}
            .dump());
    ASSERT_TRUE(put) << put.error().code;
    EXPECT_EQ(put->status, 201);
    node_id = json::parse(put->body)["data"]["node_id"];
    input_artifact = service->control("/__control/render-inputs", render_input())["artifact_id"];
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT in SetUp has returned early, so either broker may still be
    // null here. Clearing the sessions keeps one test's credentials out of the next.
    for (auto* b : {requester.get(), owner.get()})
      if (b) (void)b->clear_local_session();
  }

  // The session is minted through the control endpoint and stored directly, with no sign-in flow.
  // A second call for the same user and device gives a broker with a fresh session, which
  // ServiceClockMovesJobs relies on after moving the clock. The function returns a value, so it
  // can use EXPECT but not ASSERT.
  std::shared_ptr<sb::SessionBroker> broker_for(const std::string& user, const std::string& device) {
    sb::BrokerOptions options;
    options.origin = service->origin();
    options.ca_file = service->ca_file();
    options.credential_store = store;
    options.limits.connect_timeout = std::chrono::milliseconds(2000);
    auto broker = sb::create_session_broker(std::move(options));
    json t = service->control("/__control/sessions", {{"user_id", user}, {"device_id", device}});
    const auto r = brisel::fakes::stand_in_token_response(t);
    EXPECT_TRUE(broker->store_session(r));
    return broker;
  }

  // The project, revision, digest, users and devices must agree with input() and `me`, since jobs
  // created from this artifact are validated against both. The two commitments, the size and the
  // key version reappear as input_provenance in the journal test.
  json render_input() const {
    return {{"sender_user_id", "usr_req"},
            {"sender_device_id", "dev_req"},
            {"recipient_user_id", "usr_own"},
            {"recipient_device_id", "dev_own"},
            {"project_id", "prj_1"},
            {"revision_id", "rev_1"},
            {"ciphertext_bytes", 4096},
            {"ciphertext_sha256", kDigest},
            {"recipient_key_version", 1},
            {"source_fingerprint_commitment", std::string(64, 'd')},
            {"package_manifest_commitment", std::string(64, 'e')}};
  }

  // Reads node_id and input_artifact when called, so it is meaningful only once SetUp has filled
  // them.
  rr::RemoteRenderInputAuthority input() const {
    return {node_id, "usr_own", "dev_own",      rr::RemoteRenderAuthorization::friend_ground(),
            "prj_1", "rev_1",   input_artifact, kDigest};
  }

  const rr::SessionIds me{"usr_req", "dev_req"};

  // A node-side call through the owner's broker; the status, or 0 and the failure's code.
  std::pair<int, std::string> node_call(const std::string& path, const json& body, const std::string& lease = {}) {
    sb::Headers headers{{"Content-Type", "application/json"}};
    // A claim is sent without a lease because its reply is what hands one out; heartbeats and
    // transitions pass the token along.
    if (!lease.empty()) headers.emplace_back("X-Brisel-Render-Lease", lease);
    auto reply = sb::authorized_request(*owner, "POST", path, headers, body.dump());
    if (!reply) return {0, reply.error().code};
    return {reply->status, reply->body};
  }

  // The job as the requester reads it, checked as the client checks every job it records.
  rr::RemoteRenderJob read_checked(const rr::RemoteRenderJob& recorded) {
    auto got = rr::get_render_job(*requester, recorded.job_id);
    EXPECT_TRUE(got) << (got ? "" : rr::describe(got.error()));
    // The failed EXPECT has already marked the test as failed; returning the earlier job lets the
    // caller carry on without reading an empty result.
    if (!got) return recorded;
    EXPECT_TRUE(rr::validate_remote_render_job(*got, input(), me)) << rr::state_name(got->state);
    // Progress is judged against the job passed in, which is why the tests write `job =
    // read_checked(job)`: each read becomes the baseline for the next, and a skipped assignment
    // would compare against an older state.
    EXPECT_TRUE(rr::check_job_progress(recorded, *got)) << rr::state_name(got->state);
    return *got;
  }

  // Declared before the brokers, so it is destroyed after them and the service outlives its
  // clients.
  std::unique_ptr<ProductionService> service;
  std::shared_ptr<brisel::platform::CredentialStore> store;
  std::shared_ptr<sb::SessionBroker> requester, owner;
  std::string node_id;
  std::string input_artifact;
};

// Walks one job from creation to commit, with the owner's broker playing the node and the
// requester reading the job back after the moves. Refused moves are mixed in at points where the
// job must stay as it was.
TEST_F(RenderJobsTest, JobFollowedThroughTheNodesRealStates) {
  const auto request = rr::build_render_job_create_request(input());
  auto created = rr::create_render_job(*requester, request, rr::render_job_idempotency_key("op-1"));
  ASSERT_TRUE(created) << rr::describe(created.error());
  EXPECT_EQ(created->state, rr::RenderJobState::awaiting_approval);
  // No attempt exists until a node claims the job; the claim below raises this to 1.
  EXPECT_EQ(created->attempt, 0u);
  ASSERT_TRUE(rr::validate_remote_render_job(*created, input(), me));
  auto sent = service->requests_to("POST", "/v1/render-jobs");
  ASSERT_EQ(sent.size(), 1u);
  // Pins the exact bytes sent: the body must be the compact form of the request, and the header or
  // field carrying the key must show "op-1" turned into "remote-render-op-1".
  EXPECT_EQ(sent[0]["body"].get<std::string>(), brisel::json::write_compact(request));
  EXPECT_NE(sent[0].dump().find("remote-render-op-1"), std::string::npos);

  // The same key and body give the same job; another body under the key is refused.
  auto again = rr::create_render_job(*requester, request, rr::render_job_idempotency_key("op-1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *created);
  auto other = request;
  // One changed field is enough: the key is already bound to the first body, so the service
  // reports a conflict and makes no second job.
  other.project_id = "prj_2";
  auto conflict = rr::create_render_job(*requester, other, rr::render_job_idempotency_key("op-1"));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), rr::failure(Code::state_conflict, "server"));

  const std::string base = "/v1/render-jobs/" + created->job_id;
  auto approve = sb::node_owner_request(*owner, "POST", base + "/approve", std::string("{}"));
  ASSERT_TRUE(approve) << approve.error().code;
  rr::RemoteRenderJob job = read_checked(*created);
  EXPECT_EQ(job.state, rr::RenderJobState::approved);

  auto [claim_status, claim_body] = node_call(base + "/claim", json::object());
  ASSERT_EQ(claim_status, 200) << claim_body;
  const json claim = json::parse(claim_body)["data"];
  const std::string lease = claim["lease_token"];
  EXPECT_EQ(lease.size(), 43u);
  EXPECT_EQ(claim["execution"]["attempt"], 1);
  job = read_checked(job);
  EXPECT_EQ(job.attempt, 1u);

  // Off the table, with another lease or for another attempt: refused, the job unchanged.
  struct Refusal {
    json body;
    std::string lease;
    std::string code;
  };
  // Each row has one thing wrong. The first two jump ahead of input_staging, the third makes a
  // legal move under a lease of the right length but the wrong value, and the fourth names attempt
  // 2 while attempt 1 holds the job.
  const std::vector<Refusal> refusals = {
      {{{"attempt", 1}, {"state", "running"}}, lease, "render_transition_conflict"},
      {{{"attempt", 1}, {"state", "committed"}}, lease, "render_transition_conflict"},
      {{{"attempt", 1}, {"state", "input_staging"}}, std::string(43, 'x'), "stale_render_lease"},
      {{{"attempt", 2}, {"state", "input_staging"}}, lease, "render_attempt_stale"},
  };
  for (const Refusal& r : refusals) {
    auto [status, code] = node_call(base + "/transitions", r.body, r.lease);
    // node_call gives 0 when the broker reports a failure, and its second value is then the error
    // code and not a reply body.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(code, r.code) << r.body.dump();
  }
  // Compares the whole job, so a refused move that altered any compared field, and not just the
  // state, would show up here.
  EXPECT_EQ(read_checked(job), job);

  // The order matters: the refusals above show that a state cannot be skipped. Comparing names
  // also checks that the client's spelling of a state matches the one on the wire.
  for (const char* state : {"input_staging", "running", "output_verifying", "output_packaging"}) {
    auto [status, body] = node_call(base + "/transitions", {{"attempt", 1}, {"state", state}}, lease);
    ASSERT_EQ(status, 200) << state << ": " << body;
    job = read_checked(job);
    EXPECT_EQ(rr::state_name(job.state), state);
  }
  auto [hb, hb_body] = node_call(base + "/heartbeat", {{"attempt", 1}}, lease);
  EXPECT_EQ(hb, 200) << hb_body;

  // The transition to committed carries only the attempt and the state, so the output the job
  // reports afterwards has to be recorded here first.
  service->control("/__control/render-jobs/" + job.job_id + "/output",
                   {{"attempt", 1},
                    {"artifact_id", "art_out"},
                    {"ciphertext_sha256", std::string(64, 'b')},
                    {"provenance_commitment", std::string(64, 'f')}});
  auto [committed, committed_body] = node_call(base + "/transitions", {{"attempt", 1}, {"state", "committed"}}, lease);
  ASSERT_EQ(committed, 200) << committed_body;
  job = read_checked(job);
  EXPECT_EQ(job.state, rr::RenderJobState::committed);
  ASSERT_TRUE(job.output);
  EXPECT_EQ(job.output->artifact_id, "art_out");

  // A terminal job comes back unchanged from a cancel, and refuses node moves.
  auto cancelled = rr::cancel_render_job(*requester, job.job_id);
  // Cancelling a finished job counts as success and returns the job as it stands, so a requester
  // who cancels too late learns the real outcome.
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, job);
  // The lease and attempt are the ones that were accepted a moment ago; the refusal comes from the
  // job being terminal.
  auto [late, late_code] = node_call(base + "/transitions",
                                     {{"attempt", 1}, {"state", "failed"}, {"safe_failure_code", "cancelled"}}, lease);
  EXPECT_EQ(late_code, "render_terminal_conflict");
}

TEST_F(RenderJobsTest, ServiceClockMovesJobs) {
  // The lease is short and the node's presence long, so the clock jumps below (31 + 3601 = 3632
  // seconds in total) end leases without also taking the node offline, which would stop the second
  // claim.
  service->control("/__control/config",
                   {{"render_lease_ttl_seconds", 30}, {"execution_node_presence_seconds", 100000}});
  auto created = rr::create_render_job(*requester, rr::build_render_job_create_request(input()), "remote-render-op-2");
  ASSERT_TRUE(created);
  const std::string base = "/v1/render-jobs/" + created->job_id;
  ASSERT_TRUE(sb::node_owner_request(*owner, "POST", base + "/approve", std::string("{}")));
  auto [status, body] = node_call(base + "/claim", json::object());
  ASSERT_EQ(status, 200);
  const std::string lease = json::parse(body)["data"]["lease_token"];
  ASSERT_EQ(node_call(base + "/transitions", {{"attempt", 1}, {"state", "input_staging"}}, lease).first, 200);
  // There is no earlier record to measure progress against here, so a plain read made just before
  // serves as the baseline.
  rr::RemoteRenderJob job = read_checked(rr::get_render_job(*requester, created->job_id).value());

  // One second past the 30-second lease. Only the service's clock moves, so the test does not
  // wait.
  service->control("/__control/config", {{"advance_seconds", 31}});
  job = read_checked(job);
  // A lapsed lease sends the job back to approved, ready to be claimed again. The attempt number
  // stays at 1 until that claim, and the failure code records why the job went back. read_checked
  // must accept this step backwards as valid progress.
  EXPECT_EQ(job.state, rr::RenderJobState::approved);
  EXPECT_EQ(job.attempt, 1u);
  EXPECT_FALSE(job.lease_expires_at);
  EXPECT_EQ(job.safe_failure_code, "lease_expired_recoverable");
  EXPECT_EQ(node_call(base + "/heartbeat", {{"attempt", 1}}, lease).second, "render_lease_expired");

  // A second claim starts attempt 2.
  auto [again, again_body] = node_call(base + "/claim", json::object());
  ASSERT_EQ(again, 200);
  job = read_checked(job);
  EXPECT_EQ(job.attempt, 2u);
  // The first attempt's output does not commit the job that now runs the second.
  service->control("/__control/render-jobs/" + job.job_id + "/output",
                   {{"attempt", 1},
                    {"artifact_id", "art_out"},
                    {"ciphertext_sha256", std::string(64, 'b')},
                    {"provenance_commitment", std::string(64, 'f')},
                    {"node_job_output", {{"artifact_id", "art_out"}}}});
  // The reconcile names attempt 1, whose output is on record, but the job has moved on to attempt
  // 2. The read after it shows that the refusal changed nothing.
  EXPECT_EQ(node_call(base + "/reconcile-output", {{"attempt", 1}}).second, "render_output_not_recoverable");
  EXPECT_EQ(read_checked(job), job);

  // An approval window that lapses ends a job that waits for approval.
  auto waiting = rr::create_render_job(*requester, rr::build_render_job_create_request(input()), "remote-render-op-3");
  ASSERT_TRUE(waiting);
  service->control("/__control/config", {{"advance_seconds", 3601}});
  requester = broker_for("usr_req", "dev_req");  // a fresh sign-in: the clock moved past the access lifetime
  auto expired = read_checked(*waiting);
  EXPECT_EQ(expired.state, rr::RenderJobState::expired);
  EXPECT_EQ(expired.safe_failure_code, "approval_expired");
}

// Pairs each refused create with the failure code and phase the client must report. The phase is
// part of the expectation: the unknown node and the offline node share a code and differ only
// there.
TEST_F(RenderJobsTest, CreateRefusalsMapToTheirCodes) {
  struct Case {
    const char* name;
    std::function<void(rr::RenderJobCreateRequest&)> change;
    // Left empty by rows that need no change to the service, and tested before use because calling
    // an empty std::function throws. `change` is called without such a test, so a row with nothing
    // to edit still supplies a lambda that does nothing.
    std::function<void(ProductionService&)> before;
    rr::RemoteRenderFailure failure;
  };
  // The offline row comes last because its setting outlives the row. A presence of -1 second makes
  // the node count as offline at once, and the test restores 90 seconds before the quick-handoff
  // create.
  const std::vector<Case> cases = {
      {"contract", [](auto& r) { r.operation = "stems"; }, {}, rr::failure(Code::contract_mismatch, "server_no_job")},
      {"unknown node",
       [](auto& r) { r.execution_node_id = "node_none"; },
       {},
       rr::failure(Code::execution_node_offline, "server_no_job")},
      {"input digest",
       [](auto& r) { r.expected_input_ciphertext_sha256 = std::string(64, '0'); },
       {},
       rr::failure(Code::authorization_unavailable, "server_no_job")},
      {"quick handoff not claimed",
       [](auto& r) { r.authorization = rr::RemoteRenderAuthorization::quick_handoff_ground("inv_x", "clm_x"); },
       {},
       rr::failure(Code::authorization_unavailable, "server_no_job")},
      {"node offline", [](auto&) {},
       [](ProductionService& s) {
         s.control("/__control/config", {{"execution_node_presence_seconds", -1}});
       },
       rr::failure(Code::execution_node_offline, "server")},
  };
  int n = 0;
  for (const Case& c : cases) {
    if (c.before) c.before(*service);
    auto request = rr::build_render_job_create_request(input());
    c.change(request);
    // A new key per row keeps the cases apart; reusing one key with a different body could be
    // answered with the idempotency conflict in place of the refusal under test.
    auto got = rr::create_render_job(*requester, request, "remote-render-case-" + std::to_string(n++));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.failure) << c.name;
  }
  // A claimed quick-handoff invite of the owner authorizes the requester.
  service->control("/__control/config", {{"execution_node_presence_seconds", 90}});
  // The service issues these ids for a real claim, unlike the made-up inv_x and clm_x above, so
  // the same kind of authorization now passes.
  json claim = service->control("/__control/invite-claims", {{"owner_id", "usr_own"}, {"recipient_id", "usr_req"}});
  auto request = rr::build_render_job_create_request(input());
  request.authorization = rr::RemoteRenderAuthorization::quick_handoff_ground(claim["invite_id"], claim["claim_id"]);
  EXPECT_TRUE(rr::create_render_job(*requester, request, "remote-render-quick"));
}

// Covers access by person and by device. The job is still waiting for approval throughout, so the
// refusals come from who is asking, and the requester's cancel at the end can still take effect.
TEST_F(RenderJobsTest, WhoMaySeeAJobAndTheNodeList) {
  auto created = rr::create_render_job(*requester, rr::build_render_job_create_request(input()), "remote-render-op-4");
  ASSERT_TRUE(created);
  auto stranger = broker_for("usr_x", "dev_x");
  auto hidden = rr::get_render_job(*stranger, created->job_id);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), rr::failure(Code::server_rejected, "server"));  // render_job_not_found
  // The requester's other device does not see it either.
  auto other_device = broker_for("usr_req", "dev_req2");
  EXPECT_FALSE(rr::get_render_job(*other_device, created->job_id));
  // The node's device sees it but may not cancel it.
  auto by_node = rr::cancel_render_job(*owner, created->job_id);
  ASSERT_FALSE(by_node);
  EXPECT_EQ(by_node.error(), rr::failure(Code::authorization_unavailable, "server_no_job"));
  // The requester may not approve its own job.
  auto self_approve =
      sb::node_owner_request(*requester, "POST", "/v1/render-jobs/" + created->job_id + "/approve", std::string("{}"));
  EXPECT_FALSE(self_approve);
  auto cancelled = rr::cancel_render_job(*requester, created->job_id);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->state, rr::RenderJobState::cancelled);
  EXPECT_EQ(cancelled->safe_failure_code, "requester_cancelled");
  EXPECT_TRUE(rr::validate_remote_render_job(*cancelled, input(), me));

  auto nodes = rr::fetch_visible_execution_nodes(*requester);
  ASSERT_TRUE(nodes) << rr::describe(nodes.error());
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].node_id, node_id);
  // Someone with no relationship to the owner gets an empty list, not an error.
  auto none = rr::fetch_visible_execution_nodes(*stranger);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(RenderJobsTest, ReplyBodiesByFaults) {
  auto created = rr::create_render_job(*requester, rr::build_render_job_create_request(input()), "remote-render-op-5");
  ASSERT_TRUE(created);
  const std::string path = "/v1/render-jobs/" + created->job_id;
  // A well-formed reply for the real job. The malformed rows are built from it, so each differs
  // from an acceptable reply in just one respect.
  const std::string good = R"({"data":)" + brisel::json::write_compact(*created) + "}";
  struct Case {
    std::string body;
    int status;
    std::optional<rr::RemoteRenderFailure> failure;
  };
  // The first row shows that trailing whitespace is fine, so the row padded with 1024 * 1024
  // spaces is refused for its size. The "extra" row drops the final brace and reopens the envelope
  // as {"data":{...},"extra":1}. An error body is honoured even under status 202, while an empty
  // body is judged by its status: 204 is a rejection, 503 an unavailable service.
  const std::vector<Case> cases = {
      {good + "\n", 200, std::nullopt},
      {good + "x", 200, rr::failure(Code::contract_mismatch, "server")},
      {good.substr(0, good.size() - 1) + R"(,"extra":1})", 200, rr::failure(Code::contract_mismatch, "server")},
      {"<html>gateway</html>", 200, rr::failure(Code::contract_mismatch, "server")},
      {good + std::string(1024 * 1024, ' '), 200, rr::failure(Code::contract_mismatch, "server")},
      {"", 204, rr::failure(Code::server_rejected, "server")},
      {R"({"error":{"code":"execution_node_offline","message":"m"}})", 202,
       rr::failure(Code::execution_node_offline, "server")},
      {R"({"error":{"code":"execution_node_unavailable","message":"m"}})", 409,
       rr::failure(Code::execution_node_offline, "server_no_job")},
      {R"({"error":{"code":"render_terminal_conflict","message":"m"}})", 409,
       rr::failure(Code::state_conflict, "server")},
      {"", 503, rr::failure(Code::server_unavailable, "server")},
  };
  for (const Case& c : cases) {
    // A fault answers one matching request and is then spent, so each row needs its own and must
    // make exactly one read.
    service->add_fault({{"path", path}, {"status", c.status}, {"body", c.body}});
    auto got = rr::get_render_job(*requester, created->job_id);
    if (!c.failure) {
      EXPECT_TRUE(got) << c.status << " " << c.body.substr(0, 60);
    } else {
      ASSERT_FALSE(got) << c.status << " " << c.body.substr(0, 60);
      EXPECT_EQ(got.error(), *c.failure) << c.status << " " << c.body.substr(0, 60);
    }
  }
}

// Checks the limit on both sides: a list of 100 nodes is accepted and one of 101 is refused
// outright, not cut short.
TEST_F(RenderJobsTest, NodeListOfOneHundredAndOneNodes) {
  for (int i = 0; i < 100; ++i) {
    const std::string user = "usr_n" + std::to_string(i);
    // The registration names no node in its path or body; the session identifies it. A separate
    // user and device per round is what makes a separate node.
    auto broker = broker_for(user, "dev_n" + std::to_string(i));
    service->control("/__control/relationships", {{"requester_id", "usr_req"}, {"addressee_id", user}});
    auto put = sb::authorized_request(
        *broker, "PUT", "/v1/execution-nodes/current", {{"Content-Type", "application/json"}},
        json{{"capability_commitment", std::string(64, 'c')}, {"engine_contract_version", "project-snapshot-v1"}}
            .dump());
    ASSERT_TRUE(put);
    (void)broker->clear_local_session();
    // With i at 98 the loop has added 99 nodes, and the owner's node from SetUp makes 100. The
    // last round brings the total to 101.
    if (i == 98) {
      auto hundred = rr::fetch_visible_execution_nodes(*requester);
      ASSERT_TRUE(hundred);
      EXPECT_EQ(hundred->size(), 100u);
    }
  }
  auto too_many = rr::fetch_visible_execution_nodes(*requester);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), rr::failure(Code::contract_mismatch, "node_list"));
}

// The background run's job read gives up at its own limit, well before a stalled service's
// reply (the client's own stall limit is a minute); the command's read waits for it.
TEST_F(RenderJobsTest, TheBackgroundJobReadGivesUpAtItsOwnLimit) {
  auto created = rr::create_render_job(*requester, rr::build_render_job_create_request(input()),
                                       rr::render_job_idempotency_key("op-bound"));
  ASSERT_TRUE(created) << rr::describe(created.error());
  rr::BrokerRenderJobService calls(*requester);
  const std::string path = "/v1/render-jobs/" + created->job_id;
  // The stall outlasts the 5-second bound checked below, so a read that waited for the reply would
  // fail, while a slow machine still has ample room beyond the 300 ms limit.
  service->add_fault({{"method", "GET"}, {"path", path}, {"stall_ms", 6000}});
  const auto start = std::chrono::steady_clock::now();
  auto bounded = calls.get_render_job_within(created->job_id, std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().code, Code::server_unavailable);
  // Longer than the 300 ms given to the bounded read, so success here shows that the plain read is
  // not held to that limit.
  service->add_fault({{"method", "GET"}, {"path", path}, {"stall_ms", 1000}});
  auto waited = calls.get_render_job(created->job_id);
  ASSERT_TRUE(waited) << rr::describe(waited.error());
  EXPECT_EQ(waited->job_id, created->job_id);
}

// Serves altered copies of a real job to refresh_remote_render and checks two things for each: the
// failure names the stage that caught it, and the journal file keeps its exact bytes.
TEST_F(RenderJobsTest, PatchedRepliesAreRefusedWithTheirPhaseAndLeaveTheJournalAlone) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("brisel-rr-patch-" + std::to_string(::getpid()));
  // A run whose ASSERT returned early leaves its folder behind, and process ids get reused, so
  // start from nothing.
  fs::remove_all(root);
  auto ws = rr::remote_render_workspace(brisel::fs_seam::real(), root);
  ASSERT_TRUE(ws);
  auto created = rr::create_render_job(*requester, rr::build_render_job_create_request(input()), "remote-render-op-6");
  ASSERT_TRUE(created);
  rr::PrivateRemoteRenderAuthority op;
  op.operation_id = "5b0c7f2e-1d3a-4e5b-8c9d-0e1f2a3b4c5d";
  // The actor ids match `me` and the job is the one the service holds, so an unaltered reply
  // passes and each refusal below is due to its patch alone.
  op.actor_user_id = "usr_req";
  op.actor_device_id = "dev_req";
  op.local_state = rr::RemoteRenderLocalState::requested;
  op.input = input();
  op.input_provenance = {std::string(64, 'd'), std::string(64, 'e'), 4096, 1};
  op.source_sha256 = std::string(64, 'f');
  op.job = *created;
  ASSERT_TRUE(rr::write_remote_render_journal(brisel::fs_seam::real(), *ws, {1, 0, {op}}));
  auto bytes = [&] {
    std::ifstream in(*ws / rr::journal_file_name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = bytes();
  const std::string path = "/v1/render-jobs/" + created->job_id;
  struct Case {
    json patch;
    rr::RemoteRenderFailure failure;
  };
  // The patches apply to the reply envelope, hence the /data prefix. Moving to approved is a step
  // a waiting job can take, so that row passes the progress check and is caught when the job
  // itself is validated, giving phase "job". The unknown region field already fails while the
  // reply is being read, giving "server".
  const std::vector<Case> cases = {
      {json::array({{{"op", "replace"}, {"path", "/data/state"}, {"value", "requested"}}}),
       rr::failure(Code::authority_mismatch, "job_progress")},
      {json::array({{{"op", "replace"}, {"path", "/data/owner_user_id"}, {"value", "usr_x"}}}),
       rr::failure(Code::authority_mismatch, "job_progress")},
      {json::array({{{"op", "replace"}, {"path", "/data/state"}, {"value", "approved"}}}),
       rr::failure(Code::authority_mismatch, "job")},
      {json::array({{{"op", "replace"}, {"path", "/data/output_recipient_device_id"}, {"value", "dev_other"}}}),
       rr::failure(Code::authority_mismatch, "job_progress")},
      {json::array({{{"op", "add"}, {"path", "/data/region"}, {"value", "eu"}}}),
       rr::failure(Code::contract_mismatch, "server")},
  };
  rr::BrokerRenderJobService calls(*requester);
  for (const Case& c : cases) {
    service->add_fault({{"method", "GET"}, {"path", path}, {"patch", c.patch}});
    auto got = rr::refresh_remote_render(brisel::fs_seam::real(), *ws, op.operation_id, calls, me);
    ASSERT_FALSE(got) << c.patch.dump();
    EXPECT_EQ(got.error(), c.failure) << c.patch.dump();
    EXPECT_EQ(bytes(), before) << c.patch.dump();
  }
  auto refreshed = rr::refresh_remote_render(brisel::fs_seam::real(), *ws, op.operation_id, calls, me);
  ASSERT_TRUE(refreshed) << rr::describe(refreshed.error());
  // The job has not moved on the service, yet a successful refresh still changes the file. The
  // equal bytes after each refusal therefore mean that no such update was recorded.
  EXPECT_NE(bytes(), before);
  fs::remove_all(root);
}

}  // namespace
