// The launcher's run modes and its hand-off, as processes: the start-at-login switch, the client
// started with the hand-off variable, the start-up flags and the link, and what a second start
// hands to a running launcher.
#include <gtest/gtest.h>

#include <httplib.h>

#include <fstream>

#include "desktop_runtime/desktop_runtime.hpp"
#include "e2e/launcher/launcher_install.hpp"

namespace brisel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LauncherAutostart, SwitchesTheEntryAndEndsWithItsStatus) {
  XvfbSession x;
  ASSERT_TRUE(x.ok());
  struct Case {
    std::vector<std::string> args;
    bool entry_before;
    int status;
    bool entry_after;
  };
  const Case cases[] = {
      {{"--set-autostart=on"}, false, 0, true},
      {{"--set-autostart=off"}, true, 0, false},
      {{"--set-autostart=off"}, false, 0, false},  // nothing to remove is no failure
      {{"--set-autostart=off", "--set-autostart=on"}, false, 0, true},
      {{"--set-autostart=on", "--set-autostart=off"}, false, 0, true},
      // Only the switch happens: no client start, no window.
      {{"--set-autostart=on", "--startup", link_lower}, false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    LauncherInstall install;
    ASSERT_TRUE(install.ok());
    if (c.entry_before) {
      fs::create_directories(install.autostart_entry().parent_path());
      std::ofstream(install.autostart_entry()) << "[Desktop Entry]\n";
    }
    EXPECT_EQ(install.run(x, c.args), c.status);
    EXPECT_EQ(fs::exists(install.autostart_entry()), c.entry_after);
    if (c.entry_after) {
      const std::string entry = read_text(install.autostart_entry());
      EXPECT_NE(entry.find("Brisel Launcher"), std::string::npos) << entry;
      EXPECT_NE(entry.find("--startup"), std::string::npos) << entry;
    }
    EXPECT_TRUE(install.client_starts().empty());
  }

  // The entry cannot be written: a file stands where its folder belongs.
  LauncherInstall blocked;
  ASSERT_TRUE(blocked.ok());
  fs::create_directories(blocked.home() / ".config");
  std::ofstream(blocked.home() / ".config" / "autostart") << "not a folder";
  EXPECT_EQ(blocked.run(x, {"--set-autostart=on"}), 1);
}

TEST(LauncherHandoff, StartsTheClientWithTheFlagsAndTheLinkThenEnds) {
  XvfbSession x;
  ASSERT_TRUE(x.ok());
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> preferences;
    json client_args;
  };
  const Case cases[] = {
      // The first link, exactly as written; no preferences: start in the background.
      {{"--startup", link_lower, link_upper}, std::nullopt, json::array({"--startup", "--background", link_lower})},
      {{"--startup", link_upper},
       R"({"version":2,"start_in_background":false})",
       json::array({"--startup", link_upper})},
      {{"--check", link_upper, "--background"},
       R"({"version":2,"start_in_background":true})",
       json::array({link_upper})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    LauncherInstall install;
    ASSERT_TRUE(install.ok());
    if (c.preferences) install.write_preferences(*c.preferences);
    EXPECT_EQ(install.run(x, c.args), 0);
    auto starts = install.wait_for_client_starts(1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["args"], c.client_args);
    EXPECT_EQ(starts[0]["handoff"], "1");
  }
}

TEST(LauncherHandoff, TheRealClientStartsAsAStartAtLogin) {
  XvfbSession x;
  ASSERT_TRUE(x.ok());
  LauncherInstall install(ClientKind::real);
  ASSERT_TRUE(install.ok());
  const fs::path bridge_file = install.root() / "bridge-url";
  install.env.push_back("BRISEL_TEST_HTTP_BRIDGE_FILE=" + bridge_file.string());
  EXPECT_EQ(install.run(x, {"--startup", link_upper}, std::chrono::seconds(90)), 0);
  // The launcher is gone; the bridge that answers now is the client's.
  json status;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string base;
    std::getline(std::ifstream(bridge_file), base);
    if (base.size() > 1) {
      httplib::Client bridge(base.substr(0, base.size() - 1));
      bridge.set_connection_timeout(std::chrono::seconds(2));
      bridge.set_read_timeout(std::chrono::seconds(10));
      auto res =
          bridge.Post("/__brisel/invoke", json{{"cmd", "get_desktop_runtime_status"}, {"args", json::object()}}.dump(),
                      "application/json");
      if (res) status = json::parse(res->body, nullptr, false);
      if (status.is_object() && status.value("ok", false)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(status.is_object() && status.value("ok", false)) << status.dump();
  EXPECT_EQ(status["value"]["launch_kind"], "windows_startup") << status.dump();
  // The client quits on the update request; its lock goes with it.
  GuiProcess quit(x.display(), install.home(), {install.client_path().string(), "--request-update-exit"},
                  {"BRISEL_LAUNCHER_CLIENT_HANDOFF=1"});
  EXPECT_EQ(quit.wait(std::chrono::seconds(60)), 0);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (desktop_runtime::client_runtime_running(install.client_lock()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(desktop_runtime::client_runtime_running(install.client_lock()));
}

TEST(LauncherHandoff, AMissingClientFailsWithRetryOnlyAndTheLinkIsUsedUp) {
  XvfbSession x;
  ASSERT_TRUE(x.ok());
  LauncherInstall install(ClientKind::none);
  ASSERT_TRUE(install.ok());
  const fs::path bridge_file = install.root() / "bridge-url";
  install.env.push_back("BRISEL_TEST_HTTP_BRIDGE_FILE=" + bridge_file.string());
  auto launcher = install.start(x, {link_upper});
  ASSERT_TRUE(wait_for_file(bridge_file, std::chrono::seconds(60)));
  std::string base;
  std::getline(std::ifstream(bridge_file), base);
  httplib::Client bridge(base.substr(0, base.size() - 1));
  bridge.set_read_timeout(std::chrono::seconds(30));
  auto call = [&](const std::string& command) {
    auto res =
        bridge.Post("/__brisel/invoke", json{{"cmd", command}, {"args", json::object()}}.dump(), "application/json");
    return res ? json::parse(res->body, nullptr, false) : json();
  };
  // The page has called launcher_start by now or will; wait for the failed status.
  json status;
  for (int i = 0; i < 400; ++i) {
    status = call("launcher_status");
    if (status.value("value", json::object()).value("phase", "") == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(status["value"]["phase"], "failed") << status.dump();
  EXPECT_TRUE(status["value"]["message"].get<std::string>().starts_with("Brisel could not be launched: "))
      << status.dump();
  EXPECT_EQ(status["value"]["can_retry"], true);
  EXPECT_EQ(status["value"]["can_launch_current"], false);
  EXPECT_EQ(status["value"]["progress_percent"], nullptr);
  // What the window shows is in the launcher's log too, with its cause.
  const std::string logged = read_text(install.home() / ".local/state/brisel/launcher.log");
  EXPECT_NE(logged.find(" WARN launcher: Update could not be completed: " +
                        status["value"]["message"].get<std::string>() + "\n"),
            std::string::npos)
      << logged;
  // Launch-current is not offered: nothing happens, the reply is null.
  EXPECT_EQ(call("launcher_launch_current"), json({{"ok", true}, {"value", nullptr}}));
  // Names that differ from the five are not the launcher's.
  EXPECT_EQ(call("Launcher_status").value("ok", true), false);
  EXPECT_EQ(call("launcher_statu").value("ok", true), false);
  // Granted to the page, but the launcher has no dialogs.
  auto dialog = call("plugin:dialog|open");
  EXPECT_EQ(dialog.value("ok", true), false);
  EXPECT_NE(dialog.dump().find("not found"), std::string::npos) << dialog.dump();
  EXPECT_NE(call("plugin:window|set_size").dump().find("not allowed by ACL"), std::string::npos);

  // Now the client is there: the link was used up, so a retry runs the update check instead.
  fs::create_hard_link(fs::path(BRISEL_TEST_BIN_DIR) / "brisel_launcher_recorder", install.client_path());
  EXPECT_EQ(call("launcher_retry"), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(call("launcher_exit").value("ok", false), true);
  EXPECT_EQ(launcher->wait(std::chrono::seconds(30)), 0);
  EXPECT_TRUE(install.client_starts().empty());
}

TEST(LauncherSecondStart, HandsItsLinkToTheRunningLauncher) {
  XvfbSession x;
  ASSERT_TRUE(x.ok());
  LauncherInstall install;
  ASSERT_TRUE(install.ok());
  const fs::path bridge_file = install.root() / "bridge-url";
  install.env.push_back("BRISEL_TEST_HTTP_BRIDGE_FILE=" + bridge_file.string());
  // The update check cannot reach a service: the launcher stays with its failed status.
  install.env.push_back("BRISEL_TEST_SERVICE_ORIGIN=https://127.0.0.1:9/");
  auto first = install.start(x, {"--startup"});
  ASSERT_TRUE(wait_for_file(bridge_file, std::chrono::seconds(60)));
  std::string base;
  std::getline(std::ifstream(bridge_file), base);
  httplib::Client bridge(base.substr(0, base.size() - 1));
  bridge.set_read_timeout(std::chrono::seconds(60));
  auto call = [&](const std::string& command) {
    auto res =
        bridge.Post("/__brisel/invoke", json{{"cmd", command}, {"args", json::object()}}.dump(), "application/json");
    return res ? json::parse(res->body, nullptr, false) : json();
  };
  json status;
  for (int i = 0; i < 1200; ++i) {
    status = call("launcher_status");
    if (status.value("value", json::object()).value("phase", "") == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(status["value"]["phase"], "failed") << status.dump();
  EXPECT_EQ(status["value"]["can_launch_current"], true);

  // While it runs: the start-at-login switch does not meet the running launcher.
  EXPECT_EQ(install.run(x, {"--set-autostart=on"}), 0);
  EXPECT_TRUE(fs::exists(install.autostart_entry()));
  EXPECT_EQ(install.run(x, {"--set-autostart=off"}), 0);
  EXPECT_FALSE(fs::exists(install.autostart_entry()));

  // A second start with a link ends at once and leaves the status as it was.
  EXPECT_EQ(install.run(x, {"--startup", link_lower}), 0);
  EXPECT_EQ(call("launcher_status")["value"], status["value"]);
  EXPECT_TRUE(install.client_starts().empty());

  // "Launch current version" hands the new link over, with the first start's flags.
  EXPECT_EQ(call("launcher_launch_current").value("ok", false), true);
  EXPECT_EQ(first->wait(std::chrono::seconds(30)), 0);
  auto starts = install.wait_for_client_starts(1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["args"], json::array({"--startup", "--background", link_lower}));
  EXPECT_EQ(starts[0]["handoff"], "1");
}

}  // namespace
}  // namespace brisel::testing
