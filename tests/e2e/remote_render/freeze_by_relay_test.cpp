// Remote freezes in the real client under Xvfb, called through its loopback bridge as the page
// calls them: Avery reviews the project for a full render with the Engine stand-in beside the
// client, asks the node to render the reviewed project, the node delivers its WAV by relay, and
// the client builds the portable project with that WAV as its companion audio beside the
// destination, moves it in, replays it and packages it for a handoff.

#include "e2e/remote_render/remote_render_scene.hpp"

namespace brisel::remote_render_e2e {
namespace {

class RemoteFreezeByRelay : public RemoteRenderScene {};

TEST_F(RemoteFreezeByRelay, FromRequestToAPortableProjectAndItsHandoffPackage) {
  const std::string review_id = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f60718293";
  const std::string op = "7b8c9d0e-1f2a-4b3c-9d4e-5f6071829304";
  ASSERT_NO_FATAL_FAILURE(review(review_id));
  const std::string project = read_all(source);

  const json requested = value_of(request_freeze(op, review_id), "request");
  EXPECT_EQ(requested["remote_render"]["state"], "requested") << requested.dump();
  EXPECT_EQ(requested["remote_render"]["consumer_intent"], "remote_freeze");
  EXPECT_FALSE(fs::exists(package));
  const std::string job = requested["remote_render"]["job_id"];
  // Asking again with the same operation makes no second job.
  EXPECT_EQ(value_of(request_freeze(op, review_id), "request again")["remote_render"]["job_id"], job);
  EXPECT_EQ(service->state()["render_jobs"].size(), 1u);

  const std::string wav = wav_of(240000, '\x06');
  const json output = deliver_and_commit(job, wav);
  ASSERT_TRUE(output.is_object());

  const fs::path music = avery->home() / "Music";
  const fs::path target = music / "Night Drive portable";
  fs::create_directories(music);
  const json done = value_of(
      invoke_on("complete_remote_render", {{"operationId", op}, {"destination", target.string()}}), "complete");
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done["kind"], "remote_freeze");
  EXPECT_EQ(done["operation_id"], op);
  EXPECT_EQ(done["destination"], target.string());
  EXPECT_EQ(done["open_project"], (target / "Portable/project.brisel.flp").string());
  EXPECT_EQ(done["live_project_rewritten"], false);
  // The project is the reviewed source unchanged, its companion audio the node's WAV.
  EXPECT_EQ(read_all(done["open_project"].get<std::string>()), project);
  const fs::path companion = done["companion_audio"].get<std::string>();
  EXPECT_EQ(read_all(companion), wav);
  EXPECT_EQ(companion.string().rfind(target.string() + "/", 0), 0u) << companion;
  // The portable manifest lists every file of the project with its digest, the node's WAV as
  // the full mix beside the unchanged project, and nothing else is there.
  const json manifest = json::parse(read_all(target / "brisel-portable-manifest.json"), nullptr, false);
  ASSERT_TRUE(manifest.is_object()) << read_all(target / "brisel-portable-manifest.json");
  EXPECT_EQ(manifest["data"]["semantics"]["mode"], "full_render_companion");
  EXPECT_EQ(manifest["data"]["semantics"]["live_project_rewritten"], false);
  std::set<std::string> listed_files{"brisel-portable-manifest.json"};
  for (const auto& a : manifest["data"]["artifacts"]) {
    const std::string relative = a["relative_path"];
    listed_files.insert(relative);
    EXPECT_EQ(digest::sha256_hex(read_all(target / relative)), a["sha256"]) << relative;
    if (a["role"] == "full_mix_reference") {
      EXPECT_EQ(target / relative, companion);
      EXPECT_EQ(a["sha256"], digest::sha256_hex(wav));
    }
  }
  std::set<std::string> present;
  for (const auto& e : fs::recursive_directory_iterator(target))
    if (!e.is_directory()) present.insert(fs::relative(e.path(), target).string());
  EXPECT_EQ(present, listed_files);
  // Nothing but the project is left beside it, nor of the operation in the private workspace.
  EXPECT_EQ(names_in(music), std::set<std::string>{target.filename().string()});
  const fs::path workspace = avery->home() / ".local/share/app.brisel.client/private-remote-render-v1";
  EXPECT_TRUE(names_in(workspace / "operations").empty());
  EXPECT_EQ(
      service->requests_to("POST", "/v1/artifacts/" + output["artifact_id"].get<std::string>() + "/download").size(),
      1u);

  // A second completion replays the finished one.
  const json again =
      value_of(invoke_on("complete_remote_render", {{"operationId", op}, {"destination", target.string()}}), "replay");
  EXPECT_EQ(again, done);
  const json listed = value_of(avery->invoke("list_remote_renders"), "list");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["state"], "completed");
  EXPECT_EQ(listed[0]["consumer_intent"], "remote_freeze");

  // The finished project becomes a handoff package, the project left as it was.
  const json packaged = value_of(invoke_on("prepare_remote_freeze_handoff_package", {{"operationId", op}}), "package");
  ASSERT_TRUE(packaged.is_object());
  EXPECT_TRUE(packaged["source_unchanged"].get<bool>()) << packaged.dump();
  EXPECT_EQ(packaged["source_sha256_before"], digest::sha256_hex(project));
  EXPECT_GT(packaged["file_count"].get<std::uint32_t>(), 1u);
  const fs::path zip = packaged["destination"].get<std::string>();
  ASSERT_TRUE(fs::is_regular_file(zip)) << zip;
  // The package carries the companion audio with the project.
  EXPECT_GT(packaged["artifact_bytes"].get<std::uint64_t>(), wav.size() + project.size()) << packaged.dump();
  EXPECT_EQ(read_all(companion), wav);
  EXPECT_EQ(names_in(music), std::set<std::string>{target.filename().string()});

  // A changed companion audio no longer replays, so it is not packaged again.
  std::ofstream(companion, std::ios::binary | std::ios::app) << "x";
  const json refused = invoke_on("prepare_remote_freeze_handoff_package", {{"operationId", op}});
  EXPECT_FALSE(refused.value("ok", true)) << refused.dump();
  EXPECT_EQ(refused["error"]["phase"], "completion_replay") << refused.dump();
}

}  // namespace
}  // namespace brisel::remote_render_e2e
