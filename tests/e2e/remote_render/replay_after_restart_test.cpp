// Remote full exports across restarts of the real client on the same home: a completion stopped
// by a relay that drops the download resumes after a restart, and a finished one replays after
// another without asking the service again, with the same bytes, one download and one commit;
// a request killed while the service creates its job leaves nothing in the way of the next.

#include "e2e/remote_render/remote_render_scene.hpp"

namespace brisel::remote_render_e2e {
namespace {

class RemoteRenderAcrossRestarts : public RemoteRenderScene {
 protected:
  // The client ends (killed, as a crash would end it) and starts again on the same home.
  void restart() {
    avery.reset();
    std::error_code ec;
    fs::remove(dir->path() / "avery" / "bridge-url", ec);
    avery = std::make_unique<UserClient>(x.display(), dir->path() / "avery", *service);
    ASSERT_TRUE(avery->bridged());
  }
  json complete(const std::string& op, const fs::path& target) {
    return invoke_on("complete_remote_render", {{"operationId", op}, {"destination", target.string()}});
  }
  std::size_t count(const std::string& method, const std::string& path) {
    return service->requests_to(method, path).size();
  }
};

TEST_F(RemoteRenderAcrossRestarts, ACompletionResumesAndThenReplaysWithoutTheService) {
  const std::string op = "5f607182-93a4-4e1f-8a2b-3c4d5e6f7081";
  const std::string job = requested(op)["job_id"];
  const std::string wav = wav_of(260000, '\x0b');
  const json output = deliver_and_commit(job, wav);
  ASSERT_TRUE(output.is_object());
  const std::string artifact = "/v1/artifacts/" + output["artifact_id"].get<std::string>();
  const fs::path target = avery->home() / "Music/Night Drive (remote).wav";
  fs::create_directories(target.parent_path());

  // The relay drops every read of the ciphertext: the completion stops, resumable, with
  // nothing at the destination.
  service->add_fault({{"method", "GET"}, {"path", artifact + "/content"}, {"drop", true}, {"times", 1000}});
  const json stopped = complete(op, target);
  EXPECT_FALSE(stopped.value("ok", true)) << stopped.dump();
  EXPECT_EQ(stopped["error"]["phase"], "output_download") << stopped.dump();
  EXPECT_TRUE(names_in(target.parent_path()).empty());
  service->control("/__control/faults/clear", json::object());
  EXPECT_EQ(value_of(avery->invoke("list_remote_renders"), "list")[0]["state"], "requested");

  ASSERT_NO_FATAL_FAILURE(restart());
  const json done = value_of(complete(op, target), "complete after a restart");
  EXPECT_EQ(done["wav_sha256"], digest::sha256_hex(wav)) << done.dump();
  EXPECT_EQ(read_all(target), wav);
  EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{target.filename().string()});

  const std::size_t downloads = count("POST", artifact + "/download");
  EXPECT_EQ(downloads, 2u) << "one stopped, one completed";
  const std::size_t job_reads = count("GET", "/v1/render-jobs/" + job);
  EXPECT_GT(job_reads, 0u);
  ASSERT_NO_FATAL_FAILURE(restart());
  const json again = value_of(complete(op, target), "replay after a restart");
  EXPECT_EQ(again, done);
  EXPECT_EQ(read_all(target), wav);
  EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{target.filename().string()});
  // The replay asked the service nothing: no job read, no second download; one commit.
  EXPECT_EQ(count("POST", artifact + "/download"), downloads);
  EXPECT_EQ(count("GET", "/v1/render-jobs/" + job), job_reads);
  EXPECT_EQ(count("POST", artifact + "/commit"), 1u);
  EXPECT_EQ(job_state(job)["state"], "committed");
  EXPECT_EQ(job_state(job)["attempt"], 1);

  const json listed = value_of(avery->invoke("list_remote_renders"), "list");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["state"], "completed");
  const fs::path workspace = avery->home() / ".local/share/app.brisel.client/private-remote-render-v1";
  EXPECT_TRUE(names_in(workspace / "operations").empty());
  EXPECT_FALSE(fs::exists(workspace / "remote-render-journal.recovery-required"));
}

TEST_F(RemoteRenderAcrossRestarts, ARequestKilledWhileItsJobIsCreatedBlocksNothingAfterTheNextStart) {
  // The service holds the job create; the client is killed meanwhile, and then the service
  // creates the job the killed request asked for.
  const std::string op = "6a718293-a4b5-4c6d-8e9f-0a1b2c3d4e5f";
  make_package();
  const fs::path first_package = package;
  service->add_fault({{"method", "POST"}, {"path", "/v1/render-jobs"}, {"stall_ms", 120000}});
  const std::string bridge = avery->url().substr(0, avery->url().size() - 1);
  const json r = full_export_request(op, node_id, source, package);
  auto killed = std::async(std::launch::async, [bridge, r] {
    httplib::Client client(bridge);
    client.set_read_timeout(std::chrono::seconds(240));
    (void)client.Post("/__brisel/invoke",
                      json{{"cmd", "request_remote_render_from_review"}, {"args", {{"request", r}}}}.dump(),
                      "application/json");
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (count("POST", "/v1/render-jobs") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(count("POST", "/v1/render-jobs"), 1u);
  avery.reset();
  killed.get();
  service->control("/__control/faults/release", json::object());
  while (service->state()["render_jobs"].empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(service->state()["render_jobs"].size(), 1u);
  const std::string job = service->state()["render_jobs"][0]["job_id"];

  // After the next start the input's record is settled, its package and temporaries gone, and
  // a Handoff send may start.
  std::error_code ec;
  fs::remove(dir->path() / "avery" / "bridge-url", ec);
  avery = std::make_unique<UserClient>(x.display(), dir->path() / "avery", *service);
  ASSERT_TRUE(avery->bridged());
  const fs::path data = avery->home() / ".local/share/app.brisel.client";
  EXPECT_EQ(value_of(avery->invoke("list_interrupted_transfers"), "interrupted"), json::array());
  EXPECT_FALSE(fs::exists(first_package));
  EXPECT_TRUE(names_in(data / "handoff-packages").empty());
  EXPECT_TRUE(names_in(data / "private-transfer-temp").empty());
  value_of(avery->invoke("ensure_outgoing_transfer_available"), "a Handoff send after the start");

  // Refresh finds the job the killed request made, and the render completes.
  const json found = value_of(invoke_on("get_remote_render", {{"operationId", op}}), "refresh");
  EXPECT_EQ(found["job_id"], job) << found.dump();
  const std::string wav = wav_of(120000, '\x05');
  ASSERT_TRUE(deliver_and_commit(job, wav).is_object());
  const fs::path target = avery->home() / "Music/Night Drive.wav";
  fs::create_directories(target.parent_path());
  value_of(complete(op, target), "complete");
  EXPECT_EQ(read_all(target), wav);
  EXPECT_EQ(service->state()["render_jobs"].size(), 1u);

  // The next request is accepted, and so is a Handoff send beside its render.
  requested("7b8293a4-b5c6-4d7e-9f0a-1b2c3d4e5f60");
  make_package();
  const json sent = value_of(
      avery->invoke(
          "send_encrypted_revision",
          {{"request",
            {{"collector_zip_path", package.string()},
             {"source_fingerprint_sha256", digest::sha256_hex(read_all(source))},
             {"project_id", nullptr},
             {"project_display_name", "Night Drive"},
             {"parent_revision_id", nullptr},
             {"authorization",
              {{"kind", "friend"}, {"recipient_user_id", "usr_blake"}, {"recipient_device_id", "dev_node"}}}}}}),
      "a Handoff send beside the next render");
  EXPECT_TRUE(sent.is_object()) << sent.dump();
}

}  // namespace
}  // namespace brisel::remote_render_e2e
