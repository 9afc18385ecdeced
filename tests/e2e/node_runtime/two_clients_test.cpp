// The remote render loop between two real clients under Xvfb, each with its own scratch home,
// session bus and keyring, against one production-service stand-in, with the Engine's and FL
// Studio's stand-ins on the node's side. Avery and Blake sign in and become collaborators;
// Blake opts his device in as a Render Node through his page commands; Avery asks it for a full
// export of a project, whose input goes through the relay. Blake lists, approves, claims and
// renders the job with FL Studio, and his node sends the WAV peer to peer to Avery's receive;
// Avery verifies it and writes it to her destination. And a render cut short by a kill of
// Blake's client: the next start settles the attempt with nothing of Avery's project left, and
// once the lease has lapsed a second attempt renders the job, whose output session falls back
// to the relay. And the request as Blake's page shows it: a render request, not a Handoff.

#include <cstdint>
#include <fstream>
#include <future>
#include <thread>

#include "e2e/remote_render/remote_render_scene.hpp"
#include "fakes/fl_studio/rendered_wav.hpp"
#include "core/time.hpp"
#include "node_records/journal.hpp"
#include "node_runtime/recovery.hpp"

namespace brisel::remote_render_e2e {
namespace {

namespace nr = node_runtime;
using Clock = std::chrono::steady_clock;

// A page command through the bridge at `url`, for a call that may outlive its client.
json invoke_at(const std::string& url, const std::string& command, const json& args) {
  httplib::Client bridge(url.substr(0, url.size() - 1));
  bridge.set_read_timeout(std::chrono::seconds(240));
  auto res = bridge.Post("/__brisel/invoke", json{{"cmd", command}, {"args", args}}.dump(), "application/json");
  if (!res) return json{{"ok", false}, {"error", "no reply"}};
  return json::parse(res->body, nullptr, false);
}

// A service reply through the page's facade, without its envelope.
json facade(UserClient& client, const std::string& method, const std::string& path, const json& body = nullptr) {
  json args{{"method", method}, {"path", path}};
  if (!body.is_null()) args["body"] = body;
  json value = value_of(client.invoke("production_authenticated_request", args), method + " " + path);
  return value.is_object() && value.contains("data") ? value["data"] : value;
}

// Waits up to `limit` for `done`, checking every 100 ms.
template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// The ids of the running FL Studio processes whose command line names a path under `folder`.
std::vector<pid_t> fl_studio_renders_under(const fs::path& folder) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can end while it is read, and the read then fails: it is not running any more.
    std::string cmdline;
    try {
      cmdline = read_all(entry.path() / "cmdline");
    } catch (const std::exception&) {
      continue;
    }
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find("FL64.exe") != std::string::npos && cmdline.find(folder.string()) != std::string::npos)
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

class NodeTwoClients : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x.ok()) GTEST_SKIP() << "Xvfb is not available";
    service = fakes::ProductionService::start();
    ASSERT_FALSE(service->origin().empty());
    auto created = platform::TempDir::create(fs::temp_directory_path(), "brisel-node-two-clients-");
    ASSERT_TRUE(created);
    dir.emplace(std::move(*created));
    fs::copy(fs::path(BRISEL_TEST_BIN_DIR) / "program-files", dir->path() / "program-files",
             fs::copy_options::recursive);
    service->control("/__control/browser",
                     {{"provider_key", "google"}, {"subject", "avery"}, {"display_name", "Avery"}});
    service->control("/__control/browser",
                     {{"provider_key", "github"}, {"subject", "blake"}, {"display_name", "Blake"}});

    avery = std::make_unique<UserClient>(x.display(), dir->path() / "avery", *service);
    ASSERT_TRUE(avery->bridged());
    ASSERT_NO_FATAL_FAILURE(start_blake("0.3"));
    const json a = value_of(avery->invoke("start_production_sign_in", {{"providerKey", "google"}}), "Avery signs in");
    const json b = value_of(blake->invoke("start_production_sign_in", {{"providerKey", "github"}}), "Blake signs in");
    ASSERT_TRUE(a.is_object() && b.is_object());
    avery_user = a["user"]["id"];
    blake_user = b["user"]["id"];
    blake_device = b["device"]["id"];

    // Avery asks Blake by his people code; Blake accepts. Both publish a device key.
    facade(*avery, "POST", "/v1/people", {{"people_code", b["user"]["people_code"]}});
    const json people = facade(*blake, "GET", "/v1/people");
    ASSERT_EQ(people["incoming"].size(), 1u) << people.dump();
    facade(*blake, "POST",
           "/v1/people/requests/" + people["incoming"][0]["relationship_id"].get<std::string>() + "/accept");
    value_of(avery->invoke("ensure_transport_key"), "Avery's ensure_transport_key");
    value_of(blake->invoke("ensure_transport_key"), "Blake's ensure_transport_key");

    // Blake makes his device a Render Node; Avery sees it.
    const json registration = value_of(blake->invoke("node_runtime_opt_in"), "opt-in");
    ASSERT_TRUE(registration.is_object());
    EXPECT_EQ(registration["state"], "available") << registration.dump();
    EXPECT_EQ(registration["device_id"], blake_device);
    node_id = registration["node_id"];
    const json nodes = value_of(avery->invoke("list_visible_execution_nodes"), "nodes");
    ASSERT_TRUE(nodes.is_array() && nodes.size() == 1u) << nodes.dump();
    EXPECT_EQ(nodes[0]["node_id"], node_id);

    source = avery->home() / "Projects/Night Drive.flp";
    fs::create_directories(source.parent_path());
    std::ofstream(source, std::ios::binary) << "FLhd-night-drive-" << std::string(5000, 'p');
  }

  // Blake's client, on his home of before when there is one, with FL Studio's renders taking
  // `render_seconds` and the node's presence and lease renewals every half second.
  void start_blake(const std::string& render_seconds) {
    const fs::path root = dir->path() / "blake";
    fs::remove(root / "bridge-url");
    blake = std::make_unique<UserClient>(
        x.display(), root, *service,
        std::vector<std::string>{"ProgramFiles=" + (dir->path() / "program-files").string(),
                                 "BRISEL_FL_STUDIO_RENDER_SECONDS=" + render_seconds,
                                 "BRISEL_TEST_NODE_INTERVAL_MS=500"});
    ASSERT_TRUE(blake->bridged());
    if (blake_device.empty()) return;
    // The page reads the session and the node's state when it opens: Blake's stored session
    // and his registration of before hold.
    // A summary asked while the client is still restoring the stored session is told to ask again.
    json summary = blake->invoke("production_session_summary");
    while (summary.value("error", json::object()).value("code", "") == "session_restore_pending")
      summary = blake->invoke("production_session_summary");
    const json session = value_of(summary, "session");
    ASSERT_TRUE(session.is_object()) << session.dump();
    EXPECT_EQ(session["device"]["id"], blake_device) << session.dump();
    const json status = value_of(blake->invoke("node_runtime_status"), "status");
    EXPECT_TRUE(status.value("enabled", false)) << status.dump();
  }
  // Blake's node runtime folder in his roaming application data.
  fs::path node_root() const {
    return dir->path() / "blake/home/.config/app.brisel.client" / nr::node_runtime_folder_name;
  }

  // Avery asks Blake's node for a full export of her project; the job. Its input goes through
  // the relay: the client offers a render input to the relay only, and should it ever ask for a
  // peer-to-peer session, the service has none to give.
  std::string request_render(const std::string& operation_id) {
    const fs::path package = write_collector_package(avery->home(), source, ++packages);
    service->add_fault({{"method", "POST"},
                        {"path", "/v1/p2p/sessions"},
                        {"status", 503},
                        {"times", 100},
                        {"body", json{{"error", {{"code", "server_unavailable"}, {"message", "m"}}}}.dump()}});
    const json reply = avery->invoke("request_remote_render_from_review",
                                     {{"request", full_export_request(operation_id, node_id, source, package)}});
    service->control("/__control/faults/clear", json::object());
    const json value = value_of(reply, "request " + operation_id);
    const json render = value.is_object() ? value["remote_render"] : json();
    EXPECT_EQ(render["state"], "requested") << value.dump();
    EXPECT_EQ(render["job_state"], "awaiting_approval") << value.dump();
    EXPECT_FALSE(fs::exists(package));
    // No peer-to-peer session was opened: the input was uploaded to the relay.
    EXPECT_TRUE(service->control("/__control/p2p/sessions").empty());
    return render.is_object() ? render.value("job_id", "") : "";
  }

  // Blake finds the job in his list, approves and claims it; its input is not offered peer to
  // peer, so the receipt is not ready. The claimed attempt.
  std::uint32_t approve_and_claim(const std::string& job) {
    const json listed = value_of(blake->invoke("node_runtime_list_jobs"), "list jobs");
    const auto row = std::find_if(listed.begin(), listed.end(), [&](const json& j) { return j["job_id"] == job; });
    EXPECT_NE(row, listed.end()) << listed.dump();
    if (row != listed.end()) {
      EXPECT_EQ((*row)["state"], "awaiting_approval");
      EXPECT_EQ((*row)["requester_user_id"], avery_user);
    }
    EXPECT_EQ(value_of(blake->invoke("node_runtime_approve_job", {{"jobId", job}}), "approve")["state"], "approved");
    return claim(job);
  }
  std::uint32_t claim(const std::string& job) {
    const json claimed = value_of(blake->invoke("node_runtime_claim_approved_job", {{"jobId", job}}), "claim");
    EXPECT_EQ(claimed["state"], "claimed") << claimed.dump();
    const std::uint32_t attempt = claimed.value("attempt", 0u);
    const json received = value_of(
        blake->invoke("node_runtime_receive_approved_input", {{"jobId", job}, {"attempt", attempt}}), "receive");
    EXPECT_EQ(received["state"], "not_ready") << received.dump();
    return attempt;
  }
  json run(const std::string& job, std::uint32_t attempt) {
    return blake->invoke("node_runtime_run_approved_job", {{"request", {{"job_id", job}, {"attempt", attempt}}}});
  }

  // The stand-in's peer-to-peer session that Blake's device offered, once there is one.
  json blake_session() {
    for (const json& row : service->control("/__control/p2p/sessions"))
      if (row["creator_device_id"] == blake_device) return row;
    return json();
  }

  // The operation as Avery's private journal holds it.
  json journaled(const std::string& operation_id) {
    const json journal = json::parse(
        read_all(avery->home() / ".local/share/app.brisel.client/private-remote-render-v1/remote-render-journal.json"),
        nullptr, false);
    if (journal.is_object() && journal["operations"].is_array())
      for (const auto& op : journal["operations"])
        if (op["operation_id"] == operation_id) return op;
    return json();
  }

  json service_job(const std::string& job) {
    for (const json& j : service->control("/__control/render-jobs"))
      if (j["job_id"] == job) return j;
    return json();
  }

  // Avery finds the job committed and completes it to `name` in her music folder: the WAV FL
  // Studio rendered of her project, verified, and nothing else beside it.
  void expect_completed(const std::string& operation_id, const std::string& name) {
    const json refreshed = value_of(avery->invoke("get_remote_render", {{"operationId", operation_id}}), "refresh");
    EXPECT_EQ(refreshed["job_state"], "committed") << refreshed.dump();
    const fs::path target = avery->home() / "Music" / name;
    fs::create_directories(target.parent_path());
    const json done = value_of(
        avery->invoke("complete_remote_render", {{"operationId", operation_id}, {"destination", target.string()}}),
        "complete");
    const std::string wav = fakes::rendered_wav(read_all(source));
    EXPECT_EQ(read_all(target), wav);
    EXPECT_EQ(done["wav_sha256"], digest::sha256_hex(wav)) << done.dump();
    EXPECT_EQ(names_in(target.parent_path()).count(name), 1u);
    for (const auto& n : names_in(target.parent_path())) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
    const json listed = value_of(avery->invoke("list_remote_renders"), "list");
    const auto row =
        std::find_if(listed.begin(), listed.end(), [&](const json& r) { return r["operation_id"] == operation_id; });
    ASSERT_NE(row, listed.end()) << listed.dump();
    EXPECT_EQ((*row)["state"], "completed");
  }

  // The files under Blake's node runtime folder; none holds Avery's project or a render of it.
  std::set<std::string> node_files_without_plaintext() {
    std::set<std::string> out;
    const std::string project = read_all(source);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(node_root(), ec); it != fs::recursive_directory_iterator(); ++it) {
      const fs::path relative = fs::relative(it->path(), node_root());
      out.insert(relative.string());
      if (!it->is_regular_file()) continue;
      const std::string bytes = read_all(it->path());
      EXPECT_EQ(bytes.find(project.substr(0, 64)), std::string::npos) << relative;
      EXPECT_NE(bytes.substr(0, 4), "RIFF") << relative;
    }
    return out;
  }

  static std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
    return out;
  }

  testing::XvfbSession x;
  std::unique_ptr<fakes::ProductionService> service;
  std::optional<platform::TempDir> dir;
  std::unique_ptr<UserClient> avery, blake;
  std::string avery_user, blake_user, blake_device, node_id;
  fs::path source;
  int packages = 0;
};

TEST_F(NodeTwoClients, AJobRenderedOnTheNodeIsMaterialisedAtTheRequester) {
  // The direct path is what this test is about: a machine busy with other tests must not run
  // the node's direct window out before Avery's receive answers.
  service->control("/__control/p2p/config", {{"direct_window_ms", 60000}});
  const std::string op = "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";
  const std::string job = request_render(op);
  ASSERT_FALSE(job.empty());
  const std::uint32_t attempt = approve_and_claim(job);
  EXPECT_EQ(attempt, 1u);
  // Between the receipt and the run no flow renews the attempt's lease; the node's presence
  // pass does. From here the service grants short leases: the run starts after one of them has
  // ended, under the lease the service granted last (long again from then on).
  auto lease_end = [&] {
    const json end = service_job(job)["lease_expires_at"];
    return end.is_string() ? time::parse_rfc3339(end.get<std::string>()) : std::nullopt;
  };
  // Eight seconds leave a busy machine room for several of the node's renewals (every 500 ms
  // here) before a lease runs out.
  service->control("/__control/config", {{"render_lease_ttl_seconds", 8}});
  std::optional<time::UtcTime> short_end;
  auto renewed_short = [&] {
    short_end = lease_end();
    return short_end && *short_end < time::system_clock().now().plus_seconds(60);
  };
  ASSERT_TRUE(eventually(renewed_short, std::chrono::seconds(30))) << "not renewed: " << service_job(job).dump();
  ASSERT_TRUE(eventually([&] { return *short_end < time::system_clock().now(); }));
  service->control("/__control/config", {{"render_lease_ttl_seconds", 120}});
  const auto renewed_until = lease_end();
  ASSERT_TRUE(renewed_until && time::system_clock().now() < *renewed_until) << service_job(job).dump();

  // Blake's run renders and offers its output peer to peer, then waits in the send until
  // Avery's receive joins the session.
  const std::string url = blake->url();
  auto running = std::async(std::launch::async, [url, job, attempt] {
    return invoke_at(url, "node_runtime_run_approved_job", {{"request", {{"job_id", job}, {"attempt", attempt}}}});
  });
  json session;
  ASSERT_TRUE(eventually([&] { return (session = blake_session()).is_object(); })) << "Blake's node offered no session";
  const json received = avery->invoke("receive_remote_render_output", {{"operationId", op}});
  EXPECT_TRUE(received.value("ok", false)) << received.dump();
  const json output = value_of(running.get(), "run");
  ASSERT_TRUE(output.is_object());
  EXPECT_EQ(output["job_id"], job);
  EXPECT_EQ(output["output_kind"], "full_project_render") << output.dump();
  // The ciphertext went directly to Avery, whose receipt committed it: the node uploaded no part
  // and made no commit of its own.
  const json settled = blake_session();
  EXPECT_EQ(settled["session_id"], session["session_id"]);
  EXPECT_EQ(settled["state"], "completed") << settled.dump();
  EXPECT_EQ(settled["selected_transport"], "p2p_direct") << settled.dump();
  const std::string artifact = output["artifact_id"];
  EXPECT_TRUE(service->requests_to("PUT", "/v1/artifacts/" + artifact + "/parts/0").empty());
  EXPECT_TRUE(service->requests_to("POST", "/v1/artifacts/" + artifact + "/commit").empty());
  // The node fetched its input from the relay and committed its output for the attempt.
  const json served = service_job(job);
  EXPECT_EQ(served["state"], "committed") << served.dump();
  std::vector<std::string> moves;
  for (const json& t : served["transitions"]) moves.push_back(t["state"]);
  EXPECT_EQ(moves, (std::vector<std::string>{"input_staging", "running", "output_verifying", "output_packaging",
                                             "committed"}));
  const auto created = service->requests_to("POST", "/v1/render-jobs");
  ASSERT_EQ(created.size(), 1u);
  const std::string input = json::parse(created[0]["body"].get<std::string>())["input_artifact_id"];
  EXPECT_EQ(service->requests_to("POST", "/v1/artifacts/" + input + "/download").size(), 1u);
  const json rows = value_of(blake->invoke("node_runtime_list_jobs"), "list after the run");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["state"], "committed");

  expect_completed(op, "Night Drive (remote).wav");
  // The completion took the ciphertext from Avery's custody, never from the relay.
  EXPECT_TRUE(service->requests_to("GET", "/v1/artifacts/" + artifact + "/content").empty());
  EXPECT_EQ(journaled(op)["completion"]["committed_transport"], "p2p_direct") << journaled(op).dump();
  // Nothing of the job is left on the node but its journal.
  for (const auto& name : node_files_without_plaintext()) EXPECT_TRUE(name.starts_with("journal.")) << name;
}

// A render request is the node's input, not a Handoff: Blake's incoming list leaves it out, and
// his page counts and lists only the project Avery sent him beside it.
TEST_F(NodeTwoClients, ARenderRequestIsNoHandoffForTheNodesOwner) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  ASSERT_FALSE(request_render("6b7c8d9e-0f1a-4b2c-8d3e-4f5a6b7c8d9e").empty());
  EXPECT_EQ(value_of(blake->invoke("list_incoming_handoffs"), "Blake's incoming"), json::array());

  // Avery sends Blake a project of her own through the relay.
  const fs::path package = write_collector_package(avery->home(), source, ++packages);
  service->add_fault({{"method", "POST"},
                      {"path", "/v1/p2p/sessions"},
                      {"status", 503},
                      {"times", 100},
                      {"body", json{{"error", {{"code", "server_unavailable"}, {"message", "m"}}}}.dump()}});
  const json request{{"collector_zip_path", package.string()},
                     {"source_fingerprint_sha256", digest::sha256_hex(read_all(source))},
                     {"project_id", nullptr},
                     {"project_display_name", "Summer Sketch"},
                     {"parent_revision_id", nullptr},
                     {"authorization",
                      {{"kind", "friend"}, {"recipient_user_id", blake_user}, {"recipient_device_id", blake_device}}}};
  const json sent = value_of(avery->invoke("send_encrypted_revision", {{"request", request}}), "send");
  service->control("/__control/faults/clear", json::object());
  EXPECT_EQ(sent["state"], "committed_artifact_relay") << sent.dump();

  const std::string source_dir = BRISEL_SOURCE_DIR;
  const std::string command = "node '" + source_dir + "/tests/e2e/node_runtime/waiting_cues.mjs' '" + source_dir +
                              "/frontend' '" + blake->url() + "index.html' 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << output;
  }
  const auto start = output.find("{\"cues\"");
  ASSERT_NE(start, std::string::npos) << output;
  const json seen = json::parse(output.substr(start, output.find('\n', start) - start));
  EXPECT_EQ(seen["cues"], json({{"renderNode", "1"}, {"quickHandoff", "1"}})) << seen.dump();
  ASSERT_EQ(seen["listed"].size(), 1u) << seen.dump();
  EXPECT_TRUE(seen["listed"][0].get<std::string>().starts_with("Summer Sketch from Avery · ")) << seen.dump();
}

TEST_F(NodeTwoClients, ANodeKilledMidRenderSettlesAndASecondAttemptFinishes) {
  // The output's session is told to fall back to the relay (when the node first reads it, after
  // a short direct window): Avery completes the render from there.
  service->control("/__control/render-jobs/config", {{"output_p2p", "fallback"}});
  service->control("/__control/p2p/config", {{"direct_window_ms", 3000}});
  // Blake's renders now take long enough to be cut short.
  blake.reset();
  ASSERT_NO_FATAL_FAILURE(start_blake("300"));
  const std::string op = "6b7c8d9e-0f1a-4b2c-9d3e-4f5a6b7c8d9e";
  const std::string job = request_render(op);
  ASSERT_FALSE(job.empty());
  const std::uint32_t first = approve_and_claim(job);
  ASSERT_EQ(first, 1u);

  const std::string url = blake->url();
  auto running = std::async(std::launch::async, [url, job, first] {
    return invoke_at(url, "node_runtime_run_approved_job", {{"request", {{"job_id", job}, {"attempt", first}}}});
  });
  ASSERT_TRUE(eventually([&] { return !fl_studio_renders_under(node_root()).empty(); })) << "FL Studio never rendered";
  EXPECT_EQ(service_job(job)["state"], "running");
  // The node's folder holds the decrypted project while FL Studio renders it.
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(node_root(), ec); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file() && read_all(it->path()) == read_all(source)) return true;
    return false;
  }));

  // Blake's client is killed; FL Studio goes with it, and the run never answers.
  blake.reset();
  EXPECT_EQ(running.get().value("error", ""), "no reply");
  EXPECT_TRUE(eventually([&] { return fl_studio_renders_under(node_root()).empty(); }, std::chrono::seconds(30)));

  // The next start settles the attempt as interrupted and leaves nothing of Avery's project.
  ASSERT_NO_FATAL_FAILURE(start_blake("0.3"));
  auto records = nr::load_node_journal(node_root() / "journal.json");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().job_id, job);
  EXPECT_EQ(records->front().attempt, first);
  EXPECT_EQ(records->front().state, nr::NodeJobState::interrupted);
  for (const auto& name : node_files_without_plaintext()) EXPECT_TRUE(name.starts_with("journal.")) << name;

  // While the first attempt's lease lasts the job cannot be claimed again; once it lapses, the
  // service gives the job back and a second attempt renders it.
  const json refused = blake->invoke("node_runtime_claim_approved_job", {{"jobId", job}});
  EXPECT_FALSE(refused.value("ok", true)) << refused.dump();
  service->control("/__control/render-jobs/" + job + "/expire-lease", json::object());
  EXPECT_EQ(service_job(job)["safe_failure_code"], "lease_expired_recoverable");
  const std::uint32_t second = claim(job);
  EXPECT_EQ(second, 2u);
  const json output = value_of(run(job, second), "second run");
  EXPECT_EQ(output["job_id"], job);
  const json served = service_job(job);
  EXPECT_EQ(served["state"], "committed") << served.dump();
  EXPECT_EQ(served["attempt"], 2);
  // The killed attempt never reported an end; the second one went through every state.
  std::vector<std::string> moves;
  for (const json& t : served["transitions"])
    moves.push_back(std::to_string(t["attempt"].get<int>()) + " " + t["state"].get<std::string>());
  EXPECT_EQ(moves, (std::vector<std::string>{"1 input_staging", "1 running", "2 input_staging", "2 running",
                                             "2 output_verifying", "2 output_packaging", "2 committed"}));

  EXPECT_EQ(blake_session()["state"], "fallback");
  const std::string artifact = output["artifact_id"];
  EXPECT_EQ(service->requests_to("POST", "/v1/artifacts/" + artifact + "/commit").size(), 1u);

  expect_completed(op, "Night Drive (second attempt).wav");
  EXPECT_FALSE(service->requests_to("GET", "/v1/artifacts/" + artifact + "/content").empty());
  EXPECT_EQ(journaled(op)["completion"]["committed_transport"], "artifact_relay") << journaled(op).dump();
  for (const auto& name : node_files_without_plaintext()) EXPECT_TRUE(name.starts_with("journal.")) << name;
}

}  // namespace
}  // namespace brisel::remote_render_e2e
