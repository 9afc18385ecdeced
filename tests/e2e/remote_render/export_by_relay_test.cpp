// Remote full exports in the real client under Xvfb, called through its loopback bridge as the
// page calls them, against the production-service stand-in. The Render Node is played by the
// stand-in's control routes and the node output harness: the client sends its input to the
// node's device, the node delivers its WAV by relay under the job's lease, and the client
// completes it to a verified WAV. A cancel in each state of the job, and a tampered output
// refused with nothing written beside the destination.

#include "e2e/remote_render/remote_render_scene.hpp"

namespace brisel::remote_render_e2e {
namespace {

class RemoteExportByRelay : public RemoteRenderScene {};

TEST_F(RemoteExportByRelay, FromRequestToAVerifiedWav) {
  // The node is listed to Avery.
  const json nodes = value_of(avery->invoke("list_visible_execution_nodes"), "nodes");
  ASSERT_TRUE(nodes.is_array() && nodes.size() == 1u) << nodes.dump();
  EXPECT_EQ(nodes[0]["node_id"], node_id);

  const std::string op = "3f1c2b7e-8d4a-4c1b-9e2f-0a1b2c3d4e5f";
  const json first = requested(op);
  const std::string job = first["job_id"];
  EXPECT_EQ(first["job_state"], "awaiting_approval");
  // Asking again with the same operation sends nothing and makes no second job.
  EXPECT_EQ(value_of(request(op), "request again")["remote_render"]["job_id"], job);
  EXPECT_EQ(service->state()["render_jobs"].size(), 1u);

  const std::string wav = wav_of(300000, '\x05');
  const json output = deliver_and_commit(job, wav);
  const json refreshed = value_of(invoke_on("get_remote_render", {{"operationId", op}}), "refresh");
  EXPECT_EQ(refreshed["job_state"], "committed") << refreshed.dump();

  const fs::path target = avery->home() / "Music/Night Drive (remote).wav";
  fs::create_directories(target.parent_path());
  const json done = value_of(
      invoke_on("complete_remote_render", {{"operationId", op}, {"destination", target.string()}}), "complete");
  EXPECT_EQ(read_all(target), wav);
  EXPECT_EQ(done["wav_sha256"], digest::sha256_hex(wav)) << done.dump();
  EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{target.filename().string()});
  // A second completion replays the finished one without touching the file.
  const json again =
      value_of(invoke_on("complete_remote_render", {{"operationId", op}, {"destination", target.string()}}), "replay");
  EXPECT_EQ(again["wav_sha256"], done["wav_sha256"]);
  EXPECT_EQ(read_all(target), wav);

  const json listed = value_of(avery->invoke("list_remote_renders"), "list");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["state"], "completed");
  EXPECT_EQ(job_state(job)["state"], "committed");
  EXPECT_EQ(
      service->requests_to("POST", "/v1/artifacts/" + output["artifact_id"].get<std::string>() + "/download").size(),
      1u);
  // The ended row is removed.
  value_of(invoke_on("discard_remote_render", {{"operationId", op}}), "discard");
  EXPECT_TRUE(value_of(avery->invoke("list_remote_renders"), "list after discard").empty());
}

TEST_F(RemoteExportByRelay, TheNodesClaimNamesTheInputTheClientSent) {
  const std::string job = requested("7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d")["job_id"];
  const json create = json::parse(service->requests_to("POST", "/v1/render-jobs").at(0)["body"].get<std::string>());
  const std::string input = create["input_artifact_id"];
  std::uint64_t bytes = 0;
  const json transfers = service->control("/__control/transfers");
  for (const json& a : transfers["artifacts"])
    if (a["id"] == input) bytes = a["ciphertext_bytes"];
  ASSERT_GT(bytes, 0u);

  // The node's own claim hands it the input the requester's device committed for it.
  EXPECT_EQ(control(job, "approve")["state"], "approved");
  int status = 0;
  const json claim = service->call("POST", "/v1/render-jobs/" + job + "/claim", owner_bearer, json::object(), &status);
  ASSERT_EQ(status, 200) << claim.dump();
  const json& artifact = claim["data"]["execution"]["input_artifact"];
  EXPECT_EQ(artifact["artifact_id"], input);
  EXPECT_EQ(artifact["expected_ciphertext_bytes"], bytes);
  EXPECT_EQ(artifact["ciphertext_sha256"], create["expected_input_ciphertext_sha256"]);
  EXPECT_EQ(artifact["recipient_key_version"], 1);
}

TEST_F(RemoteExportByRelay, ACancelEndsTheJobInEachOfItsStates) {
  struct Case {
    const char* name;
    const char* operation_id;
    int node_steps;  // 0 awaiting approval, 1 approved, 2 claimed and running
  };
  const Case cases[] = {{"awaiting approval", "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d", 0},
                        {"approved", "1c2d3e4f-5061-4b7c-9d8e-0f1a2b3c4d5e", 1},
                        {"running", "2d3e4f50-6172-4c8d-ae9f-1a2b3c4d5e6f", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job = requested(c.operation_id)["job_id"];
    json claim;
    if (c.node_steps >= 1) {
      EXPECT_EQ(control(job, "approve")["state"], "approved");
    }
    if (c.node_steps >= 2) {
      claim = control(job, "claim");
      EXPECT_EQ(control(job, "transition", {{"attempt", claim["attempt"]}, {"state", "input_staging"}})["state"],
                "input_staging");
    }
    const json cancelled = value_of(invoke_on("cancel_remote_render", {{"operationId", c.operation_id}}), "cancel");
    EXPECT_EQ(cancelled["state"], "cancelled") << cancelled.dump();
    EXPECT_EQ(job_state(job)["state"], "cancelled");
    if (c.node_steps >= 2) {
      // The node's lease ended with the job: its delivery is refused.
      auto run = deliver(claim, wav_of(1000, '\x01'));
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(run.err, "\"output_send_failed\"\n");
    }
    // A cancelled render cannot be completed, and is removed from the list.
    const fs::path target = avery->home() / "Music" / (std::string(c.operation_id) + ".wav");
    const json refused =
        invoke_on("complete_remote_render", {{"operationId", c.operation_id}, {"destination", target.string()}});
    EXPECT_FALSE(refused.value("ok", true)) << refused.dump();
    EXPECT_FALSE(fs::exists(target));
    value_of(invoke_on("discard_remote_render", {{"operationId", c.operation_id}}), "discard");
  }
  EXPECT_TRUE(value_of(avery->invoke("list_remote_renders"), "list").empty());
}

TEST_F(RemoteExportByRelay, ATamperedOutputIsRefusedWithNothingWritten) {
  const std::string op = "4e5f6071-8293-4d0e-bf1a-2b3c4d5e6f70";
  const std::string job = requested(op)["job_id"];
  const json output = deliver_and_commit(job, wav_of(200000, '\x07'));
  ASSERT_TRUE(output.is_object());

  // One byte of the relayed ciphertext changes on the service's disk.
  const fs::path part =
      fs::path(service->ca_file()).parent_path() / "artifact-parts" / output["artifact_id"].get<std::string>() / "0";
  std::string bytes = read_all(part);
  ASSERT_GT(bytes.size(), 1000u);
  bytes[bytes.size() / 2] ^= 0x20;
  std::ofstream(part, std::ios::binary | std::ios::trunc) << bytes;

  const fs::path target = avery->home() / "Music/Tampered.wav";
  fs::create_directories(target.parent_path());
  const json refused = invoke_on("complete_remote_render", {{"operationId", op}, {"destination", target.string()}});
  EXPECT_FALSE(refused.value("ok", true)) << refused.dump();
  EXPECT_TRUE(names_in(target.parent_path()).empty());
  // Nothing of the output is left in the client's private workspace either.
  const fs::path workspace = avery->home() / ".local/share/app.brisel.client";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(workspace, ec); it != fs::recursive_directory_iterator(); ++it)
    EXPECT_NE(it->path().extension(), ".wav") << it->path();
  const json listed = value_of(avery->invoke("list_remote_renders"), "list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_NE(listed[0]["state"], "completed") << listed.dump();
}

}  // namespace
}  // namespace brisel::remote_render_e2e
