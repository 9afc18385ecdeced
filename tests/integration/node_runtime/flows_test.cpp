// The Render Node's registration, review, claim, cancel, reconcile and run flows against the
// production-service stand-in (the run over stand-in input and output steps, rendering with a
// stand-in step or FL Studio's stand-in; the input received peer to peer by the WebRTC drivers):
// the calls as the service's log shows them, and what the service and the node's memory hold.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "core/digest.hpp"
#include "core/runtime/async.hpp"
#include "core/time.hpp"
#include "encrypted_transfer/age.hpp"
#include "fakes/production_service/session_tokens.hpp"
#include "integration/p2p_webrtc/coturn.hpp"
#include "fakes/production_service/production_service.hpp"
#include "node_runtime/flows.hpp"
#include "node_records/journal.hpp"
#include "node_runtime/output_step.hpp"
#include "node_runtime/render_step.hpp"
#include "node_runtime/run.hpp"
#include "node_runtime/startup.hpp"
#include "p2p_signaling/operations.hpp"
#include "p2p_webrtc/transfer.hpp"
#include "remote_render/input.hpp"
#include "platform/credential_store.hpp"
#include "session_broker/broker.hpp"
#include "session_broker/requests.hpp"

namespace {

namespace nr = brisel::node_runtime;
namespace sb = brisel::session_broker;
using brisel::fakes::ProductionService;
using nlohmann::json;
using Code = nr::NodeFailureCode;

const std::string kCommitment(64, 'c');

class NodeFlowsTest : public testing::Test {
 protected:
  void SetUp() override {
    service = ProductionService::start();
    ASSERT_FALSE(service->origin().empty());
    store = brisel::platform::make_secret_service_credential_store();
    owner = broker_for("usr_own", "dev_own");
    runtime = std::make_unique<nr::NodeRuntimeService>();
    runtime->presence_interval = std::chrono::milliseconds(200);
  }
  void TearDown() override {
    if (owner) (void)owner->clear_local_session();
  }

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

  nr::CapabilityCapture capture(std::string commitment = kCommitment) {
    return [commitment](const std::string&, const std::string&) -> brisel::Result<std::string, std::string> {
      return commitment;
    };
  }

  void opt_in() {
    auto registered = nr::node_opt_in(*owner, *runtime, capture());
    ASSERT_TRUE(registered) << registered.error().code;
  }

  std::string seed_job(const std::string& state = "awaiting_approval", const std::string& device = "dev_own") {
    service->control("/__control/render-inputs", {{"artifact_id", "art_in"},
                                                  {"ciphertext_bytes", 4096},
                                                  {"ciphertext_sha256", std::string(64, 'a')},
                                                  {"recipient_key_version", 1}});
    return service->control("/__control/render-jobs", {{"node_device_id", device}, {"state", state}})["job_id"];
  }

  json service_job(const std::string& id) {
    for (auto& j : service->control("/__control/render-jobs"))
      if (j["job_id"] == id) return j;
    return nullptr;
  }

  nr::NodeJobClaim held_claim(const std::string& job, std::uint32_t attempt) {
    auto found = nr::find_claimed_job(*runtime, {job, attempt});
    EXPECT_TRUE(found);
    return found ? *found : nr::NodeJobClaim{};
  }

  nr::NodeJobOutput output_for(const std::string& job) {
    return {1,
            job,
            job,
            "rev_1",
            brisel::node_output::NodeOutputKind::full_project_render,
            "art_out",
            4096,
            std::string(64, 'b')};
  }

  // The output the service holds for an attempt, as the node's output delivery leaves it.
  void commit_output(const std::string& job, std::uint32_t attempt, bool with_record = true) {
    json body = {{"attempt", attempt},
                 {"artifact_id", "art_out"},
                 {"ciphertext_sha256", std::string(64, 'b')},
                 {"provenance_commitment", std::string(64, 'f')}};
    if (with_record) body["node_job_output"] = json::parse(brisel::json::write_compact(output_for(job)));
    service->control("/__control/render-jobs/" + job + "/output", body);
  }

  std::unique_ptr<ProductionService> service;
  std::shared_ptr<brisel::platform::CredentialStore> store;
  std::shared_ptr<sb::SessionBroker> owner;
  std::unique_ptr<nr::NodeRuntimeService> runtime;
};

TEST_F(NodeFlowsTest, RegistrationFollowsWhatTheServiceConfirms) {
  // Nothing to withdraw or renew before an opt-in: refused without a request.
  EXPECT_EQ(nr::node_disable(*owner, *runtime).error().code, "disabled");
  EXPECT_EQ(nr::node_heartbeat(*owner, *runtime).error().code, "disabled");
  auto none = nr::node_status(*owner, *runtime);
  ASSERT_TRUE(none);
  EXPECT_EQ(brisel::json::write_compact(*none),
            R"({"enabled":false,"registration":null,"supported_operations":["render_full_project"]})");
  EXPECT_TRUE(service->requests_to("DELETE", "/v1/execution-nodes/current").empty());

  // A capture that fails, or a reply that commits to another capability, changes nothing.
  auto uncaptured = nr::node_opt_in(*owner, *runtime, [](const std::string&, const std::string&) {
    return brisel::Result<std::string, std::string>(brisel::fail(std::string("no engine")));
  });
  EXPECT_EQ(uncaptured.error(),
            nr::node_runtime_failure("capability_capture_failed",
                                     "The local capability could not be captured for Render Node opt-in."));
  EXPECT_FALSE(runtime->presence_active.load());

  opt_in();
  EXPECT_TRUE(runtime->presence_active.load());
  auto put = service->requests_to("PUT", "/v1/execution-nodes/current");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0]["body"],
            R"({"capability_commitment":")" + kCommitment + R"(","engine_contract_version":"project-snapshot-v1"})");

  auto beat = nr::node_heartbeat(*owner, *runtime);
  ASSERT_TRUE(beat) << beat.error().code;
  EXPECT_EQ(beat->state, "available");
  EXPECT_EQ(service->requests_to("POST", "/v1/execution-nodes/current/heartbeat").at(0)["body"], "{}");

  // An owned attempt is stopped by the disable, and every map is emptied.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  runtime->cancel_flags[{"job_x", 1}] = flag;
  runtime->claimed_jobs[{"job_x", 1}] = nr::NodeJobClaim{};
  ASSERT_TRUE(nr::node_disable(*owner, *runtime));
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(runtime->claimed_jobs.empty());
  EXPECT_TRUE(runtime->cancel_flags.empty());
  EXPECT_FALSE(runtime->presence_active.load());
  EXPECT_EQ(nr::node_heartbeat(*owner, *runtime).error().code, "disabled");

  // The service keeps the withdrawn registration: the status shows it disabled, a heartbeat
  // sent anyway is refused, and the presence pass does not turn heartbeats back on.
  auto status = nr::node_status(*owner, *runtime);
  ASSERT_TRUE(status) << status.error().code;
  EXPECT_FALSE(status->enabled);
  ASSERT_TRUE(status->registration);
  EXPECT_EQ(status->registration->state, "disabled");
  auto raw = sb::authorized_request(*owner, "POST", "/v1/execution-nodes/current/heartbeat",
                                    {{"Content-Type", "application/json"}}, std::string("{}"));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().code, "execution_node_inactive");
  nr::node_presence_pass(*owner, *runtime);
  EXPECT_FALSE(runtime->presence_active.load());

  // A new opt-in enables it again; a silent node is offline, still enabled, and the presence
  // pass keeps heartbeats on.
  opt_in();
  service->control("/__control/render-config", {{"presence_ttl_seconds", -1}});
  status = nr::node_status(*owner, *runtime);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->registration->state, "offline");
  EXPECT_TRUE(status->enabled);
  nr::node_presence_pass(*owner, *runtime);
  EXPECT_TRUE(runtime->presence_active.load());
}

TEST_F(NodeFlowsTest, ReviewListsThisNodesJobsAndForwardsTheDecision) {
  opt_in();
  // Another user's node and its job are never listed here.
  auto other = broker_for("usr_other", "dev_other");
  ASSERT_TRUE(nr::node_opt_in(*other, *std::make_unique<nr::NodeRuntimeService>(), capture()));
  const std::string foreign = seed_job("awaiting_approval", "dev_other");
  const std::string first = seed_job();
  const std::string second = seed_job();

  auto listed = nr::list_node_jobs(*owner, *runtime);
  ASSERT_TRUE(listed) << nr::node_failure_code_name(listed.error());
  ASSERT_EQ(listed->size(), 2u);
  std::set<std::string> ids{(*listed)[0].job_id, (*listed)[1].job_id};
  EXPECT_EQ(ids, (std::set<std::string>{first, second}));

  auto approved = nr::review_node_job(*owner, *runtime, first, nr::NodeJobDecision::approve);
  ASSERT_TRUE(approved);
  EXPECT_EQ(brisel::remote_render::state_name(approved->state), "approved");
  auto rejected = nr::review_node_job(*owner, *runtime, second, nr::NodeJobDecision::reject);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->safe_failure_code, "owner_rejected");
  EXPECT_EQ(service->requests_to("POST", "/v1/render-jobs/" + first + "/approve").at(0)["body"], "{}");
  EXPECT_EQ(service->requests_to("POST", "/v1/render-jobs/" + second + "/reject").at(0)["body"],
            R"({"safe_failure_code":"owner_rejected"})");

  struct Case {
    std::string job;
    Code code;
  };
  // A decided job, a job of another node, a malformed id: refused, the last without a request.
  for (const Case& c : {Case{first, Code::invalid_request}, Case{foreign, Code::invalid_request},
                        Case{"bad/id", Code::invalid_request}, Case{std::string(129, 'j'), Code::invalid_request}}) {
    auto refused = nr::review_node_job(*owner, *runtime, c.job, nr::NodeJobDecision::approve);
    ASSERT_FALSE(refused) << c.job;
    EXPECT_EQ(refused.error(), c.code) << c.job;
  }
  EXPECT_EQ(service_job(foreign)["state"], "awaiting_approval");

  // Withdrawn: the listing says disabled and clears presence; a decision then sends nothing.
  ASSERT_TRUE(nr::node_disable(*owner, *runtime));
  runtime->presence_active = true;
  EXPECT_EQ(nr::list_node_jobs(*owner, *runtime).error(), Code::disabled);
  EXPECT_FALSE(runtime->presence_active.load());
  const auto before = service->requests().size();
  EXPECT_EQ(nr::review_node_job(*owner, *runtime, second, nr::NodeJobDecision::approve).error(), Code::disabled);
  EXPECT_EQ(service->requests().size(), before);
}

TEST_F(NodeFlowsTest, ClaimLeasesOneAttemptAndANewOneEvictsIt) {
  opt_in();
  const std::string job = seed_job("approved");
  auto claimed = nr::claim_approved_job(*owner, *runtime, job);
  ASSERT_TRUE(claimed) << nr::node_failure_code_name(claimed.error());
  const std::string reply = brisel::json::write_compact(*claimed);
  EXPECT_EQ(
      reply.rfind(R"({"state":"claimed","job_id":")" + job + R"(","attempt":1,"operation":"render_full_project",)", 0),
      0u)
      << reply;
  const auto claim = held_claim(job, 1);
  EXPECT_EQ(claim.lease_token, service_job(job)["lease_token"]);
  EXPECT_EQ(reply.find(claim.lease_token), std::string::npos);  // the token stays in memory
  auto flag = nr::find_cancel_flag(*runtime, {job, 1});
  ASSERT_TRUE(flag);

  // A live lease cannot be claimed again.
  EXPECT_EQ(nr::claim_approved_job(*owner, *runtime, job).error(), Code::invalid_request);

  // The lease lapses; the next claim is attempt 2 and the first attempt is stopped and forgotten.
  service->control("/__control/render-jobs/" + job + "/expire-lease", json::object());
  auto again = nr::claim_approved_job(*owner, *runtime, job);
  ASSERT_TRUE(again) << nr::node_failure_code_name(again.error());
  EXPECT_EQ(again->attempt, 2u);
  EXPECT_TRUE((*flag)->load());
  EXPECT_FALSE(nr::find_claimed_job(*runtime, {job, 1}));
  EXPECT_TRUE(nr::find_claimed_job(*runtime, {job, 2}));

  // Cancel: the failed transition goes out with the lease, and the attempt is forgotten.
  ASSERT_TRUE(nr::cancel_node_job(*owner, *runtime, job, 2));
  auto sent = service->requests_to("POST", "/v1/render-jobs/" + job + "/transitions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"], R"({"attempt":2,"state":"failed","safe_failure_code":"cancelled"})");
  EXPECT_EQ(service_job(job)["state"], "failed");
  EXPECT_FALSE(nr::find_claimed_job(*runtime, {job, 2}));
  EXPECT_EQ(nr::cancel_node_job(*owner, *runtime, job, 2).error(), Code::invalid_request);

  runtime->presence_active = false;
  EXPECT_EQ(nr::claim_approved_job(*owner, *runtime, job).error(), Code::disabled);
}

TEST_F(NodeFlowsTest, LeaseRenewalAndItsRefusalStopTheWork) {
  opt_in();
  const std::string job = seed_job("approved");
  ASSERT_TRUE(nr::claim_approved_job(*owner, *runtime, job));
  const auto claim = held_claim(job, 1);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const nr::LeaseContext lease{*owner, claim};

  // Work that outlasts two renewals is kept alive by them (it ends once the service saw two).
  const std::string beat_path = "/v1/render-jobs/" + job + "/heartbeat";
  auto slow = [&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (service->requests_to("POST", beat_path).size() < 2 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return brisel::Status<Code>{};
  };
  ASSERT_TRUE(nr::under_lease_heartbeats(lease, std::chrono::milliseconds(150), cancel, slow));
  auto beats = service->requests_to("POST", beat_path);
  ASSERT_GE(beats.size(), 2u);
  EXPECT_EQ(beats[0]["body"], R"({"attempt":1})");
  EXPECT_FALSE(cancel->load());

  // A refused renewal raises the cancel flag; the work sees it and its result is dropped.
  service->control("/__control/render-jobs/" + job + "/expire-lease", json::object());
  auto until_cancelled = [cancel] {
    while (!cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return brisel::Status<Code>{};
  };
  auto stopped = nr::under_lease_heartbeats(lease, std::chrono::milliseconds(100), cancel, until_cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), Code::invalid_request);
  EXPECT_TRUE(cancel->load());

  // Cancelled work is stopping: it is not renewed (the lease is gone), and its own end is heard.
  const auto sent = service->requests_to("POST", beat_path).size();
  auto winding_down = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return brisel::Status<Code>(brisel::fail(Code::cancelled));
  };
  auto ended = nr::under_lease_heartbeats(lease, std::chrono::milliseconds(100), cancel, winding_down);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), Code::cancelled);
  EXPECT_EQ(service->requests_to("POST", beat_path).size(), sent);
}

TEST_F(NodeFlowsTest, CommittedOutputIsReconciledNotRenderedAgain) {
  opt_in();
  const std::string job = seed_job("approved");
  ASSERT_TRUE(nr::claim_approved_job(*owner, *runtime, job));
  const auto claim = held_claim(job, 1);
  const nr::LeaseContext lease{*owner, claim};
  for (const char* state : {"input_staging", "running", "output_verifying", "output_packaging"})
    ASSERT_TRUE(nr::post_progress_transition(lease, state)) << state;

  // The output is committed, but the lease runs out before the committed transition.
  commit_output(job, 1);
  service->control("/__control/render-jobs/" + job + "/expire-lease", json::object());
  auto reconciled = nr::claim_approved_job(*owner, *runtime, job);
  ASSERT_TRUE(reconciled) << nr::node_failure_code_name(reconciled.error());
  EXPECT_EQ(reconciled->state, "reconciled");
  EXPECT_EQ(reconciled->node_job_output, output_for(job));
  EXPECT_EQ(reconciled->provenance_commitment, std::string(64, 'f'));
  EXPECT_EQ(service_job(job)["state"], "committed");
  EXPECT_EQ(service->requests_to("POST", "/v1/render-jobs/" + job + "/reconcile-output").at(0)["body"],
            R"({"attempt":1})");

  auto again = nr::reconcile_node_job(*owner, *runtime, job, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(
      brisel::json::write_compact(*again).rfind(R"({"state":"committed","node_job_output":{"schema_version":1,)", 0),
      0u);
  auto none = nr::reconcile_node_job(*owner, *runtime, job, 2);
  ASSERT_TRUE(none);
  EXPECT_EQ(brisel::json::write_compact(*none), R"({"state":"not_recoverable"})");
  const auto sent = service->requests().size();
  EXPECT_EQ(nr::reconcile_node_job(*owner, *runtime, job, 0).error(), Code::invalid_request);
  EXPECT_EQ(service->requests().size(), sent);
}

TEST_F(NodeFlowsTest, CommittedTransitionCarriesTheAttemptsOutput) {
  opt_in();
  const std::string job = seed_job("approved");
  ASSERT_TRUE(nr::claim_approved_job(*owner, *runtime, job));
  const auto claim = held_claim(job, 1);
  const nr::LeaseContext lease{*owner, claim};
  for (const char* state : {"input_staging", "running", "output_verifying", "output_packaging"})
    ASSERT_TRUE(nr::post_progress_transition(lease, state));
  commit_output(job, 1, false);

  // Another provenance than the one committed: three refused POSTs, each followed by a GET.
  const std::string path = "/v1/render-jobs/" + job;
  auto refused = nr::post_committed_transition(lease, output_for(job), std::string(64, 'e'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Code::output_send_failed);
  EXPECT_EQ(service->requests_to("POST", path + "/transitions").size(), 4u + 3u);
  EXPECT_EQ(service->requests_to("GET", path).size(), 3u);

  ASSERT_TRUE(nr::post_committed_transition(lease, output_for(job), std::string(64, 'f')));
  auto sent = service->requests_to("POST", path + "/transitions").back();
  EXPECT_EQ(sent["body"], nr::write_committed_body(1, output_for(job), std::string(64, 'f')));
  EXPECT_EQ(service_job(job)["state"], "committed");
  // A committed POST repeated after its reply was lost is confirmed by the job itself.
  ASSERT_TRUE(nr::post_committed_transition(lease, output_for(job), std::string(64, 'f')));
}

class NodeRunTest : public NodeFlowsTest {
 protected:
  void SetUp() override {
    NodeFlowsTest::SetUp();
    scratch = std::filesystem::temp_directory_path() / ("node-run-" + std::to_string(::getpid()) + "-" +
                                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(scratch);
    auto made = nr::node_runtime_paths(scratch);
    ASSERT_TRUE(made);
    paths = *made;
    opt_in();
    job = seed_job("approved");
    ASSERT_TRUE(nr::claim_approved_job(*owner, *runtime, job));
  }
  void TearDown() override {
    std::filesystem::remove_all(scratch);
    NodeFlowsTest::TearDown();
  }

  // Input, render and output steps that stand in for the transfer core, FL Studio and the
  // node output; the output step commits the artifact at the service as the delivery would.
  nr::RunSeams seams() {
    nr::RunSeams s;
    s.discover = [this]() -> brisel::Result<brisel::node_agent::RenderProject, Code> {
      return brisel::node_agent::RenderProject([this](const std::filesystem::path&, const std::string&,
                                                      const std::filesystem::path& out, const std::string& name,
                                                      std::chrono::nanoseconds, std::atomic<bool>& cancel) {
        ++renders;
        if (expire_when_rendering) service->control("/__control/render-jobs/" + job + "/expire-lease", json::object());
        const auto until = std::chrono::steady_clock::now() + render_time;
        while (render_until ? !render_until() : std::chrono::steady_clock::now() < until)
          if (cancel.load())
            return false;
          else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ofstream(out / name, std::ios::binary) << rendered_bytes;
        return true;
      });
    };
    s.materializer = [this](const nr::NodeJobClaim&, const std::optional<nr::ReceivedNodeInput>&) {
      return brisel::node_agent::MaterializeInput(
          [this](const nr::NodeJobRequest&, const std::filesystem::path&, const std::filesystem::path& decrypted,
                 const brisel::node_agent::JobCancelFlag&) -> brisel::Result<std::filesystem::path, Code> {
            ++inputs;
            std::ofstream(decrypted / "song.flp") << "project";
            return decrypted / "song.flp";
          });
    };
    s.output_sender = [this](const nr::NodeOutputLease& lease) {
      return brisel::node_agent::SendNodeOutput(
          [this, lease](const nr::NodeJobRequest& request, const std::filesystem::path&, nr::NodeOutputKind,
                        brisel::node_agent::CommitmentSlot& slot,
                        const brisel::node_agent::JobCancelFlag&) -> brisel::Result<nr::NodeJobOutput, Code> {
            nr::NodeJobOutput out = output_for(request.job_id);
            commit_output(request.job_id, lease.attempt, false);
            std::lock_guard lock(slot.lock);
            slot.value = std::string(64, 'f');
            return out;
          });
    };
    return s;
  }

  brisel::Result<nr::NodeJobOutput, Code> run(std::uint32_t attempt = 1) {
    return nr::run_approved_job(*owner, *runtime, paths, {job, attempt}, seams());
  }

  // A render that lasts until the service has seen `count` lease renewals of the job.
  std::function<bool()> until_renewals(std::size_t count) {
    return [this, count, path = "/v1/render-jobs/" + job + "/heartbeat"] {
      return service->requests_to("POST", path).size() >= count;
    };
  }

  std::vector<std::string> transition_bodies() {
    std::vector<std::string> out;
    for (auto& r : service->requests_to("POST", "/v1/render-jobs/" + job + "/transitions"))
      out.push_back(r["body"].get<std::string>());
    return out;
  }

  std::filesystem::path scratch;
  nr::NodeRuntimePaths paths;
  std::string job;
  int renders = 0;
  int inputs = 0;
  std::chrono::milliseconds render_time{0};
  std::function<bool()> render_until;  // when set, the render lasts until it gives true
  bool expire_when_rendering = false;
  std::string rendered_bytes = "RIFF";
};

TEST_F(NodeRunTest, RendersCommitsAndForgetsTheAttempt) {
  auto done = run();
  ASSERT_TRUE(done) << nr::node_failure_code_name(done.error());
  EXPECT_EQ(*done, output_for(job));
  EXPECT_EQ(service_job(job)["state"], "committed");
  const auto bodies = transition_bodies();
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(bodies[0], R"({"attempt":1,"state":"input_staging"})");
  EXPECT_EQ(bodies[3], R"({"attempt":1,"state":"output_packaging"})");
  EXPECT_EQ(bodies[4], nr::write_committed_body(1, output_for(job), std::string(64, 'f')));
  EXPECT_EQ(service->requests_to("POST", "/v1/render-jobs/" + job + "/reconcile-output").size(), 1u);
  // The journal keeps the succeeded record without its pending result; the attempt is gone.
  auto records = nr::load_node_journal(paths.journal);
  ASSERT_TRUE(records && records->size() == 1u);
  EXPECT_EQ(records->front().state, nr::NodeJobState::succeeded);
  EXPECT_FALSE(records->front().pending_terminal);
  EXPECT_FALSE(nr::find_claimed_job(*runtime, {job, 1}));
  EXPECT_FALSE(std::filesystem::exists(paths.root / job));
}

TEST_F(NodeRunTest, ResultProducedBeforeIsConfirmedNotRenderedAgain) {
  // A run that stopped after its output was delivered left the pending result and the
  // service's reservation; the committed transition was never sent.
  nr::NodeJobRecord record;
  record.job_id = job;
  record.request_id = job;
  record.attempt = 1;
  const auto claim = held_claim(job, 1);
  record.approved_at = claim.execution.approved_at;
  record.lease_expires_at = claim.execution.lease_expires_at;
  record.reservation_path = claim.execution.output_reservation.reservation_path;
  record.operation = nr::NodeJobOperation::render_full_project;
  record.artifact_id = "art_out";
  record.state = nr::NodeJobState::succeeded;
  std::vector<nr::NodeJobRecord> records;
  ASSERT_TRUE(nr::upsert_journal_record(paths.journal, records, record));
  ASSERT_TRUE(nr::store_pending_terminal(paths.journal, job, 1, output_for(job), std::string(64, 'f')));
  commit_output(job, 1);

  auto done = run();
  ASSERT_TRUE(done) << nr::node_failure_code_name(done.error());
  EXPECT_EQ(renders, 0);
  EXPECT_EQ(inputs, 0);
  EXPECT_TRUE(transition_bodies().empty());
  auto pending = nr::read_pending_terminal(paths.journal, job, 1);
  ASSERT_TRUE(pending);
  EXPECT_FALSE(*pending);
}

TEST_F(NodeRunTest, RefusedLeaseStopsTheRender) {
  // The lease is lost while FL Studio renders: the next renewal is refused and the render stops
  // long before its twenty seconds.
  render_time = std::chrono::milliseconds(20000);
  expire_when_rendering = true;
  const auto started = std::chrono::steady_clock::now();
  auto done = run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), Code::invalid_request);
  EXPECT_EQ(renders, 1);
  EXPECT_EQ(transition_bodies().back(),
            R"({"attempt":1,"state":"failed","safe_failure_code":"node_execution_failed"})");
  // The lost lease raised the cancel flag, which stopped the render: the record ends as a
  // cancellation carrying the render's own code.
  auto records = nr::load_node_journal(paths.journal);
  ASSERT_TRUE(records && records->size() == 1u);
  EXPECT_EQ(records->front().state, nr::NodeJobState::cancelled);
  EXPECT_EQ(records->front().safe_failure_code, "invocation_failed");
  EXPECT_FALSE(std::filesystem::exists(paths.root / job));
}

TEST_F(NodeRunTest, RenewalsLostOnTheWayAreTriedAgainWhileTheLeaseLasts) {
  // Renewals lost in transport or to a server error or a rate limit, with or without the
  // service's own code, one after the other during the render: each is tried again at the next
  // interval, and the render finishes and commits.
  const std::string beat_path = "/v1/render-jobs/" + job + "/heartbeat";
  const json lost[] = {
      {{"status", 502}},
      {{"drop", true}},
      {{"status", 500}, {"body", R"({"error":{"code":"internal_error","message":"m"}})"}},
      {{"status", 503}, {"body", R"({"error":{"code":"service_unavailable","message":"m"}})"}},
      {{"status", 429}, {"body", R"({"error":{"code":"rate_limited","message":"m"}})"}},
      {{"status", 504}, {"body", R"({"error":{"code":"render_lease_invalid","message":"m"}})"}},
  };
  for (json fault : lost) {
    fault["method"] = "POST";
    fault["path"] = beat_path;
    service->control("/__control/faults", fault);
  }
  render_until = until_renewals(std::size(lost) + 1);
  auto done = run();
  ASSERT_TRUE(done) << nr::node_failure_code_name(done.error());
  EXPECT_EQ(service_job(job)["state"], "committed");

  // Renewals that keep failing stop the work once the lease has no more than one interval left.
  runtime->presence_interval = std::chrono::milliseconds(100);
  const std::string other = seed_job("approved");
  ASSERT_TRUE(nr::claim_approved_job(*owner, *runtime, other));
  auto& execution = runtime->claimed_jobs.at({other, 1}).execution;
  execution.lease_expires_at = execution.expires_at =
      brisel::time::format_rfc3339(brisel::time::system_clock().now().plus(std::chrono::seconds(3)));
  service->control(
      "/__control/faults",
      {{"method", "POST"}, {"path", "/v1/render-jobs/" + other + "/heartbeat"}, {"status", 503}, {"times", 1000}});
  job = other;
  render_until = nullptr;
  render_time = std::chrono::milliseconds(20000);
  const auto started = std::chrono::steady_clock::now();
  auto failed = run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Code::invalid_request);
  ASSERT_FALSE(transition_bodies().empty());
  EXPECT_EQ(transition_bodies().back(),
            R"({"attempt":1,"state":"failed","safe_failure_code":"node_execution_failed"})");
  EXPECT_GT(renders, 1) << "the second render started";
}

TEST_F(NodeRunTest, RunsUnderTheLeaseTheServiceLastGranted) {
  // A short lease, renewed while the attempt waits between its receipt and its run (the
  // renewals' replies name no lease end): the run checks the renewed lease, not the one of the
  // claim, and renders; a renewal lost during the render is tried again, the retry window
  // measured against the renewed lease.
  service->control("/__control/config", {{"render_lease_ttl_seconds", 2}});
  job = seed_job("approved");
  ASSERT_TRUE(nr::claim_approved_job(*owner, *runtime, job));
  const auto first_end = brisel::time::parse_rfc3339(held_claim(job, 1).execution.lease_expires_at);
  ASSERT_TRUE(first_end);
  while (!(*first_end < brisel::time::system_clock().now())) {
    nr::renew_idle_leases(*owner, *runtime);
    std::this_thread::sleep_for(runtime->presence_interval / 2);
  }
  nr::renew_idle_leases(*owner, *runtime);
  const auto held = held_claim(job, 1).execution;
  EXPECT_EQ(held.expires_at, held.lease_expires_at);
  EXPECT_LT(*first_end, *brisel::time::parse_rfc3339(held.lease_expires_at));
  const std::string beat_path = "/v1/render-jobs/" + job + "/heartbeat";
  const auto renewals = service->requests_to("POST", beat_path).size();
  service->control("/__control/faults", {{"method", "POST"}, {"path", beat_path}, {"status", 503}});
  render_until = until_renewals(renewals + 2);
  auto done = run();
  ASSERT_TRUE(done) << nr::node_failure_code_name(done.error());
  EXPECT_EQ(service_job(job)["state"], "committed");
}

TEST_F(NodeRunTest, TheServiceTellsTheLeaseOfAnAttemptStillAtWork) {
  // What start-up recovery asks before it settles a record left running.
  nr::NodeJobRecord left;
  left.job_id = job;
  left.attempt = 1;
  EXPECT_FALSE(nr::service_lease_end(*owner, left)) << "claimed, not yet at work";
  const auto claim = held_claim(job, 1);
  ASSERT_TRUE(nr::post_progress_transition(nr::LeaseContext{*owner, claim}, "input_staging"));
  ASSERT_TRUE(nr::post_progress_transition(nr::LeaseContext{*owner, claim}, "running"));
  const auto held = nr::service_lease_end(*owner, left);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, *brisel::time::parse_rfc3339(service_job(job)["lease_expires_at"].get<std::string>()));
  left.attempt = 2;
  EXPECT_FALSE(nr::service_lease_end(*owner, left)) << "another attempt";
}

TEST_F(NodeRunTest, AClaimNoFlowUsesIsReleasedAtTheIdleLimit) {
  // Within the limit an idle claim is renewed; past it the claim is released without a renewal,
  // and its lease runs out at the service.
  const std::string beat_path = "/v1/render-jobs/" + job + "/heartbeat";
  nr::renew_idle_leases(*owner, *runtime);
  EXPECT_EQ(service->requests_to("POST", beat_path).size(), 1u);
  ASSERT_TRUE(nr::find_claimed_job(*runtime, {job, 1}));
  auto flag = nr::find_cancel_flag(*runtime, {job, 1});
  ASSERT_TRUE(flag);
  // The claim received and verified its input, and no run used it.
  const auto& authority = held_claim(job, 1).execution.input_artifact;
  const std::filesystem::path folder = paths.root / "p2p-ses_idle";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "ciphertext.age", std::ios::binary) << std::string(authority.expected_ciphertext_bytes, 'x');
  const nr::ReceivedNodeInput input{held_claim(job, 1).node_job_request.artifact_id,
                                    {authority.artifact_id, authority.expected_ciphertext_bytes,
                                     authority.ciphertext_sha256, authority.envelope_version},
                                    folder / "ciphertext.age",
                                    brisel::p2p_transport::RenderJobReference{job, 1},
                                    nr::P2pTransport::p2p_direct};
  runtime->received_inputs.insert_or_assign({job, 1}, input);

  runtime->idle_claim_limit = std::chrono::milliseconds(0);
  runtime->presence_interval = std::chrono::milliseconds(0);
  nr::renew_idle_leases(*owner, *runtime);
  EXPECT_EQ(service->requests_to("POST", beat_path).size(), 1u);
  EXPECT_FALSE(nr::find_claimed_job(*runtime, {job, 1}));
  EXPECT_TRUE((*flag)->load());
  // The input waits among the retained inputs, on disk, for the job's next claim to adopt.
  EXPECT_EQ(runtime->received_inputs.count({job, 1}), 0u);
  {
    auto retained = runtime->retained_inputs.lock();
    ASSERT_EQ(retained->count({job, 1}), 1u);
    EXPECT_EQ(retained->at({job, 1}), input);
  }
  EXPECT_TRUE(std::filesystem::exists(input.ciphertext_path));
  // Later commands of the attempt are told why it is gone, until the job is claimed again.
  EXPECT_EQ(run().error(), Code::claim_released);
  EXPECT_EQ(nr::cancel_node_job(*owner, *runtime, job, 1).error(), Code::claim_released);
  EXPECT_EQ(service_job(job)["state"], "approved");
  EXPECT_TRUE(transition_bodies().empty());
  runtime->claimed_jobs.emplace(nr::AttemptKey{job, 2}, nr::NodeJobClaim{});
  EXPECT_EQ(nr::find_claimed_job(*runtime, {job, 3}).error(), Code::invalid_request) << "an attempt never claimed";
}

TEST_F(NodeRunTest, ACommittedTransitionLostOnceStillDeliversTheResult) {
  // The one committed transition fails once: refused by a server error before the service saw
  // it, lost with the connection, or applied with its reply lost on the way back.
  const json blips[] = {{{"status", 503}}, {{"drop", true}}, {{"drop_reply", true}}};
  for (json blip : blips) {
    SCOPED_TRACE(blip.dump());
    if (blip != blips[0]) {
      job = seed_job("approved");
      ASSERT_TRUE(nr::claim_approved_job(*owner, *runtime, job));
    }
    blip["method"] = "POST";
    blip["path"] = "/v1/render-jobs/" + job + "/transitions";
    blip["skip"] = 4;  // the four progress transitions go through
    service->control("/__control/faults", blip);
    auto done = run();
    ASSERT_TRUE(done) << nr::node_failure_code_name(done.error());
    EXPECT_EQ(*done, output_for(job));
    EXPECT_EQ(service_job(job)["state"], "committed");
    auto pending = nr::read_pending_terminal(paths.journal, job, 1);
    ASSERT_TRUE(pending);
    EXPECT_FALSE(*pending);
  }
}

TEST_F(NodeRunTest, RefusalsBeforeTheRender) {
  // Another holder of the permit: refused, and the attempt it does not own is left alone.
  {
    auto held = runtime->try_take_permit();
    ASSERT_TRUE(held);
    auto refused = run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Code::unsupported_concurrency);
    EXPECT_TRUE(nr::find_claimed_job(*runtime, {job, 1}));
    EXPECT_TRUE(nr::find_cancel_flag(*runtime, {job, 1}));
  }
  // An approval by another user: nothing fetched, FL Studio never started.
  runtime->claimed_jobs.at({job, 1}).node_approval.approved_by_user_id = "usr_other";
  auto mismatch = run();
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), Code::device_mismatch);
  EXPECT_EQ(inputs, 0);
  EXPECT_EQ(renders, 0);
  EXPECT_EQ(transition_bodies().back(),
            R"({"attempt":1,"state":"failed","safe_failure_code":"node_execution_failed"})");
  EXPECT_FALSE(nr::find_claimed_job(*runtime, {job, 1}));
}

TEST_F(NodeRunTest, AFailureBeforeTheRenderKeepsTheReceivedInput) {
  // The input of the claimed attempt, received and verified into a receive folder of the root.
  const nr::NodeJobClaim claim = held_claim(job, 1);
  const auto& authority = claim.execution.input_artifact;
  const std::filesystem::path folder = paths.root / "p2p-ses_received";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "ciphertext.age", std::ios::binary) << std::string(authority.expected_ciphertext_bytes, 'x');
  const nr::ReceivedNodeInput input{claim.node_job_request.artifact_id,
                                    {authority.artifact_id, authority.expected_ciphertext_bytes,
                                     authority.ciphertext_sha256, authority.envelope_version},
                                    folder / "ciphertext.age",
                                    brisel::p2p_transport::RenderJobReference{job, 1},
                                    nr::P2pTransport::p2p_direct};
  runtime->received_inputs.insert_or_assign({job, 1}, input);
  const std::string reconcile_path = "/v1/render-jobs/" + job + "/reconcile-output";

  // The reconciliation every run sends first is lost on the way or meets a server error: the
  // attempt stays claimed with its input, nothing is reported, and the next run renders on it.
  const json lost[] = {{{"status", 503}}, {{"drop", true}}, {{"status", 429}}};
  for (json fault : lost) {
    SCOPED_TRACE(fault.dump());
    fault["method"] = "POST";
    fault["path"] = reconcile_path;
    service->control("/__control/faults", fault);
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), Code::output_send_failed);
    EXPECT_TRUE(nr::find_claimed_job(*runtime, {job, 1}));
    EXPECT_TRUE(nr::find_cancel_flag(*runtime, {job, 1}));
    EXPECT_EQ(runtime->received_inputs.count({job, 1}), 1u);
    EXPECT_TRUE(std::filesystem::exists(input.ciphertext_path));
  }
  EXPECT_TRUE(transition_bodies().empty());
  EXPECT_EQ(renders, 0);
  auto s = seams();
  std::optional<nr::ReceivedNodeInput> given;
  auto materialize = s.materializer;
  s.materializer = [&given, materialize](const nr::NodeJobClaim& c, const std::optional<nr::ReceivedNodeInput>& in) {
    given = in;
    return materialize(c, in);
  };
  auto done = nr::run_approved_job(*owner, *runtime, paths, {job, 1}, s);
  ASSERT_TRUE(done) << nr::node_failure_code_name(done.error());
  EXPECT_EQ(given, input);
  EXPECT_EQ(service_job(job)["state"], "committed");

  // Refused by the service: the claim goes, and the input it verified waits among the retained
  // inputs, its folder on disk, for the job's next claim to adopt.
  job = seed_job("approved");
  ASSERT_TRUE(nr::claim_approved_job(*owner, *runtime, job));
  nr::ReceivedNodeInput second = input;
  second.render_job = brisel::p2p_transport::RenderJobReference{job, 1};
  second.artifact_id = held_claim(job, 1).node_job_request.artifact_id;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "ciphertext.age", std::ios::binary) << std::string(authority.expected_ciphertext_bytes, 'x');
  runtime->received_inputs.insert_or_assign({job, 1}, second);
  service->control("/__control/faults", {{"method", "POST"},
                                         {"path", "/v1/render-jobs/" + job + "/reconcile-output"},
                                         {"status", 403},
                                         {"body", R"({"error":{"code":"render_lease_invalid","message":"m"}})"}});
  auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Code::output_send_failed);
  EXPECT_FALSE(nr::find_claimed_job(*runtime, {job, 1}));
  EXPECT_EQ(runtime->received_inputs.count({job, 1}), 0u);
  {
    auto retained = runtime->retained_inputs.lock();
    ASSERT_EQ(retained->count({job, 1}), 1u);
    EXPECT_EQ(retained->at({job, 1}), second);
  }
  EXPECT_TRUE(std::filesystem::exists(second.ciphertext_path));
}

TEST_F(NodeRunTest, DeliversTheRenderThroughTheRelayAndCommitsIt) {
  // The requester's device key, to which the node encrypts its output.
  auto requester = broker_for("usr_req", "dev_req");
  const auto identity = brisel::encrypted_transfer::age::generate_identity();
  namespace age = brisel::encrypted_transfer::age;
  auto key = sb::authorized_request(*requester, "PUT", "/v1/devices/dev_req/transport-key",
                                    {{"Content-Type", "application/json"}},
                                    json{{"algorithm", "age-x25519"},
                                         {"envelope_version", "brisel-age-x25519-v1"},
                                         {"key_version", 1},
                                         {"public_recipient", age::recipient_text(age::recipient_of(identity))}}
                                        .dump());
  ASSERT_TRUE(key && key->status == 200);
  rendered_bytes = "RIFF" + std::string(70000, '\x05');
  const std::string lease_token = service_job(job)["lease_token"];

  auto s = seams();
  s.output_sender = [this](const nr::NodeOutputLease& lease) { return nr::delivered_output_sender(*owner, lease); };
  auto done = nr::run_approved_job(*owner, *runtime, paths, {job, 1}, s);
  ASSERT_TRUE(done) << nr::node_failure_code_name(done.error());
  EXPECT_EQ(done->job_id, job);
  EXPECT_EQ(done->output_kind, brisel::node_output::NodeOutputKind::full_project_render);

  // Reserved under the lease, uploaded in parts through the relay and committed before the
  // committed transition, which carries the delivery's output and commitment.
  const std::string base = "/v1/render-jobs/" + job;
  ASSERT_EQ(service->requests_to("POST", base + "/output-artifact").size(), 1u);
  EXPECT_FALSE(service->requests_to("PUT", "/v1/artifacts/" + done->artifact_id + "/parts/0").empty());
  const auto bodies = transition_bodies();
  ASSERT_EQ(bodies.size(), 5u);
  const json committed = json::parse(bodies[4]);
  EXPECT_EQ(committed["state"], "committed");
  EXPECT_EQ(committed["output"]["node_job_output"], json::parse(brisel::json::write_compact(*done)));
  const std::string commitment = committed["output"]["provenance_commitment"];
  EXPECT_EQ(commitment.size(), 64u);
  EXPECT_EQ(service_job(job)["state"], "committed");

  // The requester sees the committed job and its artifact, committed through the relay.
  auto view = sb::authorized_request(*requester, "GET", base, {}, std::nullopt);
  ASSERT_TRUE(view && view->status == 200);
  const json seen = json::parse(view->body)["data"];
  EXPECT_EQ(seen["state"], "committed");
  EXPECT_EQ(seen["output"]["artifact_id"], done->artifact_id);
  EXPECT_EQ(seen["output"]["ciphertext_sha256"], done->artifact_sha256);
  EXPECT_EQ(seen["output"]["provenance_commitment"], commitment);
  auto artifact = brisel::remote_render::fetch_artifact_reconciliation(*requester, done->artifact_id);
  ASSERT_TRUE(artifact);
  EXPECT_EQ(artifact->artifact_state, brisel::encrypted_transfer::ArtifactState::committed);
  EXPECT_EQ(artifact->committed_transport, brisel::encrypted_transfer::CommittedTransport::artifact_relay);
  EXPECT_EQ(artifact->recipient.device_id, "dev_req");
  EXPECT_EQ(artifact->provenance.package_manifest_commitment, commitment);

  // The lease token stays out of the journal; the job's folder with the package is gone.
  std::ifstream journal(paths.journal, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(journal), {}).find(lease_token), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(paths.root / job));
  (void)requester->clear_local_session();
}

// Runs whose render is FL Studio's stand-in, found in a copy of the build's program folder and
// started on a hidden display of its own; the input and output steps stay stand-ins.
class NodeFlStudioRunTest : public NodeRunTest {
 protected:
  void SetUp() override {
    NodeRunTest::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::copy(std::filesystem::path(BRISEL_TEST_BIN_DIR) / "program-files", scratch / "program-files",
                          std::filesystem::copy_options::recursive);
    for (const char* d : {"home", "config", "data", "cache", "displays"})
      std::filesystem::create_directories(scratch / d);
  }

  nr::RunSeams fl_seams(const std::string& render_seconds) {
    auto s = seams();
    const auto env = brisel::platform::Environment::current()
                         .with("HOME", (scratch / "home").string())
                         .with("XDG_CONFIG_HOME", (scratch / "config").string())
                         .with("XDG_DATA_HOME", (scratch / "data").string())
                         .with("XDG_CACHE_HOME", (scratch / "cache").string())
                         .with("ProgramFiles", (scratch / "program-files").string())
                         .with("BRISEL_FL_STUDIO_SCENARIO", "")
                         .with("BRISEL_FL_STUDIO_RENDER_SECONDS", render_seconds);
    s.discover = [this, env] { return nr::fl_studio_render_step(env, scratch / "displays"); };
    auto send = s.output_sender;
    s.output_sender = [this, send](const nr::NodeOutputLease& lease) {
      return brisel::node_agent::SendNodeOutput(
          [this, step = send(lease)](const nr::NodeJobRequest& request, const std::filesystem::path& rendered,
                                     nr::NodeOutputKind kind, brisel::node_agent::CommitmentSlot& slot,
                                     const brisel::node_agent::JobCancelFlag& cancel) {
            std::ifstream in(rendered, std::ios::binary);
            delivered.assign(std::istreambuf_iterator<char>(in), {});
            return step(request, rendered, kind, slot, cancel);
          });
    };
    return s;
  }

  // FL Studio stand-ins still running on this test's files, and display folders left behind.
  std::size_t fl_studio_processes() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string cmdline;
      try {
        std::ifstream in(e.path() / "cmdline", std::ios::binary);
        cmdline.assign(std::istreambuf_iterator<char>(in), {});
      } catch (const std::exception&) {
        continue;  // the process ended while its command line was read (ESRCH)
      }
      if (cmdline.find("FL64.exe") != std::string::npos && cmdline.find(scratch.string()) != std::string::npos) ++n;
    }
    return n;
  }
  std::size_t displays_left() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(scratch / "displays")) (void)e, ++n;
    return n;
  }

  // Calls `act` once FL Studio renders the attempt: the job is "running" and the stand-in started.
  std::thread when_rendering(std::function<void()> act) {
    return std::thread([this, act = std::move(act)] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < give_up && fl_studio_processes() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      act();
    });
  }

  std::string delivered;
};

TEST_F(NodeFlStudioRunTest, RendersWithFlStudioAndCommits) {
  auto done = nr::run_approved_job(*owner, *runtime, paths, {job, 1}, fl_seams("0.2"));
  ASSERT_TRUE(done) << nr::node_failure_code_name(done.error());
  EXPECT_EQ(service_job(job)["state"], "committed");
  // The stand-in's float WAV of the project reached the output step.
  ASSERT_GT(delivered.size(), 44u);
  EXPECT_EQ(delivered.substr(0, 4), "RIFF");
  EXPECT_EQ(delivered.substr(8, 4), "WAVE");
  EXPECT_EQ(fl_studio_processes(), 0u);
  EXPECT_EQ(displays_left(), 0u);
  EXPECT_FALSE(std::filesystem::exists(paths.root / job));
}

TEST_F(NodeFlStudioRunTest, RefusedLeaseEndsFlStudioAndItsDisplay) {
  std::chrono::steady_clock::time_point expired;
  auto expire = when_rendering([&] {
    service->control("/__control/render-jobs/" + job + "/expire-lease", json::object());
    expired = std::chrono::steady_clock::now();
  });
  auto done = nr::run_approved_job(*owner, *runtime, paths, {job, 1}, fl_seams("60"));
  const auto ended = std::chrono::steady_clock::now();
  expire.join();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), Code::invalid_request);
  // One refused renewal (every 200 ms here), then FL Studio and its display are gone within a second.
  EXPECT_LT(ended - expired, std::chrono::milliseconds(1500));
  EXPECT_EQ(fl_studio_processes(), 0u);
  EXPECT_EQ(displays_left(), 0u);
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(transition_bodies().back(),
            R"({"attempt":1,"state":"failed","safe_failure_code":"node_execution_failed"})");
  EXPECT_FALSE(std::filesystem::exists(paths.root / job));
}

TEST_F(NodeFlStudioRunTest, CancelStopsFlStudioMidRender) {
  brisel::Status<Code> cancelled;
  auto cancel = when_rendering([&] { cancelled = nr::cancel_node_job(*owner, *runtime, job, 1); });
  auto done = nr::run_approved_job(*owner, *runtime, paths, {job, 1}, fl_seams("60"));
  cancel.join();
  ASSERT_TRUE(cancelled) << nr::node_failure_code_name(cancelled.error());
  ASSERT_FALSE(done);
  // The render the cancel stopped is a failed render; the service keeps the cancel's code.
  EXPECT_EQ(done.error(), Code::invocation_failed);
  EXPECT_EQ(fl_studio_processes(), 0u);
  EXPECT_EQ(displays_left(), 0u);
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(service_job(job)["state"], "failed");
  EXPECT_EQ(service_job(job)["safe_failure_code"], "cancelled");
  auto records = nr::load_node_journal(paths.journal);
  ASSERT_TRUE(records && records->size() == 1u);
  EXPECT_EQ(records->front().state, nr::NodeJobState::cancelled);
}

// The claimed attempt's input offered peer to peer by the requester's device (the stand-in's
// render-input session) and sent by the real sending driver; the node receives it with the
// WebRTC receive driver into its root, and the run hands the received input to its input step.
class NodeInputP2pTest : public NodeRunTest {
 protected:
  void SetUp() override {
    NodeRunTest::SetUp();
    if (HasFatalFailure()) return;
    brisel::p2p_webrtc::set_p2p_layer_options({.loopback_only = true});
    requester = broker_for("usr_req", "dev_req");
    bytes = std::string(300 * 1024, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    ciphertext = scratch / "outbox.age";
    std::ofstream(ciphertext, std::ios::binary) << bytes;
    declaration = {"art_p2p", bytes.size(), brisel::digest::sha256_hex(bytes), "brisel-age-x25519-v1"};
    // A second job of this node whose input is the test's ciphertext.
    service->control("/__control/render-inputs", {{"artifact_id", "art_p2p"},
                                                  {"ciphertext_bytes", bytes.size()},
                                                  {"ciphertext_sha256", declaration.ciphertext_sha256},
                                                  {"recipient_key_version", 1}});
    job = service->control("/__control/render-jobs", {{"node_device_id", "dev_own"},
                                                      {"state", "approved"},
                                                      {"input_artifact_id", "art_p2p"},
                                                      {"ciphertext_sha256", declaration.ciphertext_sha256}})["job_id"];
    ASSERT_TRUE(nr::claim_approved_job(*owner, *runtime, job));
    sender.client = brisel::p2p_signaling::broker_signaling_client(rt, requester);
    receiver.client = brisel::p2p_signaling::broker_signaling_client(rt, owner);
  }
  void TearDown() override {
    brisel::p2p_webrtc::set_p2p_layer_options({});
    if (requester) (void)requester->clear_local_session();
    NodeRunTest::TearDown();
  }

  // The requester's offer of the attempt's input, and its send on a thread of its own.
  std::string offer(std::uint32_t attempt) {
    return service->control("/__control/p2p/render-input-session",
                            {{"job_id", job}, {"attempt", attempt}})["session_id"];
  }
  std::future<brisel::p2p_webrtc::P2pSendOutcome> send(const std::string& session_id) {
    auto descriptor = brisel::runtime::block_on(
        rt, brisel::p2p_signaling::get_p2p_session(sender.client, session_id),
        [](std::string_view) -> brisel::p2p_signaling::SignalingResult<brisel::p2p_transport::P2pSessionDescriptor> {
          return brisel::fail(brisel::p2p_signaling::SignalingFailureKind::unavailable);
        });
    EXPECT_TRUE(descriptor);
    return std::async(std::launch::async, [this, d = *descriptor] {
      return brisel::p2p_webrtc::send_p2p_ciphertext_blocking(
          sender, d, ciphertext, declaration, scratch / "outbox.json", std::make_shared<std::atomic<bool>>(false));
    });
  }

  brisel::Result<nr::NodeInputReceiveOutcome, Code> receive() {
    brisel::p2p_webrtc::WebRtcReceiveDriver driver(receiver);
    return nr::receive_approved_input(*owner, *runtime, paths.root, job, 1, &driver);
  }
  // The receive on a thread of its own, once the node has joined the session: with no direct
  // window the requester moves the session on at once, and a receive that listed the first
  // generation and joins it after that is refused, so the send starts after the join.
  std::future<brisel::Result<nr::NodeInputReceiveOutcome, Code>> receive_joined(const std::string& session_id) {
    auto received = std::async(std::launch::async, [this] { return receive(); });
    EXPECT_TRUE(service->wait_for_p2p_join(session_id, "dev_own", [&received] {
      return received.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    return received;
  }
  std::string reply(const brisel::Result<nr::NodeInputReceiveOutcome, Code>& r) {
    return r ? brisel::json::write_compact(*r) : std::string(nr::node_failure_code_name(r.error()));
  }
  std::size_t receive_folders() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(paths.root))
      n += e.path().filename().string().rfind("p2p-", 0) == 0;
    return n;
  }
  std::size_t pending_reads() { return service->requests_to("GET", "/v1/p2p/sessions/pending").size(); }

  // The run's input step sees the received input (its file) in place of a relay download.
  std::optional<std::string> run_with_received_input() {
    auto s = seams();
    std::optional<std::string> seen;
    auto materialize = s.materializer;
    s.materializer = [&seen, materialize](const nr::NodeJobClaim& claim,
                                          const std::optional<nr::ReceivedNodeInput>& input) {
      if (input) {
        std::ifstream in(input->ciphertext_path, std::ios::binary);
        seen = std::string(std::istreambuf_iterator<char>(in), {});
      }
      return materialize(claim, input);
    };
    auto done = nr::run_approved_job(*owner, *runtime, paths, {job, 1}, s);
    EXPECT_TRUE(done) << nr::node_failure_code_name(done.error());
    return seen;
  }

  brisel::runtime::Runtime rt;
  std::shared_ptr<sb::SessionBroker> requester;
  brisel::p2p_webrtc::P2pDriverContext sender, receiver;
  std::string bytes;
  std::filesystem::path ciphertext;
  brisel::p2p_transport::CiphertextDeclaration declaration;
};

TEST_F(NodeInputP2pTest, ReceivesTheInputDirectlyAndTheRunUsesIt) {
  // Nothing offered for this attempt yet (an offer for another attempt is not chosen).
  (void)offer(2);
  EXPECT_EQ(reply(receive()), R"({"state":"not_ready"})");
  EXPECT_EQ(receive_folders(), 0u);

  const std::string session = offer(1);
  auto sent = send(session);
  auto received = receive();
  EXPECT_EQ(sent.get().kind, brisel::p2p_webrtc::P2pSendOutcome::Kind::delivered);
  EXPECT_EQ(reply(received), R"({"state":"received","artifact_id":"art_p2p","transport":"direct_web_rtc"})");
  const auto folder = paths.root / ("p2p-" + session);
  std::ifstream in(folder / "ciphertext.age", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  {
    std::lock_guard lock(runtime->received_lock);
    ASSERT_EQ(runtime->received_inputs.count({job, 1}), 1u);
    EXPECT_EQ(runtime->received_inputs.at({job, 1}).declaration, declaration);
  }
  // Asked again: answered from memory, without a service request.
  const auto reads = pending_reads();
  EXPECT_EQ(reply(receive()), reply(received));
  EXPECT_EQ(pending_reads(), reads);

  EXPECT_EQ(run_with_received_input(), bytes);
  EXPECT_EQ(service_job(job)["state"], "committed");
  EXPECT_FALSE(std::filesystem::exists(folder)) << "released with the attempt";
}

TEST_F(NodeInputP2pTest, ReceivesTheInputThroughTurn) {
  brisel::p2p_harness::Coturn turn(scratch / "coturn");
  ASSERT_TRUE(turn.running());
  // The TURN try must not run out on a busy machine: this test is of the path, not of the window.
  service->control("/__control/p2p/config", {{"direct_window_ms", 0},
                                             {"retry_window_ms", 60000},
                                             {"turn_urls", {turn.url()}},
                                             {"turn_secret", turn.secret()}});
  brisel::p2p_webrtc::set_p2p_layer_options({.loopback_only = true, .relay_only = true});
  const std::string session = offer(1);
  auto receiving = receive_joined(session);
  auto sent = send(session);
  auto received = receiving.get();
  EXPECT_EQ(sent.get().transport, brisel::p2p_transport::P2pTransport::p2p_turn);
  EXPECT_EQ(reply(received), R"({"state":"received","artifact_id":"art_p2p","transport":"turn_web_rtc"})")
      << turn.log();
}

TEST_F(NodeInputP2pTest, ASessionEndedInTheRelayLeavesTheInputToTheRelay) {
  // TURN credentials that expired before they were handed out: no relay candidate, both sides
  // declare the fallback; the receive keeps nothing and says so.
  brisel::p2p_harness::Coturn turn(scratch / "coturn");
  ASSERT_TRUE(turn.running());
  service->control("/__control/p2p/config", {{"direct_window_ms", 0},
                                             {"retry_window_ms", 14000},
                                             {"turn_urls", {turn.url()}},
                                             {"turn_secret", turn.secret()},
                                             {"turn_ttl_seconds", -3600}});
  brisel::p2p_webrtc::set_p2p_layer_options({.loopback_only = true, .relay_only = true});
  const std::string session = offer(1);
  auto receiving = receive_joined(session);
  auto sent = send(session);
  auto received = receiving.get();
  EXPECT_EQ(sent.get().kind, brisel::p2p_webrtc::P2pSendOutcome::Kind::relay_fallback);
  EXPECT_EQ(reply(received), R"({"state":"relay_fallback","artifact_id":"art_p2p"})");
  EXPECT_EQ(receive_folders(), 0u);
  {
    std::lock_guard lock(runtime->received_lock);
    EXPECT_TRUE(runtime->received_inputs.empty());
  }
  EXPECT_EQ(run_with_received_input(), std::nullopt) << "the input step fetches it through the relay";
  EXPECT_EQ(inputs, 1);
}

}  // namespace
