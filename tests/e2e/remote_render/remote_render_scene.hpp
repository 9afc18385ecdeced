// The remote render e2e tests' common scene: Avery signed in on the real client under Xvfb, a
// Render Node of a collaborator's played by the stand-in's control routes and the node output
// harness, and helpers to request, claim, deliver and inspect.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <set>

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
  testing_support::write_zip(
      package, {testing_support::ZipEntry::file(
                    "brisel-manifest.json", R"({"source":{"sha256":")" + digest::sha256_hex(read_all(source)) + R"("}})"),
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
  void SetUp() override {
    if (!x.ok()) GTEST_SKIP() << "Xvfb is not available";
    service = fakes::ProductionService::start();
    ASSERT_FALSE(service->origin().empty());
    auto created = platform::TempDir::create(fs::temp_directory_path(), "brisel-remote-export-e2e-");
    ASSERT_TRUE(created);
    dir.emplace(std::move(*created));
    service->control("/__control/browser", {{"provider_key", "google"}, {"subject", "avery"}, {"display_name", "Avery"}});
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
    node_id = service->control("/__control/execution-nodes", {{"owner_user_id", "usr_blake"}, {"device_id", "dev_node"}})
                  ["node_id"];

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
    const fs::path node = dir->path() / "node";
    fs::create_directories(node);
    std::ofstream(node / "claim.json") << claim.dump();
    std::ofstream(node / "mix.wav", std::ios::binary) << wav;
    return testing_support::run_program(
        {std::string(BRISEL_TEST_BIN_DIR) + "/brisel-node-output-harness", "deliver", "--claim",
         (node / "claim.json").string(), "--payload", (node / "mix.wav").string(), "--kind", "full_project_render"},
        node / "scratch",
        {"BRISEL_TEST_SERVICE_ORIGIN=" + service->origin(), "BRISEL_TEST_SERVICE_CA=" + service->ca_file(),
         "BRISEL_TEST_BEARER_FILE=" + (dir->path() / "bearer").string()});
  }
  // Claims, delivers and commits the job; the output record.
  json deliver_and_commit(const std::string& job, const std::string& wav) {
    const json claim = claim_and_run(job);
    auto run = deliver(claim, wav);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const json out = json::parse(run.out, nullptr, false);
    EXPECT_EQ(control(job, "transition", {{"attempt", claim["attempt"]}, {"state", "committed"}, {"output", out}})["state"],
              "committed");
    return out.is_object() ? out["node_job_output"] : json();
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

  testing::XvfbSession x;
  std::unique_ptr<fakes::ProductionService> service;
  std::optional<platform::TempDir> dir;
  std::unique_ptr<UserClient> avery;
  std::string avery_user, owner_bearer, node_id;
  fs::path source, package;
  int packages = 0;
};

}  // namespace brisel::remote_render_e2e
