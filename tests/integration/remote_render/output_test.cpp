// A render's output end to end against the production-service stand-in: the node delivers its
// result under the job's lease (reservation, package, declaration, session, relay parts, commit),
// the job is committed with that output, and the requester completes the render to a verified
// WAV through its journal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "core/digest.hpp"
#include "encrypted_transfer/age.hpp"
#include "fakes/production_service/production_service.hpp"
#include "fakes/production_service/session_tokens.hpp"
#include "integration/encrypted_transfer/run.hpp"
#include "integration/remote_render/node_fixture.hpp"
#include "node_output/delivery.hpp"
#include "platform/credential_store.hpp"
#include "remote_render/completion.hpp"
#include "remote_render/follow.hpp"
#include "remote_render/input.hpp"
#include "remote_render/journal.hpp"
#include "remote_render/runtime.hpp"
#include "remote_render/service.hpp"
#include "session_broker/broker.hpp"
#include "session_broker/requests.hpp"

namespace {

namespace rr = brisel::remote_render;
namespace no = brisel::node_output;
namespace et = brisel::encrypted_transfer;
namespace age = brisel::encrypted_transfer::age;
namespace sb = brisel::session_broker;
namespace fs = std::filesystem;
using brisel::fakes::ProductionService;
using nlohmann::json;

const std::string kInputDigest(64, 'a');

// Adapts a broker to the call type that delivery and completion take. The lambda holds its own
// shared_ptr, so the broker lives as long as any copy of the call; whose session is used depends
// only on the broker passed in.
et::ServiceCall broker_call(std::shared_ptr<sb::SessionBroker> broker) {
  return [broker](const std::string& method, const std::string& path, const sb::Headers& headers,
                  std::optional<std::string> body, std::optional<std::size_t> max_body) {
    return sb::authorized_request(*broker, method, path, headers, std::move(body), max_body);
  };
}

class RenderOutputTest : public remote_render_fixture::NodeServiceFixture {
 protected:
  // A prefix of its own gives this suite its own root directory.
  RenderOutputTest() : NodeServiceFixture("brisel-rr-output-") {}
};

// Plays both sides in one process. The owner approves, claims and delivers through the public
// routes; the requester starts from a journal written by hand and finishes from what the service
// holds. The WAV is compared byte for byte at the end, so an error in packaging, transfer or
// decryption would show.
TEST_F(RenderOutputTest, TheNodesDeliveryCompletesOnTheRequester) {
  // This id ties three things together: the idempotency key of the job, the journal entry and the
  // operation's folder. All have to use the same value for completion to find its work.
  const std::string operation_id = "3f1c2b7e-8d4a-4c1b-9e2f-0a1b2c3d4e5f";
  auto created = rr::create_render_job(*requester, rr::build_render_job_create_request(input()),
                                       rr::render_job_idempotency_key(operation_id));
  ASSERT_TRUE(created) << rr::describe(created.error());
  const std::string base = "/v1/render-jobs/" + created->job_id;
  ASSERT_TRUE(sb::node_owner_request(*owner, "POST", base + "/approve", std::string("{}")));
  // The claim's reply supplies the lease token, the approval time and the job request that the
  // delivery below is built from.
  auto [claim_status, claim_body] = node_call(base + "/claim", json::object());
  ASSERT_EQ(claim_status, 200) << claim_body;
  const json claim = json::parse(claim_body)["data"];
  const std::string lease = claim["lease_token"];
  // The states have to be taken in this order. The service refuses a jump, for instance from
  // input_staging straight to output_packaging, as the next test checks.
  for (const char* state : {"input_staging", "running", "output_verifying", "output_packaging"})
    ASSERT_EQ(node_call(base + "/transitions", {{"attempt", 1}, {"state", state}}, lease).first, 200) << state;

  // The requester journaled the operation with the job as created.
  const fs::path local = root / "local";
  auto workspace = rr::remote_render_workspace(brisel::fs_seam::real(), local);
  ASSERT_TRUE(workspace);
  // The actor ids must be those that the session callback returns later, and the provenance
  // repeats the digests, size and key version with which the fixture seeded the input.
  rr::PrivateRemoteRenderAuthority op;
  op.operation_id = operation_id;
  op.actor_user_id = "usr_req";
  op.actor_device_id = "dev_req";
  op.local_state = rr::RemoteRenderLocalState::requested;
  op.input = input();
  op.input_provenance = {std::string(64, 'd'), std::string(64, 'e'), 4096, 1};
  op.source_sha256 = std::string(64, 'f');
  op.revision = 2;
  op.job = *created;
  ASSERT_TRUE(rr::write_remote_render_journal(brisel::fs_seam::real(), *workspace, {1, 0, {op}}));
  // The journal was written directly rather than by a render request, so the folder for the
  // operation has to be made here as well.
  fs::create_directories(rr::remote_render_operation_dir(*workspace, operation_id));

  // The node delivers.
  const std::string wav = remote_render_fixture::mono_wav(40000, '\x03');
  const fs::path payload = root / "node" / "render" / "mix.wav";
  fs::create_directories(payload.parent_path());
  std::ofstream(payload, std::ios::binary) << wav;
  const json request = claim["node_job_request"];
  brisel::node_runtime::NodeJobRequest job_request;
  job_request.schema_version = 1;
  job_request.job_id = request["job_id"];
  job_request.request_id = request["request_id"];
  job_request.project_id = request["project_id"];
  job_request.revision_id = request["revision_id"];
  job_request.requested_by_user_id = request["requested_by_user_id"];
  // The job id, reservation path, approval time, lease and attempt number all belong to the one
  // claim made above.
  no::LeaseContext context{created->job_id, base + "/output-artifact", claim["execution"]["approved_at"], lease, 1};
  // The delivery context holds only a pointer to this slot, so the slot has to outlive every
  // delivery made with that context.
  brisel::runtime::PoisonableMutex<std::optional<std::string>> slot;
  no::DeliveryContext delivery;
  delivery.call = broker_call(owner);
  delivery.output_commitment = &slot;
  // Differs from the good context in the token alone, so the refusal can come only from the lease.
  // It surfaces as the general send failure, the same code that the interrupted delivery gives
  // below.
  auto stale = context;
  stale.lease_token = std::string(43, 'x');
  EXPECT_EQ(no::deliver_node_output(delivery, stale, job_request, {payload}, {}).error(),
            brisel::node_runtime::NodeFailureCode::output_send_failed);
  // A delivery stopped at its commit leaves its parts and its session on the service; the next
  // delivery of the attempt declares a new ciphertext over them and completes.
  service->add_fault({{"method", "POST"},
                      {"path", "/v1/artifacts/*"},
                      {"status", 503},
                      {"body", R"({"error":{"code":"server_unavailable","message":"Try later."}})"}});
  EXPECT_EQ(no::deliver_node_output(delivery, context, job_request, {payload}, {}).error(),
            brisel::node_runtime::NodeFailureCode::output_send_failed);
  // Neither failed delivery may leave a commitment behind, since a value here would stand for an
  // output that was never committed.
  EXPECT_FALSE(slot.lock()->has_value());
  auto output = no::deliver_node_output(delivery, context, job_request, {payload}, {});
  ASSERT_TRUE(output) << brisel::node_runtime::node_failure_code_name(output.error());
  // The working folder beside the payload is named for the request and must be gone after success,
  // leaving no package data next to the WAV.
  EXPECT_FALSE(fs::exists(payload.parent_path() / (".brisel-node-output-" + job_request.request_id)));
  // One reservation request per delivery: the stale one, the interrupted one and the completed
  // one. The stale lease was therefore turned away by the service and not before the call was
  // sent.
  EXPECT_EQ(service->requests_to("POST", base + "/output-artifact").size(), 3u);
  // The body names no output; the service has to use the one delivered under this lease. The
  // artifact id is compared with the requester's journal at the end.
  auto [committed, committed_body] = node_call(base + "/transitions", {{"attempt", 1}, {"state", "committed"}}, lease);
  ASSERT_EQ(committed, 200) << committed_body;

  // The requester completes it.
  rr::RemoteRenderRuntime runtime;
  rr::BrokerRenderJobService jobs(*requester);
  // The context points at runtime and jobs, and its callbacks capture the fixture, so these must
  // stay alive until completion returns.
  rr::CompletionContext ctx;
  ctx.files = &brisel::fs_seam::real();
  ctx.local_data = local;
  ctx.runtime = &runtime;
  ctx.jobs = &jobs;
  ctx.session = [] { return rr::RenderResult<rr::SessionIds>(rr::SessionIds{"usr_req", "dev_req"}); };
  ctx.reconciliation = [this](const std::string& id) { return rr::fetch_artifact_reconciliation(*requester, id); };
  // A fixed 2^44 bytes, or 16 TiB, so that the outcome does not depend on how full the machine's
  // disk is.
  ctx.available_space = [](const fs::path&) { return std::optional<std::uint64_t>(1ULL << 44); };
  ctx.call = broker_call(requester);
  // The version asked for is ignored, because the fixture publishes a single transport key and
  // holds its private half.
  ctx.read_transport_identity = [this](std::uint32_t) {
    return et::TResult<std::string>(age::identity_text(identity));
  };
  const fs::path target = root / "out" / "render.wav";
  auto done = rr::complete_remote_render(ctx, operation_id, target.string());
  ASSERT_TRUE(done) << rr::describe(done.error());
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), wav);
  EXPECT_EQ(done->wav_sha256, brisel::digest::sha256_hex(wav));
  // Reads the journal from disk again, so the completed state is known to have been stored and not
  // just returned.
  auto journal = rr::open_remote_render_journal(brisel::fs_seam::real(), *workspace);
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->operations.at(0).local_state, rr::RemoteRenderLocalState::completed);
  EXPECT_EQ(journal->operations.at(0).job->output->artifact_id, output->artifact_id);
}

// The node played by the stand-in's control routes and the delivery harness: a lost lease makes
// the next claim a new attempt, the old claim's delivery is refused, and the new attempt's output
// commits the job only with the provenance it declared.
TEST_F(RenderOutputTest, TheHarnessDeliversUnderAControlClaim) {
  // Registering the same owner and device a second time must give back the existing node id.
  // Otherwise the job would be addressed to one node and claimed for another.
  EXPECT_EQ(service->control("/__control/execution-nodes",
                             {{"owner_user_id", "usr_own"}, {"device_id", "dev_own"}})["node_id"],
            node_id);
  const std::string operation_id = "6a0d3c2e-1f4b-4e8a-9c7d-5b6a7f8e9d0c";
  auto created = rr::create_render_job(*requester, rr::build_render_job_create_request(input()),
                                       rr::render_job_idempotency_key(operation_id));
  ASSERT_TRUE(created) << rr::describe(created.error());
  const std::string base = "/__control/render-jobs/" + created->job_id;
  // The code of a control call's 409, else its status.
  auto refusal = [&](const std::string& path, const json& body) -> std::string {
    int status = 0;
    const json out = service->call("POST", path, "", body, &status);
    return status == 409 && out.is_object() ? out.value("error", "") : "status " + std::to_string(status);
  };
  // A claim before approval and a second approval are both refused, with different codes, and
  // neither stops the valid step that follows.
  EXPECT_EQ(refusal(base + "/claim", json::object()), "render_claim_conflict");
  EXPECT_EQ(service->control(base + "/approve", json::object())["state"], "approved");
  EXPECT_EQ(refusal(base + "/approve", json::object()), "render_state_conflict");

  const json first = service->control(base + "/claim", json::object());
  ASSERT_EQ(first["attempt"], 1) << first.dump();
  EXPECT_EQ(first["request_id"], created->job_id);
  EXPECT_EQ(first["reservation_path"], "/v1/render-jobs/" + created->job_id + "/output-artifact");
  // The attempt is a parameter because the job passes through two of them, and a transition counts
  // only for the current one.
  auto move = [&](std::uint32_t attempt, const char* state) {
    return service->control(base + "/transition", {{"attempt", attempt}, {"state", state}});
  };
  EXPECT_EQ(move(1, "input_staging")["state"], "input_staging");
  // Tries to skip running and output_verifying. The job stays in input_staging.
  EXPECT_EQ(refusal(base + "/transition", {{"attempt", 1}, {"state", "output_packaging"}}),
            "render_transition_conflict");
  // Losing the lease ends attempt 1 but not the job, which can be claimed again.
  EXPECT_EQ(service->control(base + "/lease-lost", json::object())["safe_failure_code"], "lease_expired_recoverable");
  EXPECT_EQ(refusal(base + "/transition", {{"attempt", 1}, {"state", "running"}}), "render_lease_expired");
  const json second = service->control(base + "/claim", json::object());
  ASSERT_EQ(second["attempt"], 2) << second.dump();
  // The same old attempt now gets another code: while no new claim existed its lease was expired,
  // but once attempt 2 exists it is stale.
  EXPECT_EQ(refusal(base + "/transition", {{"attempt", 1}, {"state", "input_staging"}}), "render_attempt_stale");
  for (const char* state : {"input_staging", "running", "output_verifying", "output_packaging"})
    ASSERT_EQ(move(2, state)["state"], state);

  const fs::path payload = root / "node" / "mix.wav";
  fs::create_directories(payload.parent_path());
  std::ofstream(payload, std::ios::binary) << remote_render_fixture::mono_wav(20000, '\x03');
  json token = service->control("/__control/sessions", {{"user_id", "usr_own"}, {"device_id", "dev_own"}});
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before the harness reads it. The harness gets the path of the token file in its environment,
  // not the token itself.
  std::ofstream(root / "bearer") << token["access_token"].get<std::string>() << "\n";
  const std::vector<std::string> env = {"BRISEL_TEST_SERVICE_ORIGIN=" + service->origin(),
                                        "BRISEL_TEST_SERVICE_CA=" + service->ca_file(),
                                        "BRISEL_TEST_BEARER_FILE=" + (root / "bearer").string()};
  // Overwrites claim.json on every call, so the deliveries must run one after another. The old and
  // the new claim go through the same code with the same payload and bearer, and only the claim
  // differs.
  auto deliver = [&](const json& claim) {
    std::ofstream(root / "claim.json") << claim.dump();
    return brisel::testing_support::run_program(
        {std::string(BRISEL_TEST_BIN_DIR) + "/brisel-node-output-harness", "deliver", "--claim",
         (root / "claim.json").string(), "--payload", payload.string(), "--kind", "full_project_render"},
        root / "scratch", env);
  };
  // The first claim still has a valid bearer session behind it, so what makes this delivery fail
  // is its superseded lease.
  auto stale = deliver(first);
  EXPECT_EQ(stale.exit_code, 1);
  // The error is printed as a JSON string, which is why the quotes belong to the expected text.
  // Standard output stays empty, so a caller cannot take a failed run for a result.
  EXPECT_EQ(stale.err, "\"output_send_failed\"\n");
  EXPECT_EQ(stale.out, "");
  EXPECT_EQ(stale.err.find(first["lease_token"].get<std::string>()), std::string::npos);

  auto delivered = deliver(second);
  ASSERT_EQ(delivered.exit_code, 0) << delivered.err;
  const json result = json::parse(delivered.out);
  const json output = result["node_job_output"];
  EXPECT_EQ(output["job_id"], created->job_id);
  EXPECT_EQ(output["output_kind"], "full_project_render");
  // The lease token is a credential and must not turn up in output that may be logged.
  EXPECT_EQ(delivered.out.find(second["lease_token"].get<std::string>()), std::string::npos);

  // The output is the one really delivered, but the commitment is not the one the delivery
  // declared. That mismatch alone has to be enough for a refusal.
  json commit = {{"attempt", 2},
                 {"state", "committed"},
                 {"output", {{"node_job_output", output}, {"provenance_commitment", std::string(64, '0')}}}};
  EXPECT_EQ(refusal(base + "/transition", commit), "render_transition_conflict");
  // The refused commit left the job in output_packaging, so the same request can be sent again
  // with just the commitment replaced.
  commit["output"]["provenance_commitment"] = result["provenance_commitment"];
  const json committed = service->control(base + "/transition", commit);
  EXPECT_EQ(committed["state"], "committed") << committed.dump();
  EXPECT_EQ(committed["output"]["artifact_id"], output["artifact_id"]);

  // Losing a lease and claiming again must not create a second job: there is still one, under the
  // original idempotency key, now at attempt 2.
  const json jobs = service->state()["render_jobs"];
  ASSERT_EQ(jobs.size(), 1u);
  // The whole object is compared, so a further field in the service's state, such as a lease
  // token, would fail the test. The outer parentheses keep the macro from splitting the braces at
  // their commas.
  EXPECT_EQ(jobs[0], (json{{"job_id", created->job_id},
                           {"idempotency_key", rr::render_job_idempotency_key(operation_id)},
                           {"state", "committed"},
                           {"attempt", 2}}));
}

}  // namespace
