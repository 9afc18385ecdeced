// A remote freeze whose output comes back peer to peer, in the real client under Xvfb: Avery
// reviews the project with the Engine stand-in beside the client and asks the node to render it,
// the node output harness sends its WAV directly over the render job's peer-to-peer session, the
// client's receive command takes it into custody, and the completion builds the portable project
// with that WAV as its companion audio from custody, without fetching the relay's content.

#include "e2e/remote_render/remote_render_scene.hpp"

namespace brisel::remote_render_e2e {
namespace {

class RemoteFreezePeerToPeer : public RemoteRenderScene {};

TEST_F(RemoteFreezePeerToPeer, TheDirectOutputBecomesThePortableProjectsCompanionAudio) {
  const std::string review_id = "8c9d0e1f-2a3b-4c4d-8e5f-607182930415";
  const std::string op = "9d0e1f2a-3b4c-4d5e-9f60-718293041526";
  ASSERT_NO_FATAL_FAILURE(review(review_id));
  const std::string project = read_all(source);
  const json requested = value_of(request_freeze(op, review_id), "request");
  EXPECT_EQ(requested["remote_render"]["consumer_intent"], "remote_freeze") << requested.dump();
  const std::string job = requested["remote_render"]["job_id"];

  const json claim = claim_and_run(job);
  const std::string wav = wav_of(300000, '\x0d');
  auto delivery = deliver_p2p(claim, wav, "any");
  const json session = offered_session();
  ASSERT_TRUE(session.is_object()) << "the node offered no session";
  const json received = value_of(invoke_on("receive_remote_render_output", {{"operationId", op}}), "receive");
  EXPECT_EQ(received["job_state"], "output_packaging") << received.dump();
  const auto run = delivery.get();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json out = json::parse(run.out, nullptr, false);
  ASSERT_TRUE(out.is_object()) << run.out;
  const std::string artifact = out["node_job_output"]["artifact_id"];

  // The client's receipt completed the session directly; the node uploaded and committed nothing.
  const json sessions = node_sessions();
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  EXPECT_EQ(sessions[0]["session_id"], session["session_id"]);
  EXPECT_EQ(sessions[0]["state"], "completed") << sessions.dump();
  EXPECT_EQ(sessions[0]["selected_transport"], "p2p_direct") << sessions.dump();
  EXPECT_TRUE(service->requests_to("POST", "/v1/artifacts/" + artifact + "/commit").empty());
  EXPECT_TRUE(service->requests_to("PUT", "/v1/artifacts/" + artifact + "/parts/0").empty());
  const json custody = journaled(op)["output_custody"];
  ASSERT_TRUE(custody.is_object()) << journaled(op).dump();
  EXPECT_EQ(custody["transport"], "p2p_direct");
  EXPECT_EQ(custody["ciphertext_sha256"], out["node_job_output"]["artifact_sha256"]);
  EXPECT_EQ(
      control(job, "transition", {{"attempt", claim["attempt"]}, {"state", "committed"}, {"output", out}})["state"],
      "committed");

  const fs::path music = avery->home() / "Music";
  const fs::path target = music / "Night Drive portable (peer to peer)";
  fs::create_directories(music);
  const json done = value_of(
      invoke_on("complete_remote_render", {{"operationId", op}, {"destination", target.string()}}), "complete");
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done["kind"], "remote_freeze");
  EXPECT_EQ(done["destination"], target.string());
  EXPECT_EQ(done["live_project_rewritten"], false);
  EXPECT_EQ(read_all(done["open_project"].get<std::string>()), project);
  const fs::path companion = done["companion_audio"].get<std::string>();
  EXPECT_EQ(read_all(companion), wav);
  EXPECT_EQ(companion.string().rfind(target.string() + "/", 0), 0u) << companion;
  const json manifest = json::parse(read_all(target / "brisel-portable-manifest.json"), nullptr, false);
  ASSERT_TRUE(manifest.is_object()) << read_all(target / "brisel-portable-manifest.json");
  EXPECT_EQ(manifest["data"]["semantics"]["mode"], "full_render_companion");
  int mixes = 0;
  for (const auto& a : manifest["data"]["artifacts"])
    if (a["role"] == "full_mix_reference") {
      ++mixes;
      EXPECT_EQ(target / a["relative_path"].get<std::string>(), companion);
      EXPECT_EQ(a["sha256"], digest::sha256_hex(wav));
    }
  EXPECT_EQ(mixes, 1) << manifest.dump();
  // The ciphertext came from custody: the download descriptor was read, the content was not.
  EXPECT_EQ(service->requests_to("POST", "/v1/artifacts/" + artifact + "/download").size(), 1u);
  EXPECT_TRUE(service->requests_to("GET", "/v1/artifacts/" + artifact + "/content").empty());
  EXPECT_EQ(journaled(op)["completion"]["committed_transport"], "p2p_direct") << journaled(op).dump();
  // Nothing is left beside the project, nor of the operation or its custody in the workspace.
  EXPECT_EQ(names_in(music), std::set<std::string>{target.filename().string()});
  const fs::path workspace = avery->home() / ".local/share/app.brisel.client/private-remote-render-v1";
  EXPECT_TRUE(names_in(workspace / "operations").empty());
  const json listed = value_of(avery->invoke("list_remote_renders"), "list");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["state"], "completed");
  EXPECT_EQ(listed[0]["consumer_intent"], "remote_freeze");
}

}  // namespace
}  // namespace brisel::remote_render_e2e
