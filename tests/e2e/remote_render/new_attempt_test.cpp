// A Render Node that loses its lease, in the real client under Xvfb: the job goes back to
// approval, the lost attempt can neither deliver nor commit, the next claim is a new attempt
// whose delivery commits, and the client follows the job through it and completes with the new
// attempt's WAV.

#include <chrono>
#include <future>
#include <thread>

#include "e2e/remote_render/remote_render_scene.hpp"

namespace brisel::remote_render_e2e {
namespace {

class RemoteRenderNewAttempt : public RemoteRenderScene {
 protected:
  void SetUp() override {
    RemoteRenderScene::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The harness sends by relay only: the peer-to-peer session each delivery opens falls back
    // when the client first reads it, as it does when the node's sender cannot reach the client.
    // (Otherwise the client's background sweep, which looks for a peer-to-peer output while the
    // job renders, would wait on the session for a sender that never comes.)
    service->control("/__control/render-jobs/config", {{"output_p2p", "fallback"}});
  }
  json refresh(const std::string& op) {
    return value_of(invoke_on("get_remote_render", {{"operationId", op}}), "refresh " + op);
  }
  json complete(const std::string& op, const fs::path& target) {
    return invoke_on("complete_remote_render", {{"operationId", op}, {"destination", target.string()}});
  }
  // The approved job claimed again and rendered up to packaging; the claim.
  json claim_again(const std::string& job) {
    json claim = control(job, "claim");
    for (const char* state : {"input_staging", "running", "output_verifying", "output_packaging"})
      EXPECT_EQ(control(job, "transition", {{"attempt", claim["attempt"]}, {"state", state}})["state"], state);
    return claim;
  }
  // A control call the stand-in refuses; its error code.
  std::string refused_control(const std::string& job, const std::string& step, const json& body) {
    int status = 0;
    const json reply = service->call("POST", "/__control/render-jobs/" + job + "/" + step, "", body, &status);
    EXPECT_EQ(status, 409) << reply.dump();
    return reply.is_object() ? reply.value("error", "") : "";
  }
};

TEST_F(RemoteRenderNewAttempt, AfterALostLeaseTheNextAttemptDeliversAndCompletes) {
  enum class Lost { before_delivery, during_upload, after_delivery };
  struct Case {
    const char* name;
    const char* operation_id;
    Lost lost;
  };
  const Case cases[] = {{"lost before delivery", "60718293-a4b5-4c6d-8e7f-809102132435", Lost::before_delivery},
                        {"lost during the upload", "6a7b8c9d-a4b5-4c6d-8e7f-809102132436", Lost::during_upload},
                        {"lost after delivery", "718293a4-b5c6-4d7e-9f80-910213243546", Lost::after_delivery}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string op = c.operation_id;
    const std::string job = requested(op)["job_id"];
    const json first = claim_and_run(job);
    EXPECT_EQ(first["attempt"], 1);
    EXPECT_EQ(refresh(op)["job_state"], "output_packaging");
    const std::string lost_wav = wav_of(150000, '\x03');
    json lost_output;
    bool lease_lost = false;
    if (c.lost == Lost::after_delivery) {
      auto run = deliver(first, lost_wav);
      ASSERT_EQ(run.exit_code, 0) << run.err;
      lost_output = json::parse(run.out, nullptr, false);
    } else if (c.lost == Lost::during_upload) {
      // The relay holds the first part back; meanwhile the lease is lost, and the part is
      // refused when it is taken in.
      const auto parts_sent = [this] {
        std::size_t n = 0;
        for (const auto& r : service->requests())
          if (r["method"] == "PUT" && r["path"].get<std::string>().find("/parts/") != std::string::npos) ++n;
        return n;
      };
      const std::size_t before = parts_sent();  // the client's own input went up in parts too
      service->add_fault({{"method", "PUT"}, {"path", "/v1/artifacts/*"}, {"stall_ms", 4000}, {"times", 1}});
      auto delivery = std::async(std::launch::async, [&] { return deliver(first, lost_wav); });
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
      while (parts_sent() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_GT(parts_sent(), before);
      EXPECT_EQ(control(job, "lease-lost")["state"], "approved");
      lease_lost = true;
      auto run = delivery.get();
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(run.err, "\"output_send_failed\"\n");
    }

    // The lease is lost: the job is approved again, still at attempt 1.
    if (!lease_lost) {
      EXPECT_EQ(control(job, "lease-lost")["state"], "approved");
    }
    EXPECT_EQ(job_state(job)["state"], "approved");
    EXPECT_EQ(job_state(job)["attempt"], 1);
    const json waiting = refresh(op);
    EXPECT_EQ(waiting["state"], "requested") << waiting.dump();
    EXPECT_EQ(waiting["job_state"], "approved");
    EXPECT_EQ(waiting["safe_failure_code"], "lease_expired_recoverable");

    // Under the lost lease nothing goes through: no delivery, no commit.
    auto refused = deliver(first, lost_wav);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "\"output_send_failed\"\n");
    if (c.lost == Lost::after_delivery) {
      EXPECT_EQ(refused_control(job, "transition", {{"attempt", 1}, {"state", "committed"}, {"output", lost_output}}),
                "render_lease_expired");
    }
    // Nor is there anything to complete yet.
    const fs::path target = avery->home() / "Music" / (op + ".wav");
    fs::create_directories(target.parent_path());
    const json early = complete(op, target);
    EXPECT_FALSE(early.value("ok", true)) << early.dump();
    EXPECT_EQ(early["error"]["phase"], "complete") << early.dump();

    // The next claim is attempt 2; its delivery commits.
    const json second = claim_again(job);
    EXPECT_EQ(second["attempt"], 2);
    EXPECT_NE(second["lease_token"], first["lease_token"]);
    const std::string wav = wav_of(160000, '\x09');
    // The new lease does not carry the old attempt.
    json stale = second;
    stale["attempt"] = 1;
    auto mixed = deliver(stale, wav);
    EXPECT_EQ(mixed.exit_code, 1);
    EXPECT_EQ(mixed.err, "\"output_send_failed\"\n");
    auto run = deliver(second, wav);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const json out = json::parse(run.out, nullptr, false);
    if (c.lost == Lost::after_delivery) {
      EXPECT_NE(out["node_job_output"]["artifact_id"], lost_output["node_job_output"]["artifact_id"]);
    }
    EXPECT_EQ(control(job, "transition", {{"attempt", 2}, {"state", "committed"}, {"output", out}})["state"],
              "committed");
    EXPECT_EQ(job_state(job)["attempt"], 2);

    const json done = value_of(complete(op, target), "complete");
    EXPECT_EQ(done["wav_sha256"], digest::sha256_hex(wav)) << done.dump();
    EXPECT_EQ(read_all(target), wav);
    EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{target.filename().string()});
    // Only the new attempt's output was fetched.
    EXPECT_EQ(service
                  ->requests_to(
                      "POST", "/v1/artifacts/" + out["node_job_output"]["artifact_id"].get<std::string>() + "/download")
                  .size(),
              1u);
    if (c.lost == Lost::after_delivery) {
      const std::string lost = lost_output["node_job_output"]["artifact_id"];
      EXPECT_TRUE(service->requests_to("POST", "/v1/artifacts/" + lost + "/download").empty());
    }
    fs::remove(target);
  }
  const json listed = value_of(avery->invoke("list_remote_renders"), "list");
  ASSERT_EQ(listed.size(), 3u) << listed.dump();
  for (const auto& row : listed) EXPECT_EQ(row["state"], "completed") << row.dump();
}

}  // namespace
}  // namespace brisel::remote_render_e2e
