// The loopback page bridge: the real embedded page in headless Chromium reaches the program's
// command handler and receives its events over HTTP.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "gui/desktop/xvfb_session.hpp"

namespace brisel {
namespace {

TEST(PageBridge, ChromiumDrivesTheRealPageAgainstTheProgram) {
  testing::XvfbSession x;
  ASSERT_TRUE(x.ok());
  auto dir = std::filesystem::temp_directory_path() / ("brisel-desktop-e2e-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto url_file = dir / "bridge-url";
  testing::GuiProcess app(x.display(), dir / "home", {std::string(BRISEL_TEST_BIN_DIR) + "/brisel_desktop_test_app"},
                          {"BRISEL_TEST_HTTP_BRIDGE_FILE=" + url_file.string()});
  ASSERT_TRUE(testing::wait_for_file(url_file, std::chrono::seconds(60)));
  std::string url;
  std::getline(std::ifstream(url_file), url);
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;

  std::string command = "node '" + std::string(BRISEL_SOURCE_DIR) + "/tests/e2e/desktop/page_bridge.mjs' '" +
                        std::string(BRISEL_SOURCE_DIR) + "/frontend' '" + url + "index.html?frontend-build=test' 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << output;
  }
  auto start = output.find("{\"reply\"");
  ASSERT_NE(start, std::string::npos) << output;
  auto doc = nlohmann::json::parse(output.substr(start), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << output;
  auto sent = nlohmann::json{{"text", "from chromium"}, {"n", 7}};
  EXPECT_EQ(doc["reply"], sent);
  EXPECT_EQ(doc["events"], nlohmann::json::array({sent}));
  EXPECT_EQ(doc["refused"], "Command plugin:window|set_size not allowed by ACL");
  EXPECT_EQ(doc["title"], "Brisel");
  EXPECT_NE(doc["csp"].get<std::string>().find("script-src 'self' 'sha256-"), std::string::npos);
  EXPECT_EQ(app.wait(std::chrono::seconds(30)), 0) << "the program ends on the page's request";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brisel
