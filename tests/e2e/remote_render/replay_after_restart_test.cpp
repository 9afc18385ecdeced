// Remote full exports across restarts of the real client on the same home: a completion stopped
// by a relay that drops the download resumes after a restart, and a finished one replays after
// another without asking the service again, with the same bytes, one download and one commit.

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

}  // namespace
}  // namespace brisel::remote_render_e2e
