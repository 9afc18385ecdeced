// Two users on one machine: two real clients, each with its own home and keyring, signed in
// against one production-service stand-in through their loopback page bridges. They become
// collaborators and the recipient publishes its transport key; the sender hands over Collector
// ZIPs, and the recipient receives them through its bridge, or through the Handoff view of the
// real page in headless Chromium.

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "e2e/handoff_view/user_client.hpp"
#include "platform/safe_fs.hpp"
#include "unit/encrypted_transfer/support.hpp"
#include "unit/encrypted_transfer/zip_builder.hpp"

namespace brisel::handoff_e2e {
namespace {

using testing_support::pattern_bytes;
using testing_support::read_file;
using testing_support::ZipEntry;

const std::string fingerprint(64, 'a');

// The value of a command that must succeed.
json value_of(const json& reply, const std::string& what) {
  EXPECT_TRUE(reply.is_object() && reply.value("ok", false)) << what << ": " << reply.dump();
  return reply.is_object() && reply.contains("value") ? reply["value"] : json();
}

// A service reply through the page's facade, without its envelope.
json facade(UserClient& client, const std::string& method, const std::string& path, const json& body = nullptr) {
  json args{{"method", method}, {"path", path}};
  if (!body.is_null()) args["body"] = body;
  json value = value_of(client.invoke("production_authenticated_request", args), method + " " + path);
  return value.is_object() && value.contains("data") ? value["data"] : value;
}

// A Collector ZIP of a project: its manifest, the project, a sample of `sample_bytes` and the
// portable copy.
std::vector<ZipEntry> write_package(const fs::path& path, const std::string& name, std::size_t sample_bytes) {
  std::vector<ZipEntry> entries = {
      ZipEntry::file("brisel-manifest.json", R"({"source":{"sha256":")" + fingerprint + R"("}})"),
      ZipEntry::file(name + ".flp", pattern_bytes(4096, 1)),
      ZipEntry::file("Audio/kick.wav", pattern_bytes(sample_bytes, 2), 0),
      ZipEntry::file("Portable/" + name + ".brisel.flp", pattern_bytes(2048, 3))};
  fs::create_directories(path.parent_path());
  testing_support::write_zip(path, entries);
  return entries;
}

void expect_files(const fs::path& folder, const std::vector<ZipEntry>& entries) {
  for (const auto& e : entries) EXPECT_EQ(read_file(folder / e.name), e.data) << folder / e.name;
}

// Avery and Blake, each signed in on a client of their own, collaborators, Blake's transport
// key published.
class HandoffTwoUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    service = fakes::ProductionService::start();
    ASSERT_TRUE(x.ok());
    auto created = platform::TempDir::create(fs::temp_directory_path(), "brisel-two-users-");
    ASSERT_TRUE(created);
    dir.emplace(std::move(*created));
    service->control("/__control/browser",
                     {{"provider_key", "google"}, {"subject", "avery"}, {"display_name", "Avery"}});
    service->control("/__control/browser",
                     {{"provider_key", "github"}, {"subject", "blake"}, {"display_name", "Blake"}});
    avery = std::make_unique<UserClient>(x.display(), dir->path() / "avery", *service);
    blake = std::make_unique<UserClient>(x.display(), dir->path() / "blake", *service);
    ASSERT_TRUE(avery->bridged() && blake->bridged());

    const json a = value_of(avery->invoke("start_production_sign_in", {{"providerKey", "google"}}), "Avery signs in");
    const json b = value_of(blake->invoke("start_production_sign_in", {{"providerKey", "github"}}), "Blake signs in");
    ASSERT_TRUE(a.is_object() && b.is_object());
    ASSERT_NE(a["user"]["id"], b["user"]["id"]);
    blake_user = b["user"]["id"];
    blake_device = b["device"]["id"];

    // Avery asks Blake by people code; Blake accepts and publishes a transport key.
    ASSERT_TRUE(b["user"]["people_code"].is_string()) << b.dump();
    facade(*avery, "POST", "/v1/people", {{"people_code", b["user"]["people_code"]}});
    const json people = facade(*blake, "GET", "/v1/people");
    ASSERT_EQ(people["incoming"].size(), 1u) << people.dump();
    facade(*blake, "POST",
           "/v1/people/requests/" + people["incoming"][0]["relationship_id"].get<std::string>() + "/accept");
    value_of(blake->invoke("ensure_transport_key"), "ensure_transport_key");
  }

  // Avery sends the package to Blake; the send's reply.
  json send(const fs::path& package, const std::string& name) {
    value_of(avery->invoke("ensure_outgoing_transfer_available"), "ensure_outgoing_transfer_available");
    const json request{
        {"collector_zip_path", package.string()},
        {"source_fingerprint_sha256", fingerprint},
        {"project_id", nullptr},
        {"project_display_name", name},
        {"parent_revision_id", nullptr},
        {"authorization",
         {{"kind", "friend"}, {"recipient_user_id", blake_user}, {"recipient_device_id", blake_device}}}};
    return value_of(avery->invoke("send_encrypted_revision", {{"request", request}}), "send " + name);
  }

  // The service creates no peer-to-peer sessions for the rest of the test: every send takes the
  // relay.
  void relay_only() {
    service->add_fault({{"method", "POST"},
                        {"path", "/v1/p2p/sessions"},
                        {"status", 503},
                        {"times", 1000},
                        {"body", json{{"error", {{"code", "server_unavailable"}, {"message", "m"}}}}.dump()}});
  }

  std::unique_ptr<fakes::ProductionService> service;
  testing::XvfbSession x;
  std::optional<platform::TempDir> dir;
  std::unique_ptr<UserClient> avery, blake;
  std::string blake_user, blake_device;
};

TEST_F(HandoffTwoUsers, ARevisionSentFromOneClientIsReceivedByTheOtherWithTheSameBytes) {
  relay_only();
  const fs::path package = avery->home() / "Packages/night-drive-handoff.zip";
  const auto entries = write_package(package, "Night Drive", 9 * 1024 * 1024 + 17);
  const json sent = send(package, "Night Drive");
  EXPECT_EQ(sent["state"], "committed_artifact_relay") << sent.dump();
  EXPECT_EQ(sent["total_parts"], 2);
  EXPECT_EQ(sent["completed_parts"], sent["total_parts"]);
  EXPECT_TRUE(value_of(avery->invoke("list_interrupted_transfers"), "Avery's interrupted").empty());

  // Blake lists it and receives it into a new folder, with progress.
  const json incoming = value_of(blake->invoke("list_incoming_handoffs"), "list_incoming_handoffs");
  ASSERT_TRUE(incoming.is_array() && incoming.size() == 1u) << incoming.dump();
  EXPECT_EQ(incoming[0]["handoff_id"], sent["handoff_id"]);
  EXPECT_EQ(incoming[0]["sender"]["display_name"], "Avery");
  EXPECT_EQ(incoming[0]["project"]["display_name"], "Night Drive");
  blake->collect_events("brisel://transfer-progress");
  const fs::path destination = blake->home() / "Received/Night Drive";
  const json received = value_of(
      blake->invoke("download_incoming_handoff", {{"handoff", incoming[0]}, {"destination", destination.string()}}),
      "download_incoming_handoff");
  ASSERT_TRUE(received.is_object() && received.contains("workspace")) << received.dump();
  const std::string workspace = received["workspace"]["workspace_path"];
  EXPECT_EQ(fs::weakly_canonical(workspace), fs::weakly_canonical(destination));
  expect_files(workspace, entries);

  // Progress came as events, the download's rising to the whole ciphertext (the decryption and
  // the files written follow with their own counts).
  const auto events = blake->events();
  ASSERT_FALSE(events.empty());
  std::uint64_t last = 0;
  for (const auto& e : events) {
    if (e.value("phase", "") != "downloading") continue;
    EXPECT_GE(e["completed_bytes"].get<std::uint64_t>(), last) << e.dump();
    last = e["completed_bytes"];
    EXPECT_EQ(e["ciphertext_bytes"], received["progress"]["ciphertext_bytes"]);
  }
  EXPECT_EQ(last, received["progress"]["ciphertext_bytes"].get<std::uint64_t>());

  // Blake opens the folder and the project; the home's handlers write down what was opened.
  value_of(blake->invoke("open_received_folder", {{"workspacePath", workspace}}), "open_received_folder");
  ASSERT_EQ(received["workspace"]["project_paths"].size(), 1u) << received.dump();
  const std::string project = received["workspace"]["project_paths"][0];
  value_of(blake->invoke("open_received_project", {{"workspacePath", workspace}, {"projectPath", project}}),
           "open_received_project");
  std::vector<std::string> opened;
  for (int i = 0; i < 100 && opened.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    opened = read_lines(blake->opened_paths());
  }
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(fs::weakly_canonical(opened[0]), fs::weakly_canonical(workspace));
  EXPECT_EQ(fs::path(opened[1]).filename(), fs::path(project).filename());

  // One handoff; nothing left in Blake's journal.
  EXPECT_EQ(service->control("/__control/transfers")["handoffs"].size(), 1u);
  EXPECT_TRUE(value_of(blake->invoke("list_interrupted_transfers"), "Blake's interrupted").empty());
}

TEST_F(HandoffTwoUsers, TheHandoffViewReceivesWithProgressRestartsAndCancels) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  relay_only();
  const std::vector<std::pair<std::string, std::size_t>> projects = {
      {"Night Drive", 20 * 1024 * 1024}, {"Second Light", 1024 * 1024}, {"Third Wave", 1024 * 1024}};
  std::vector<std::vector<ZipEntry>> packages;
  std::vector<std::string> artifacts;
  for (const auto& [name, size] : projects) {
    const fs::path package = avery->home() / "Packages" / (name + ".zip");
    packages.push_back(write_package(package, name, size));
    const json sent = send(package, name);
    ASSERT_EQ(sent["state"], "committed_artifact_relay") << sent.dump();
    artifacts.push_back(sent["artifact_id"]);
  }
  // The service refuses the second and the third download once each.
  for (std::size_t i = 1; i < 3; ++i)
    service->add_fault({{"method", "POST"},
                        {"path", "/v1/artifacts/" + artifacts[i] + "/download"},
                        {"status", 409},
                        {"body", R"({"error":{"code":"artifact_not_available","message":"m"}})"}});

  std::vector<fs::path> destinations;
  for (const auto& [name, size] : projects) destinations.push_back(blake->home() / "Received" / name);
  const std::string source = BRISEL_SOURCE_DIR;
  std::string command = "node '" + source + "/tests/e2e/handoff_view/handoff_page.mjs' '" + source + "/frontend' '" +
                        blake->url() + "index.html'";
  for (const auto& d : destinations) command += " '" + d.string() + "'";
  command += " 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    ASSERT_EQ(pclose(pipe), 0) << output;
  }
  const auto start = output.find("{\"listed\"");
  ASSERT_NE(start, std::string::npos) << output;
  const json seen = json::parse(output.substr(start, output.find('\n', start) - start));

  EXPECT_EQ(seen["listed"].size(), 3u) << seen["listed"];
  EXPECT_NE(seen["listed"][0].get<std::string>().find("from Avery"), std::string::npos) << seen["listed"];
  // The bar moved while the first package came in.
  ASSERT_FALSE(seen["progress"].empty());
  bool partway = false;
  for (const auto& p : seen["progress"])
    if (p["now"].is_string() && p["now"] != "0" && p["now"] != "100") partway = true;
  EXPECT_TRUE(partway) << seen["progress"].dump();
  EXPECT_NE(seen["receivedRow"].get<std::string>().find("1 verified FL Studio project file"), std::string::npos);
  expect_files(destinations[0], packages[0]);
  std::vector<std::string> opened;
  for (int i = 0; i < 100 && opened.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    opened = read_lines(blake->opened_paths());
  }
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(fs::weakly_canonical(opened[0]), fs::weakly_canonical(destinations[0]));

  // The sentence, and under it the failure's own message and codes.
  EXPECT_EQ(
      seen["failedText"],
      "Handoff failed authentication or safe materialization. No partial workspace was kept."
      "The encrypted transfer could not be completed safely. (transfer_outcome_unknown / artifact_not_available)");
  // The restart showed its own progress box in the row, with the bytes of its download.
  bool restart_progress = false;
  for (const auto& box : seen["restartBoxes"])
    if (box["label"] == "Restarting transfer…" && box["text"].is_string() &&
        box["text"].get<std::string>().ends_with(" MB"))
      restart_progress = true;
  EXPECT_TRUE(restart_progress) << seen["restartBoxes"].dump();
  EXPECT_NE(seen["interruptedRow"].get<std::string>().find("Incoming download · interrupted"), std::string::npos)
      << seen["interruptedRow"];
  EXPECT_NE(seen["restartedRow"].get<std::string>().find("verified FL Studio project file"), std::string::npos);
  expect_files(destinations[1], packages[1]);
  // The cancelled receive left nothing: no folder, no record.
  EXPECT_FALSE(fs::exists(destinations[2]));
  EXPECT_EQ(seen["interruptedLeft"], 0);
  EXPECT_TRUE(value_of(blake->invoke("list_interrupted_transfers"), "Blake's interrupted").empty());
}

TEST_F(HandoffTwoUsers, ARevisionSentPeerToPeerIsReceivedIntoCustodyAndOpenedWithoutTheRelay) {
  // The direct path is what this test is about: a machine busy with other tests must not run
  // the send's direct window out before Blake's receive answers.
  service->control("/__control/p2p/config", {{"direct_window_ms", 60000}});
  const fs::path package = avery->home() / "Packages/morning-handoff.zip";
  const auto entries = write_package(package, "Morning", 512 * 1024 + 5);
  // Blake's coordinator receives the pending handoff into custody while Avery's send waits on it.
  const json sent = send(package, "Morning");
  EXPECT_EQ(sent["state"], "committed_p2p_direct") << sent.dump();
  EXPECT_TRUE(value_of(avery->invoke("list_interrupted_transfers"), "Avery's interrupted").empty());
  const json artifacts = service->control("/__control/transfers")["artifacts"];
  ASSERT_EQ(artifacts.size(), 1u);
  EXPECT_TRUE(artifacts[0]["parts"].empty()) << "nothing went through the relay";
  EXPECT_EQ(artifacts[0]["commits"], 0);

  // Avery's send is committed once Blake's receipt is in; Blake's coordinator records the custody
  // just after it, which a busy machine can delay past the send's reply.
  json retained;
  for (int i = 0; i < 300 && !(retained.is_array() && retained.size() == 1u); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    retained = value_of(blake->invoke("list_retained_p2p_handoff_custody"), "Blake's custody");
  }
  ASSERT_TRUE(retained.is_array() && retained.size() == 1u) << retained.dump();
  EXPECT_EQ(retained[0]["artifact_id"], sent["artifact_id"]);
  const json incoming = value_of(blake->invoke("list_incoming_handoffs"), "list_incoming_handoffs");
  ASSERT_TRUE(incoming.is_array() && incoming.size() == 1u) << incoming.dump();
  EXPECT_EQ(incoming[0]["handoff_id"], sent["handoff_id"]);

  const std::size_t requests_before = service->requests().size();
  const fs::path destination = blake->home() / "Received/Morning";
  const json received = value_of(
      blake->invoke("download_incoming_handoff", {{"handoff", incoming[0]}, {"destination", destination.string()}}),
      "download_incoming_handoff");
  ASSERT_TRUE(received.is_object() && received.contains("workspace")) << received.dump();
  expect_files(received["workspace"]["workspace_path"].get<std::string>(), entries);
  const json requests = service->requests();
  for (std::size_t i = requests_before; i < requests.size(); ++i)
    EXPECT_FALSE(requests[i]["path"].get<std::string>().ends_with("/content")) << "no relay request";
  EXPECT_TRUE(value_of(blake->invoke("list_retained_p2p_handoff_custody"), "Blake's custody").empty());
  const fs::path root = blake->home() / ".local/share/app.brisel.client/p2p-handoff-custody";
  ASSERT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(fs::is_empty(root)) << "the custody folder is gone once opened";
}

// An FLP whose data chunk holds the Engine stand-in's event lines.
std::string flp(const std::string& events) {
  auto le32 = [](std::uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  return "FLhd" + le32(6) + std::string("\x00\x00\x01\x00\x60\x00", 6) + "FLdt" +
         le32(static_cast<std::uint32_t>(events.size())) + events;
}

// Names that are not UTF-8 (Latin-1 "é") from end to end, through each client's page commands with
// the paths the program hands the page: Avery's project "Caf\xe9 Beats/Demo \xe9t\xe9.flp" is
// listed, reviewed, packaged and sent; Blake receives it into "R\xe9ception" and opens it, and
// chooses Settings folders so named.
TEST_F(HandoffTwoUsers, AProjectWhoseNameIsNotUtf8IsSentAndReceivedIntoAFolderSoNamed) {
  using text::path_from_text;
  using text::path_text;
  relay_only();
  const fs::path root = avery->home() / "Caf\xe9 Beats";
  const std::string project_bytes = flp("version 21.2.3\ntempo 128\nplugin vst3 Sytrus\n");
  write_text(root / "Demo \xe9t\xe9.flp", project_bytes);
  value_of(avery->invoke("register_project_root", {{"path", path_text(root)}}), "register_project_root");
  const json library = value_of(avery->invoke("get_project_library"), "get_project_library");
  ASSERT_EQ(library["projects"].size(), 1u) << library.dump();
  const std::string project = library["projects"][0]["path"];
  EXPECT_EQ(path_from_text(project), root / "Demo \xe9t\xe9.flp");

  // The Handoff panel's first step, its freeze review, then the package and the send.
  const json reviewed = avery->invoke(
      "review_resolution_project", {{"operationId", "6f1c2b0e-3d4a-4e5f-8a9b-0c1d2e3f4a5b"},
                                    {"source", project},
                                    {"recipientCapability", {{"plugins", {{{"name", "Sytrus"}, {"format", "vst3"}}}}}},
                                    {"overrides", json::array()}});
  EXPECT_EQ(reviewed.value("ok", false), true) << reviewed.dump();
  const json package = value_of(avery->invoke("prepare_handoff_package", {{"path", project}, {"candidateId", nullptr}}),
                                "prepare_handoff_package");
  ASSERT_TRUE(package.is_object() && package["destination"].is_string()) << package.dump();
  const fs::path package_bytes = path_from_text(package["destination"].get<std::string>());
  EXPECT_TRUE(package_bytes.native().starts_with(avery->home().native())) << package_bytes;
  EXPECT_TRUE(fs::is_regular_file(package_bytes)) << package_bytes;
  value_of(avery->invoke("ensure_outgoing_transfer_available"), "ensure_outgoing_transfer_available");
  const json request{{"collector_zip_path", package["destination"]},
                     {"source_fingerprint_sha256", package["source_sha256_before"]},
                     {"project_id", nullptr},
                     {"project_display_name", "Demo"},
                     {"parent_revision_id", nullptr},
                     {"authorization",
                      {{"kind", "friend"}, {"recipient_user_id", blake_user}, {"recipient_device_id", blake_device}}}};
  const json sent = value_of(avery->invoke("send_encrypted_revision", {{"request", request}}), "send");
  EXPECT_EQ(sent["state"], "committed_artifact_relay") << sent.dump();

  // Blake receives it into the folder the save dialog chose, and opens the project.
  const json incoming = value_of(blake->invoke("list_incoming_handoffs"), "list_incoming_handoffs");
  ASSERT_TRUE(incoming.is_array() && incoming.size() == 1u) << incoming.dump();
  const fs::path chosen = blake->home() / ("R\xe9"
                                           "ception");
  fs::create_directories(chosen);
  const std::string destination = path_text(chosen / "Demo");
  const json received =
      value_of(blake->invoke("download_incoming_handoff", {{"handoff", incoming[0]}, {"destination", destination}}),
               "download_incoming_handoff");
  ASSERT_TRUE(received.is_object() && received.contains("workspace")) << received.dump();
  EXPECT_EQ(received["workspace"]["workspace_path"], destination);
  EXPECT_TRUE(fs::is_directory(chosen / "Demo")) << "the workspace is in the chosen folder";
  EXPECT_EQ(std::distance(fs::directory_iterator(chosen), fs::directory_iterator()), 1);
  for (const auto& entry : fs::directory_iterator(blake->home()))
    EXPECT_EQ(entry.path().filename().native().find("\xf4\x8f"), std::string::npos) << "a folder named by the escape";
  ASSERT_EQ(received["workspace"]["project_paths"].size(), 1u) << received.dump();
  const std::string received_project = received["workspace"]["project_paths"][0];
  EXPECT_EQ(read_file(path_from_text(received_project)), project_bytes);
  value_of(blake->invoke("open_received_project", {{"workspacePath", destination}, {"projectPath", received_project}}),
           "open_received_project");
  std::vector<std::string> opened;
  for (int i = 0; i < 100 && opened.empty(); ++i) {  // waits for the opener's line
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    opened = read_lines(blake->opened_paths());
  }
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(fs::weakly_canonical(opened[0]), fs::weakly_canonical(path_from_text(received_project)));

  // Blake's Settings: a plug-in folder, a content folder and a diagnostics export so named.
  const fs::path plugins = blake->home() / "Plug-ins \xe9t\xe9";
  const fs::path exports = blake->home() / "Exports \xe9t\xe9";
  fs::create_directories(plugins);
  fs::create_directories(exports);
  value_of(blake->invoke("set_plugin_roots", {{"roots", {path_text(plugins)}}}), "set_plugin_roots");
  const json refreshed = value_of(blake->invoke("refresh_plugin_root_statuses"), "refresh_plugin_root_statuses");
  EXPECT_EQ(refreshed["plugin_root_statuses"][0]["availability"], "available") << refreshed.dump();
  const json directory =
      value_of(blake->invoke("set_content_directory", {{"kind", "collect"}, {"path", path_text(chosen)}}),
               "set_content_directory");
  EXPECT_EQ(directory["preferences"]["directories"]["default_collect_directory"], path_text(chosen));
  value_of(blake->invoke("export_safe_diagnostics",
                         {{"path", path_text(exports / "diagnostics.json")}, {"contents", R"({"safe":true})"}}),
           "export_safe_diagnostics");
  EXPECT_EQ(read_file(exports / "diagnostics.json"), R"({"safe":true})");
}

}  // namespace
}  // namespace brisel::handoff_e2e
