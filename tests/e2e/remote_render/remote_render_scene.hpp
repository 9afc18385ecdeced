// The remote render e2e tests' common scene: Avery signed in on the real client under Xvfb, a
// Render Node of a collaborator's played by the stand-in's control routes and the node output
// harness, and helpers to review, request, claim, deliver (by relay or peer to peer) and inspect.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "core/digest.hpp"
#include "e2e/handoff_view/user_client.hpp"
#include "encrypted_transfer/age.hpp"
#include "integration/encrypted_transfer/run.hpp"
#include "platform/safe_fs.hpp"
#include "unit/encrypted_transfer/zip_builder.hpp"

namespace brisel::remote_render_e2e {

using handoff_e2e::json;
using handoff_e2e::UserClient;
namespace fs = std::filesystem;
namespace age = encrypted_transfer::age;

inline std::string le32(std::uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

// A mono 16-bit PCM WAV of `frames` frames.
inline std::string wav_of(std::uint32_t frames, char sample) {
  const std::string data(frames * 2, sample);
  const std::string fmt = "fmt " + le32(16) + std::string("\x01\x00\x01\x00", 4) + le32(44100) + le32(88200) +
                          std::string("\x02\x00\x10\x00", 4);
  const std::string body = "WAVE" + fmt + "data" + le32(static_cast<std::uint32_t>(data.size())) + data;
  return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An FLP whose data chunk holds the Engine stand-in's event lines.
inline std::string stand_in_flp(const std::string& events) {
  return "FLhd" + le32(6) + std::string("\x00\x00\x01\x00\x60\x00", 6) + "FLdt" +
         le32(static_cast<std::uint32_t>(events.size())) + events;
}

inline json value_of(const json& reply, const std::string& what) {
  EXPECT_TRUE(reply.is_object() && reply.value("ok", false)) << what << ": " << reply.dump();
  return reply.is_object() && reply.contains("value") ? reply["value"] : json();
}

// The `n`-th package of the project at `source`, where the client's packaging leaves it in the
// data folder of the client at `home`: its Collector ZIP, whose manifest names the project's
// digest.
inline fs::path write_collector_package(const fs::path& home, const fs::path& source, int n) {
  const fs::path package =
      home / ".local/share/app.brisel.client/handoff-packages" / ("pkg-" + std::to_string(n)) / "project-handoff.zip";
  fs::create_directories(package.parent_path());
  testing_support::write_zip(package, {testing_support::ZipEntry::file(
                                           "brisel-manifest.json", R"({"source":{"sha256":")" +
                                                                       digest::sha256_hex(read_all(source)) + R"("}})"),
                                       testing_support::ZipEntry::file(source.filename().string(), read_all(source))});
  return package;
}

// The request of a full export of the project at `source` by the node, from its package.
inline json full_export_request(const std::string& operation_id, const std::string& node_id, const fs::path& source,
                                const fs::path& package) {
  return json{{"operation_id", operation_id},
              {"review_operation_id", nullptr},
              {"consumer_intent", "remote_full_export"},
              {"execution_node_id", node_id},
              {"source_path", source.string()},
              {"collector_zip_path", package.string()},
              {"project_id", nullptr},
              {"project_display_name", source.stem().string()},
              {"parent_revision_id", nullptr}};
}

// Avery, signed in on the real client with a published transport key, and a Render Node of
// Blake's (a collaborator) whose device has a transport key of its own.
class RemoteRenderScene : public ::testing::Test {
 protected:
  // A command on one operation. The client's background sweep holds the operation while it
  // looks at the job or takes its output, and a command meanwhile is refused as busy
  // ("concurrency"); the page, like its user, calls again.
  json invoke_on(const std::string& command, const json& args) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (;;) {
      json reply = avery->invoke(command, args);
      const bool busy = reply.is_object() && !reply.value("ok", true) && reply["error"].is_object() &&
                        reply["error"].value("phase", "") == "concurrency";
      if (!busy || std::chrono::steady_clock::now() > deadline) return reply;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  void SetUp() override {
    if (!x.ok()) GTEST_SKIP() << "Xvfb is not available";
    service = fakes::ProductionService::start();
    ASSERT_FALSE(service->origin().empty());
    auto created = platform::TempDir::create(fs::temp_directory_path(), "brisel-remote-export-e2e-");
    ASSERT_TRUE(created);
    dir.emplace(std::move(*created));
    service->control("/__control/browser",
                     {{"provider_key", "google"}, {"subject", "avery"}, {"display_name", "Avery"}});
    avery = std::make_unique<UserClient>(x.display(), dir->path() / "avery", *service);
    ASSERT_TRUE(avery->bridged());
    const json signed_in = value_of(avery->invoke("start_production_sign_in", {{"providerKey", "google"}}), "sign in");
    ASSERT_TRUE(signed_in.is_object());
    avery_user = signed_in["user"]["id"];
    value_of(avery->invoke("ensure_transport_key"), "ensure_transport_key");

    const json owner = service->control("/__control/sessions", {{"user_id", "usr_blake"}, {"device_id", "dev_node"}});
    owner_bearer = owner["access_token"];
    std::ofstream(dir->path() / "bearer") << owner_bearer << "\n";
    service->control("/__control/relationships", {{"requester_id", avery_user}, {"addressee_id", "usr_blake"}});
    int status = 0;
    service->call("PUT", "/v1/devices/dev_node/transport-key", owner_bearer,
                  {{"algorithm", "age-x25519"},
                   {"envelope_version", "brisel-age-x25519-v1"},
                   {"key_version", 1},
                   {"public_recipient", age::recipient_text(age::recipient_of(age::generate_identity()))}},
                  &status);
    ASSERT_EQ(status, 200);
    node_id = service->control("/__control/execution-nodes",
                               {{"owner_user_id", "usr_blake"}, {"device_id", "dev_node"}})["node_id"];

    // The project, and its Collector ZIP where the client's packaging leaves it, whose manifest
    // names the project's digest.
    source = avery->home() / "Projects/Night Drive.flp";
    fs::create_directories(source.parent_path());
    std::ofstream(source, std::ios::binary) << "FLhd-night-drive-" << std::string(5000, 'p');
  }

  // A fresh package of the project, as the packaging step leaves one for each send.
  void make_package() { package = write_collector_package(avery->home(), source, ++packages); }

  // Asks the node for a full export; the request's reply.
  json request(const std::string& operation_id) {
    const json r = full_export_request(operation_id, node_id, source, package);
    return avery->invoke("request_remote_render_from_review", {{"request", r}});
  }
  json requested(const std::string& operation_id) {
    make_package();
    const json value = value_of(request(operation_id), "request " + operation_id);
    EXPECT_EQ(value["remote_render"]["state"], "requested") << value.dump();
    // The sent package is not kept.
    EXPECT_FALSE(fs::exists(package));
    return value["remote_render"];
  }

  json control(const std::string& job, const std::string& step, const json& body = json::object()) {
    return service->control("/__control/render-jobs/" + job + "/" + step, body);
  }
  // The node approves and claims the job and renders up to packaging; the claim.
  json claim_and_run(const std::string& job) {
    EXPECT_EQ(control(job, "approve")["state"], "approved");
    json claim = control(job, "claim");
    for (const char* state : {"input_staging", "running", "output_verifying", "output_packaging"})
      EXPECT_EQ(control(job, "transition", {{"attempt", claim["attempt"]}, {"state", state}})["state"], state);
    return claim;
  }
  // The node's delivery of `wav` under the claim, by the harness.
  testing_support::RunResult deliver(const json& claim, const std::string& wav) {
    const Harness h = harness(claim, wav, {});
    return testing_support::run_program(h.argv, h.scratch, h.env);
  }
  // The node's delivery of `wav` under the claim, over the session's data channel ("any": every
  // ICE candidate of the node's side, "relay": relayed ones only), on a thread of its own.
  std::future<testing_support::RunResult> deliver_p2p(const json& claim, const std::string& wav,
                                                      const std::string& ice) {
    const Harness h = harness(claim, wav, {"--p2p", ice});
    return std::async(std::launch::async, [h] { return testing_support::run_program(h.argv, h.scratch, h.env); });
  }
  // Claims, delivers and commits the job; the output record.
  json deliver_and_commit(const std::string& job, const std::string& wav) {
    const json claim = claim_and_run(job);
    auto run = deliver(claim, wav);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const json out = json::parse(run.out, nullptr, false);
    EXPECT_EQ(
        control(job, "transition", {{"attempt", claim["attempt"]}, {"state", "committed"}, {"output", out}})["state"],
        "committed");
    return out.is_object() ? out["node_job_output"] : json();
  }

  // The stand-in's peer-to-peer sessions of the node's device.
  json node_sessions() {
    json out = json::array();
    for (const auto& row : service->control("/__control/p2p/sessions"))
      if (row["creator_device_id"] == "dev_node") out.push_back(row);
    return out;
  }
  // Waits (generously: CI is slow) until the node has offered its session; the session.
  json offered_session() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const json sessions = node_sessions();
      if (!sessions.empty() || std::chrono::steady_clock::now() > give_up)
        return sessions.empty() ? json() : sessions[0];
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // The operation as the client's private journal holds it.
  json journaled(const std::string& operation_id) {
    const json journal = json::parse(
        read_all(avery->home() / ".local/share/app.brisel.client/private-remote-render-v1/remote-render-journal.json"),
        nullptr, false);
    if (journal.is_object() && journal["operations"].is_array())
      for (const auto& op : journal["operations"])
        if (op["operation_id"] == operation_id) return op;
    return json();
  }

  // The project, reviewed by the Engine for a recipient that renders it whole.
  void review(const std::string& review_id) {
    std::ofstream(source, std::ios::binary | std::ios::trunc)
        << stand_in_flp("version 24.2\nplugin vst3 Serum\ninsert 1 Lead\n");
    const json capability = {{"plugins", json::array()},
                             {"standin", {{"disposition", "executable_full_render"}, {"stems", 2}}}};
    const json reviewed = value_of(avery->invoke("review_resolution_project", {{"operationId", review_id},
                                                                               {"source", source.string()},
                                                                               {"recipientCapability", capability},
                                                                               {"overrides", json::array()}}),
                                   "review");
    ASSERT_EQ(reviewed["data"]["execution"]["disposition"], "executable_full_render") << reviewed.dump();
  }
  // Asks the node to freeze the project as reviewed by `review_id`, from a fresh package; the
  // request's reply.
  json request_freeze(const std::string& operation_id, const std::string& review_id) {
    make_package();
    const json r{{"operation_id", operation_id},
                 {"review_operation_id", review_id},
                 {"consumer_intent", "remote_freeze"},
                 {"execution_node_id", node_id},
                 {"source_path", nullptr},
                 {"collector_zip_path", package.string()},
                 {"project_id", nullptr},
                 {"project_display_name", "Night Drive"},
                 {"parent_revision_id", nullptr}};
    return avery->invoke("request_remote_render_from_review", {{"request", r}});
  }

  json job_state(const std::string& job) {
    const json jobs = service->state()["render_jobs"];
    for (const auto& j : jobs)
      if (j["job_id"] == job) return j;
    return json();
  }
  std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
    return out;
  }

  // One run of the harness: the claim and the WAV written where the node keeps them.
  struct Harness {
    std::vector<std::string> argv, env;
    fs::path scratch;
  };
  Harness harness(const json& claim, const std::string& wav, const std::vector<std::string>& extra) {
    const fs::path node = dir->path() / "node";
    fs::create_directories(node);
    std::ofstream(node / "claim.json") << claim.dump();
    std::ofstream(node / "mix.wav", std::ios::binary) << wav;
    Harness h{
        {std::string(BRISEL_TEST_BIN_DIR) + "/brisel-node-output-harness", "deliver", "--claim",
         (node / "claim.json").string(), "--payload", (node / "mix.wav").string(), "--kind", "full_project_render"},
        {"BRISEL_TEST_SERVICE_ORIGIN=" + service->origin(), "BRISEL_TEST_SERVICE_CA=" + service->ca_file(),
         "BRISEL_TEST_BEARER_FILE=" + (dir->path() / "bearer").string()},
        node / "scratch"};
    h.argv.insert(h.argv.end(), extra.begin(), extra.end());
    return h;
  }

  testing::XvfbSession x;
  std::unique_ptr<fakes::ProductionService> service;
  std::optional<platform::TempDir> dir;
  std::unique_ptr<UserClient> avery;
  std::string avery_user, owner_bearer, node_id;
  fs::path source, package;
  int packages = 0;
};

}  // namespace brisel::remote_render_e2e
