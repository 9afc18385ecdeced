// The launcher page in headless Chromium through the loopback bridge, against the real launcher.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "e2e/launcher/launcher_install.hpp"

namespace brisel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A node script opens the page, reports what it saw as one JSON object and saves a screenshot; the
// launcher process is then checked for the effect of the launch.
TEST(LauncherPage, ShowsTheFailedStatusAndLaunchesTheCurrentVersion) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  XvfbSession x;
  ASSERT_TRUE(x.ok());
  LauncherInstall install;
  ASSERT_TRUE(install.ok());
  const fs::path bridge_file = install.root() / "bridge-url";
  // This assignment replaces the whole list; start() still adds the log variable to its own copy.
  install.env = {"BRISEL_TEST_HTTP_BRIDGE_FILE=" + bridge_file.string(),
                 "BRISEL_TEST_SERVICE_ORIGIN=https://127.0.0.1:9/"};
  // No link: the check runs and fails; the page shows it.
  auto second = install.start(x, {});
  // The file appears once the bridge has an address to give. That address ends in a slash, so
  // "launcher.html" is appended directly below.
  ASSERT_TRUE(wait_for_file(bridge_file, std::chrono::seconds(60)));
  std::string url;
  std::getline(std::ifstream(bridge_file), url);
  const fs::path shot = install.root() / "launcher-failed.png";
  // Error output is merged in so that a failing script explains itself in the assertion messages.
  std::string command = "node '" + std::string(BRISEL_SOURCE_DIR) + "/tests/e2e/launcher/launcher_page.mjs' '" +
                        std::string(BRISEL_SOURCE_DIR) + "/frontend' '" + url + "launcher.html' '" + shot.string() +
                        "' 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << output;
  }
  // Other output may come before the report, so parsing starts at its first key. Text after the
  // object would make the parse fail, and the next assertion would show it.
  auto start = output.find("{\"title\"");
  ASSERT_NE(start, std::string::npos) << output;
  auto page = json::parse(output.substr(start), nullptr, false);
  ASSERT_TRUE(page.is_object()) << output;
  EXPECT_EQ(page["title"], "Brisel Launcher");
  // Only the prefix is compared, since the rest depends on how the connection failed.
  EXPECT_TRUE(page["message"].get<std::string>().starts_with("The update check failed: ")) << page.dump();
  EXPECT_EQ(page["version"], "0.1.7 \u00b7 production");
  EXPECT_EQ(page["retry"], true);
  EXPECT_EQ(page["current"], true);
  EXPECT_EQ(page["exit"], true);
  EXPECT_EQ(page["progress"], false);
  EXPECT_EQ(page["background"], "rgb(13, 11, 10)");
  EXPECT_EQ(page["accent"], "rgb(239, 174, 122)");
  EXPECT_EQ(page["titlebar"], "38px");
  EXPECT_EQ(page["size"], json::array({520, 360}));
  EXPECT_EQ(page["scrolls"], false);
  EXPECT_NE(page["csp"].get<std::string>().find("'sha256-"), std::string::npos) << page["csp"];
  EXPECT_TRUE(fs::exists(shot));
  // "Launch current version" started the client and ended the launcher.
  EXPECT_EQ(second->wait(std::chrono::seconds(30)), 0);
  // The launcher can end before the client has written its log line, hence the wait.
  auto starts = install.wait_for_client_starts(1);
  ASSERT_EQ(starts.size(), 1u);
  // The launcher was started without flags or a link, so the client gets no arguments either.
  EXPECT_EQ(starts[0]["args"], json::array());
}

}  // namespace
}  // namespace brisel::testing
