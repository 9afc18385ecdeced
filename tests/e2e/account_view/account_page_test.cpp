// The People and Account views of the real client page in headless Chromium, through the
// program's loopback test bridge: the user signs in from People against the production-service
// stand-in, the test playing the system browser, and the Account view shows the account's
// profile, linked provider, session and device from the service.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/production_service/production_service.hpp"
#include "e2e/system_browser.hpp"
#include "gui/desktop/xvfb_session.hpp"
#include "platform/safe_fs.hpp"

namespace fs = std::filesystem;

using brisel::testing::install_browser_handler;

TEST(AccountPage, SignInFromPeopleThenTheAccountViewShowsTheServiceAccount) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  auto service = brisel::fakes::ProductionService::start();
  brisel::testing::XvfbSession x;
  ASSERT_TRUE(x.ok());
  auto dir = brisel::platform::TempDir::create(fs::temp_directory_path(), "brisel-account-page-");
  ASSERT_TRUE(dir);
  const fs::path home = dir->path() / "home";
  const fs::path opened = dir->path() / "opened-urls";
  // The file `opened` links the two halves: the handler installed in the client's home is set up
  // with it, and the follower below watches it for addresses to visit.
  install_browser_handler(home, dir->path() / "browser.sh", opened);

  // The system browser: follows every address the client opens.
  brisel::fakes::FakeBrowser browser(service->ca_file());
  brisel::testing::BrowserFollower follower(browser, opened);

  const fs::path url_file = dir->path() / "bridge-url";
  brisel::testing::GuiProcess client(
      x.display(), home,
      {std::string(BRISEL_SOURCE_DIR) + "/tests/e2e/account_view/with_unlocked_keyring.sh",
       std::string(BRISEL_TEST_BIN_DIR) + "/brisel-client-runtime"},
      {"BRISEL_LAUNCHER_CLIENT_HANDOFF=1", "BRISEL_TEST_HTTP_BRIDGE_FILE=" + url_file.string(),
       "BRISEL_TEST_SERVICE_ORIGIN=" + service->origin(), "BRISEL_TEST_SERVICE_CA=" + service->ca_file()});
  // Kept in a variable instead of asserted at once, so that the follower and browser are finished
  // below even when the client never comes up.
  const bool bridged = brisel::testing::wait_for_file(url_file, std::chrono::seconds(90));
  std::string output;
  if (bridged) {
    std::string url;
    std::getline(std::ifstream(url_file), url);
    const std::string source = BRISEL_SOURCE_DIR;
    // Error output is merged in, so a script failure shows up in the assertion messages. The
    // result must then be searched for among other lines.
    const std::string command = "node '" + source + "/tests/e2e/account_view/account_page.mjs' '" + source +
                                "/frontend' '" + url + "index.html' 2>&1";
    // If the pipe cannot be opened, `output` stays empty and the search for the result fails the
    // test.
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buf[4096];
      while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
      EXPECT_EQ(pclose(pipe), 0) << output;
    }
  }
  follower.finish();
  browser.wait();
  ASSERT_TRUE(bridged);

  // The result runs from this key to the end of its line. Without a closing newline the count
  // becomes huge and `substr` simply takes the rest.
  auto start = output.find("{\"providers\"");
  ASSERT_NE(start, std::string::npos) << output;
  auto seen = nlohmann::json::parse(output.substr(start, output.find('\n', start) - start));
  EXPECT_EQ(seen["providers"], nlohmann::json::array({"Google", "GitHub"}));
  EXPECT_EQ(seen["chosenProvider"], "Google") << "the first provider is chosen once the list arrives";
  // Asserted before the first visit is indexed; exactly one visit also shows that sign-in opened
  // the browser once.
  ASSERT_EQ(browser.visits().size(), 1u);
  EXPECT_EQ(browser.visits()[0].callback_status, 200);

  auto state = service->state();
  ASSERT_EQ(state["users"].size(), 1u) << state;
  // Read from the service's state, so the page is compared with what the service really holds.
  const std::string people_code = state["users"][0]["people_code"];
  const std::string peopleStrip = seen["peopleStrip"];
  EXPECT_NE(peopleStrip.find("Test User"), std::string::npos) << peopleStrip;
  EXPECT_NE(peopleStrip.find(people_code), std::string::npos) << "the shell loaded the account summary";

  EXPECT_EQ(seen["title"], "Account");
  EXPECT_EQ(seen["name"], "Test User");
  EXPECT_NE(seen["profileText"].get<std::string>().find("People code: " + people_code), std::string::npos);
  ASSERT_EQ(seen["providersText"].size(), 1u);
  EXPECT_NE(seen["providersText"][0].get<std::string>().find("Google"), std::string::npos);
  EXPECT_FALSE(seen["unlinkEnabled"].get<bool>()) << "the only linked provider cannot be unlinked";
  ASSERT_EQ(seen["sessionsText"].size(), 1u);
  // `rfind` with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(seen["sessionsText"][0].get<std::string>().rfind("Linux desktop", 0), 0u) << seen["sessionsText"];
  EXPECT_NE(seen["sessionsText"][0].get<std::string>().find(") · current"), std::string::npos) << seen["sessionsText"];
  ASSERT_EQ(seen["devicesText"].size(), 1u);
  EXPECT_NE(seen["devicesText"][0].get<std::string>().find("active · 1 session"), std::string::npos)
      << seen["devicesText"];
  EXPECT_FALSE(seen["deletion"]["lower"].get<bool>());
  EXPECT_TRUE(seen["deletion"]["exact"].get<bool>());

  // Every service request of the page went through the facade with the session's bearer token.
  for (const char* path :
       {"/v1/account", "/v1/account/identity-links", "/v1/auth/sessions", "/v1/devices", "/v1/people"}) {
    auto requests = service->requests_to("GET", path);
    // `back()` needs a non-empty list. The latest request to each path is the one examined.
    ASSERT_FALSE(requests.empty()) << path;
    EXPECT_TRUE(requests.back()["authorization"].get<std::string>().starts_with("Bearer ")) << path;
  }

  // The client kept a log, and no token of the session is in it: neither the access token the
  // page's requests carried nor a refresh token the service holds for the session.
  std::vector<std::string> tokens;
  // Cuts the 7 characters of the scheme, so "Bearer abc" gives "abc". The log is searched for the
  // bare token, whatever text surrounds it.
  for (const auto& request : service->requests_to("GET", "/v1/account"))
    tokens.push_back(request["authorization"].get<std::string>().substr(std::string("Bearer ").size()));
  // The compact dump writes no space after a colon, so one text search finds refresh tokens at any
  // depth. A null token has no opening quote and is passed over.
  const std::string everything = state.dump();
  for (std::size_t at = everything.find("\"refresh_token\":\""); at != std::string::npos;
       at = everything.find("\"refresh_token\":\"", at + 1)) {
    const std::size_t begin = at + std::string("\"refresh_token\":\"").size();
    // Takes the text up to the next quote: "refresh_token":"r1" gives r1.
    tokens.push_back(everything.substr(begin, everything.find('"', begin) - begin));
  }
  // Without a token to look for, the search below would pass without proving anything. The check
  // for client.log guards against the same with an unwritten log.
  ASSERT_FALSE(tokens.empty());
  const fs::path logs = home / ".local/state/brisel";
  ASSERT_TRUE(fs::exists(logs / "client.log"));
  for (const auto& entry : fs::directory_iterator(logs)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    for (const auto& token : tokens) {
      // An empty string is found in every text, so it would fail the test without a leak.
      if (token.empty()) continue;
      EXPECT_EQ(text.find(token), std::string::npos) << entry.path() << " holds a token";
    }
  }
}
