// The real client page's layout in headless Chromium, through the program's loopback test
// bridge: Tab stays inside the first-run dialog, and every view, signed in with People rows of
// each kind, has no element wider than its container, no pane that scrolls sideways, no
// overlapping siblings in a card or a row, no button label squeezed one word per line, only
// square avatars and no "undefined" or "null" text, at 1280×800 and at 1000×700; so do the open
// task list with a finished task, whose title opens it, and the open account menu.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/production_service/production_service.hpp"
#include "e2e/system_browser.hpp"
#include "gui/desktop/xvfb_session.hpp"
#include "platform/safe_fs.hpp"

namespace fs = std::filesystem;

using brisel::testing::install_browser_handler;

TEST(PageLayout, EveryViewFitsAtBothSizesAndTheFirstRunDialogKeepsFocus) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  auto service = brisel::fakes::ProductionService::start();
  brisel::testing::XvfbSession x;
  ASSERT_TRUE(x.ok());
  auto dir = brisel::platform::TempDir::create(fs::temp_directory_path(), "brisel-page-layout-");
  ASSERT_TRUE(dir);
  const fs::path home = dir->path() / "home";
  const fs::path opened = dir->path() / "opened-urls";
  install_browser_handler(home, dir->path() / "browser.sh", opened);

  // The system browser: follows every address the client opens.
  brisel::fakes::FakeBrowser browser(service->ca_file());
  brisel::testing::BrowserFollower follower(browser, opened);

  // One project, whose Project Doctor run the Engine stand-in holds until the release file exists.
  const fs::path projects = dir->path() / "projects";
  fs::create_directories(projects);
  const std::string events = "version 21.2.3\ntempo 128\n";
  std::string le32(4, '\0');
  for (int i = 0; i < 4; ++i) le32[i] = static_cast<char>((events.size() >> (8 * i)) & 0xff);
  std::ofstream(projects / "Song.flp", std::ios::binary)
      << "FLhd" << std::string("\x06\x00\x00\x00\x00\x00\x01\x00\x60\x00", 10) << "FLdt" << le32 << events;
  // The first-run dialog's inventory check is held the same way, so that the page is seen while
  // it runs.
  const fs::path release = dir->path() / "release-analysis";
  const fs::path release_check = dir->path() / "release-check";
  const fs::path scenario = dir->path() / "engine-scenario.json";
  std::ofstream(scenario)
      << nlohmann::json{{"rules",
                         {{{"match", {"doctor"}}, {"builtin", true}, {"wait_for_file", release.string()}},
                          {{"match", {"capability", "status"}},
                           {"builtin", true},
                           {"wait_for_file", release_check.string()}}}}}
             .dump();

  const fs::path url_file = dir->path() / "bridge-url";
  brisel::testing::GuiProcess client(
      x.display(), home,
      {std::string(BRISEL_SOURCE_DIR) + "/tests/e2e/account_view/with_unlocked_keyring.sh",
       std::string(BRISEL_TEST_BIN_DIR) + "/brisel-client-runtime"},
      {"BRISEL_LAUNCHER_CLIENT_HANDOFF=1", "BRISEL_TEST_HTTP_BRIDGE_FILE=" + url_file.string(),
       "BRISEL_TEST_SERVICE_ORIGIN=" + service->origin(), "BRISEL_TEST_SERVICE_CA=" + service->ca_file(),
       "BRISEL_ENGINE_SCENARIO=" + scenario.string()});
  const bool bridged = brisel::testing::wait_for_file(url_file, std::chrono::seconds(90));
  std::string output;
  if (bridged) {
    std::string url;
    std::getline(std::ifstream(url_file), url);
    const std::string source = BRISEL_SOURCE_DIR;
    const std::string command = "NODE_EXTRA_CA_CERTS='" + service->ca_file() + "' node '" + source +
                                "/tests/e2e/page_layout/page_layout.mjs' '" + source + "/frontend' '" + url +
                                "index.html' '" + service->origin() + "' '" + projects.string() + "' '" +
                                release.string() + "' '" + release_check.string() + "' 2>&1";
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buf[4096];
      while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
      EXPECT_EQ(pclose(pipe), 0) << output;
    }
  }
  follower.finish();
  browser.wait();
  ASSERT_TRUE(bridged);

  auto start = output.find("{\"dialogFocus\"");
  ASSERT_NE(start, std::string::npos) << output;
  auto seen = nlohmann::json::parse(output.substr(start, output.find('\n', start) - start));
  EXPECT_TRUE(seen["dialogFocus"].get<bool>()) << "Tab left the first-run dialog";
  EXPECT_TRUE(seen["focusAfterCheck"].get<bool>()) << "the focus left the first-run dialog while its check ran";
  ASSERT_EQ(seen["views"].size(), 15u) << seen["views"];
  EXPECT_EQ(seen["openedTask"], "Project Doctor") << "a click on a finished task's title opens it";
  for (auto& [view, faults] : seen["views"].items()) EXPECT_TRUE(faults.empty()) << view << ": " << faults.dump(1);
}
