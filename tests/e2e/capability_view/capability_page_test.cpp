// The Device Capability view of the real client page in headless Chromium, through the
// program's loopback test bridge: signed in at the production-service stand-in, the start-up
// sync publishes this device's capability captured by the Engine stand-in, the view shows the
// publication and publishes again, and People compares a project against a second user's
// published capability.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/production_service/production_service.hpp"
#include "gui/desktop/xvfb_session.hpp"
#include "platform/safe_fs.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Makes "https" addresses opened with xdg-open in `home` land in `url_file` instead of a browser.
void install_browser_handler(const fs::path& home, const fs::path& script, const fs::path& url_file) {
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << url_file.string() << "'\n";
  chmod(script.c_str(), 0755);
  fs::create_directories(home / ".local/share/applications");
  fs::create_directories(home / ".config");
  std::ofstream(home / ".local/share/applications/brisel-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n";
  std::ofstream(home / ".config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=brisel-test-browser.desktop\n";
}

std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}
std::string flp(const std::string& events) {
  return "FLhd" + le32(6) + std::string("\x00\x00\x01\x00\x60\x00", 6) + "FLdt" +
         le32(static_cast<std::uint32_t>(events.size())) + events;
}

// The second user's device capability, as their client would have published it.
json other_snapshot() {
  json coverage = json::array();
  for (const char* format : {"vst2", "vst3"})
    coverage.push_back({{"format", format}, {"state", "not_requested"}, {"roots", json::array()}});
  return {{"schema_version", 2},
          {"device", {{"device_id", "dev_other"}, {"owner_user_id", "usr_other"}, {"label", "Other studio"}}},
          {"os", {{"family", "linux"}}},
          {"daws", json::array({{{"name", "FL Studio"}, {"version", "21.2"}}})},
          {"plugins", json::array({{{"name", "Serum"}, {"format", "vst3"}}})},
          {"plugin_inventory_scanned", true},
          {"inventory_coverage", coverage},
          {"captured_at", "2026-03-01T10:00:00Z"}};
}

}  // namespace

TEST(CapabilityPage, SyncPublishesViewRepublishesAndPeopleCompareAgainstAnotherUser) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  auto service = brisel::fakes::ProductionService::start();
  brisel::testing::XvfbSession x;
  ASSERT_TRUE(x.ok());
  auto dir = brisel::platform::TempDir::create(fs::temp_directory_path(), "brisel-capability-page-");
  ASSERT_TRUE(dir);
  const fs::path home = dir->path() / "home";
  const fs::path opened = dir->path() / "opened-urls";
  install_browser_handler(home, dir->path() / "browser.sh", opened);
  const fs::path project = dir->path() / "Song.flp";
  std::ofstream(project, std::ios::binary) << flp("tempo 120\nplugin vst3 Serum\nplugin vst3 Vital\n");

  // The system browser follows every address the client opens; once the signed-in user exists,
  // a second user asks to collaborate and publishes their capability.
  brisel::fakes::FakeBrowser browser(service->ca_file());
  std::atomic<bool> stop{false};
  std::atomic<bool> other_ready{false};
  const fs::path other_ready_file = dir->path() / "other-ready";
  std::string setup_failure;
  std::thread follower([&] {
    std::size_t seen = 0;
    while (!stop) {
      std::ifstream in(opened);
      std::string line;
      std::size_t n = 0;
      while (std::getline(in, line))
        if (n++ >= seen && !line.empty()) browser.open(line);
      seen = std::max(seen, n);
      if (!other_ready) {
        json users = service->state()["users"];
        if (users.is_array() && !users.empty()) {
          const std::string code = users[0]["people_code"];
          json issued = service->control("/__control/sessions", {{"user_id", "usr_other"}, {"device_id", "dev_other"}});
          const std::string token = issued["access_token"];
          service->call("POST", "/v1/devices", token, {{"device_id", "dev_other"}, {"label", "Other studio"}});
          int status = 0;
          service->call("POST", "/v1/people", token, {{"people_code", code}}, &status);
          if (status != 200 && status != 201) setup_failure += "people request " + std::to_string(status) + "; ";
          json published = service->call("PUT", "/v1/devices/dev_other/capability", token,
                                         {{"snapshot", other_snapshot()}}, &status);
          if (status != 200) setup_failure += "publication " + published.dump() + "; ";
          other_ready = true;
          std::ofstream{other_ready_file};
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  const fs::path url_file = dir->path() / "bridge-url";
  std::string output;
  bool bridged = false;
  {
    brisel::testing::GuiProcess client(
        x.display(), home,
        {std::string(BRISEL_SOURCE_DIR) + "/tests/e2e/account_view/with_unlocked_keyring.sh",
         std::string(BRISEL_TEST_BIN_DIR) + "/brisel-client-runtime"},
        {"BRISEL_LAUNCHER_CLIENT_HANDOFF=1", "BRISEL_TEST_HTTP_BRIDGE_FILE=" + url_file.string(),
         "BRISEL_TEST_SERVICE_ORIGIN=" + service->origin(), "BRISEL_TEST_SERVICE_CA=" + service->ca_file()});
    bridged = brisel::testing::wait_for_file(url_file, std::chrono::seconds(90));
    if (bridged) {
      std::string url;
      std::getline(std::ifstream(url_file), url);
      const std::string source = BRISEL_SOURCE_DIR;
      const std::string command = "node '" + source + "/tests/e2e/capability_view/capability_page.mjs' '" + source +
                                  "/frontend' '" + url + "index.html' '" + project.string() + "' '" +
                                  other_ready_file.string() + "' 2>&1";
      if (FILE* pipe = popen(command.c_str(), "r")) {
        char buf[4096];
        while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
        EXPECT_EQ(pclose(pipe), 0) << output;
      }
    }
  }
  stop = true;
  follower.join();
  browser.wait();
  ASSERT_TRUE(bridged);
  EXPECT_TRUE(setup_failure.empty()) << setup_failure;

  auto start = output.find("{\"syncCaptures\"");
  ASSERT_NE(start, std::string::npos) << output;
  auto seen = json::parse(output.substr(start, output.find('\n', start) - start));

  auto state = service->state();
  std::string device_id;
  for (auto& d : state["devices"])
    if (d["id"] != "dev_other") device_id = d["id"];
  ASSERT_FALSE(device_id.empty()) << state;

  // The sync captured once and published; the view restored that publication.
  EXPECT_EQ(seen["syncCaptures"], 1);
  EXPECT_EQ(seen["restored"]["deviceId"], device_id);
  EXPECT_EQ(seen["restored"]["daws"], "1 DAW install");
  EXPECT_EQ(seen["restored"]["plugins"], "0 plugin records") << "no plug-in folders are configured";
  EXPECT_TRUE(seen["restored"]["published"].get<std::string>().starts_with("Published ")) << seen["restored"];
  EXPECT_EQ(seen["restored"]["button"], 1);

  // The sync made sure of the device's transport key before it published, so collaborators
  // can send to this device.
  const std::string path = "/v1/devices/" + device_id + "/capability";
  const json received = service->requests();
  const auto first_of = [&](const std::string& method, const std::string& p) {
    for (std::size_t i = 0; i < received.size(); ++i)
      if (received[i]["method"] == method && received[i]["path"] == p) return i;
    return received.size();
  };
  const std::size_t key_published = first_of("PUT", "/v1/devices/" + device_id + "/transport-key");
  ASSERT_LT(key_published, received.size()) << "the start-up sync never published the transport key";
  EXPECT_LT(key_published, first_of("PUT", path));
  EXPECT_TRUE(service->control("/__control/transport-keys").contains(device_id));

  // The sync published its own capture of this device under the session's label; the view's
  // republication replaced it with the capture under the new label.
  const auto puts = service->requests_to("PUT", path);
  ASSERT_EQ(puts.size(), 2u) << "the sync's publication and the view's";
  const json synced = json::parse(puts[0]["body"].get<std::string>())["snapshot"];
  const json republished = json::parse(puts[1]["body"].get<std::string>())["snapshot"];
  EXPECT_EQ(synced["device"]["device_id"], device_id);
  EXPECT_NE(synced["device"]["label"], "Mix room");
  EXPECT_EQ(republished["device"]["device_id"], device_id);
  EXPECT_EQ(republished["device"]["label"], "Mix room");
  EXPECT_EQ(republished["device"]["owner_user_id"], synced["device"]["owner_user_id"]);

  // The view's publication: registered and captured under the trimmed label, then published.
  EXPECT_EQ(seen["capture"]["label"], "Mix room");
  EXPECT_EQ(seen["capture"]["deviceId"], device_id);
  EXPECT_EQ(seen["alerts"], 0);
  auto registrations = service->requests_to("POST", "/v1/devices");
  ASSERT_FALSE(registrations.empty());
  EXPECT_NE(registrations.back()["body"].get<std::string>().find("Mix room"), std::string::npos)
      << registrations.back();
  const std::string put = service->requests_to("PUT", path).back()["body"];
  EXPECT_EQ(put.find("\"path\""), std::string::npos) << "no path leaves the device";

  // People compared the project against the other user's capability through the Engine.
  const std::string comparison = seen["comparison"];
  EXPECT_NE(comparison.find("User usr_other"), std::string::npos) << comparison;
  EXPECT_NE(comparison.find("missing plugins"), std::string::npos) << comparison;
  EXPECT_NE(comparison.find("Vital"), std::string::npos) << "the plug-in the other device lacks: " << comparison;
}
