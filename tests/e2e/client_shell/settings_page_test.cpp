// The real client page in headless Chromium, through the program's loopback test bridge: a
// preference changed in the settings view reaches "preferences.json".

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "gui/desktop/xvfb_session.hpp"
#include "platform/safe_fs.hpp"

namespace fs = std::filesystem;

// Starts the client with a temporary home, waits for its bridge to write an address to a file, and
// passes that address to a Node script that drives the page. The JSON line printed by the script
// tells what the page showed. The preferences file under the same home is read only after the
// script has ended, so it shows what was stored.
TEST(SettingsPage, ChangedColourModeIsSaved) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  brisel::testing::XvfbSession x;
  ASSERT_TRUE(x.ok());
  auto dir = brisel::platform::TempDir::create(fs::temp_directory_path(), "brisel-settings-page-");
  ASSERT_TRUE(dir);
  const fs::path home = dir->path() / "home";
  const fs::path url_file = dir->path() / "bridge-url";
  brisel::testing::GuiProcess client(
      x.display(), home, {std::string(BRISEL_TEST_BIN_DIR) + "/brisel-client-runtime"},
      {"BRISEL_LAUNCHER_CLIENT_HANDOFF=1", "BRISEL_TEST_HTTP_BRIDGE_FILE=" + url_file.string()});
  ASSERT_TRUE(brisel::testing::wait_for_file(url_file, std::chrono::seconds(90)));
  std::string url;
  std::getline(std::ifstream(url_file), url);

  const std::string source = BRISEL_SOURCE_DIR;
  // The address is joined straight to "index.html", so it has to end in a slash. Folding stderr
  // into the pipe puts the script's errors into the failure messages below.
  const std::string command = "node '" + source + "/tests/e2e/client_shell/settings_page.mjs' '" + source +
                              "/frontend' '" + url + "index.html' 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << output;
  }
  auto start = output.find("{\"title\"");
  ASSERT_NE(start, std::string::npos) << output;
  // Other lines may surround the object, so the cut runs from its opening key to the next newline,
  // or to the end of the output when none follows.
  auto seen = nlohmann::json::parse(output.substr(start, output.find('\n', start) - start));
  EXPECT_EQ(seen["title"], "Settings");
  EXPECT_EQ(seen["checked"], true);
  EXPECT_EQ(seen["theme"], "dark");

  std::ifstream in(home / ".config" / "app.brisel.client" / "preferences.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\"appearance\": \"dark\""), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\"onboarding_outcome\": \"skipped\""), std::string::npos);
}
