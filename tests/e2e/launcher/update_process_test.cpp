// The update path between the real launcher, the stand-in service and the installed client:
// a signed installer runs and the launcher ends, a tampered one never runs, a running client
// is asked to quit first, and one that does not quit stops the update.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <httplib.h>

#include <cerrno>
#include <fstream>

#include "e2e/launcher/launcher_install.hpp"
#include "e2e/launcher/minisign_tool.hpp"
#include "fakes/production_service/production_service.hpp"

namespace brisel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string base64(std::string_view bytes) {
  static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= std::uint8_t(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= std::uint8_t(bytes[i + 2]);
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? abc[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? abc[n & 63] : '=';
  }
  return out;
}

// The installer: a program that writes its arguments, its environment's hand-off variable and
// its working folder into a marker file beside the scratch home.
const std::string kInstaller =
    "#!/bin/sh\n"
    "{ printf '%s\\n' \"$@\"; echo \"handoff=${BRISEL_LAUNCHER_CLIENT_HANDOFF-unset}\"; pwd; } > "
    "\"$HOME/installed.tmp\"\n"
    "mv \"$HOME/installed.tmp\" \"$HOME/installed\"\n";

class UpdateProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MinisignTool::available()) GTEST_SKIP() << "minisign is not installed";
    ASSERT_TRUE(x_.ok());
    service_ = fakes::ProductionService::start();
  }

  void prepare(LauncherInstall& install, bool tampered = false) {
    keys_ = std::make_unique<MinisignTool>(install.root() / "keys");
    ASSERT_TRUE(keys_->ok());
    const fs::path file = install.root() / "installer";
    std::ofstream(file, std::ios::binary) << kInstaller;
    auto sig = keys_->sign(file);
    ASSERT_TRUE(sig);
    if (tampered) std::ofstream(file, std::ios::binary | std::ios::app) << "touch \"$HOME/tampered\"\n";
    service_->control("/__control/updates/installer", {{"version", "1.5.0"}, {"file", file.string()}});
    const std::string url = service_->origin() + "/v1/updates/desktop/windows/x86_64/nsis/1.5.0/download";
    service_->control("/__control/updates/offer",
                      {{"offer",
                        {{"version", "1.5.0"},
                         {"url", url},
                         {"signature", base64(*sig)},
                         {"schema_version", 1},
                         {"channel", "production"},
                         {"package", {{"kind", "nsis"}, {"target", "windows"}, {"arch", "x86_64"}}}}}});
    install.env = {"BRISEL_TEST_SERVICE_ORIGIN=" + service_->origin(), "BRISEL_TEST_SERVICE_CA=" + service_->ca_file(),
                   "BRISEL_TEST_UPDATE_PUBLIC_KEY=" + base64(keys_->public_key_file()),
                   "BRISEL_TEST_HTTP_BRIDGE_FILE=" + (install.root() / "bridge-url").string()};
  }

  static json status(const LauncherInstall& install) {
    std::string base;
    std::getline(std::ifstream(install.root() / "bridge-url"), base);
    if (base.empty()) return json();
    httplib::Client bridge(base.substr(0, base.size() - 1));
    bridge.set_read_timeout(std::chrono::seconds(30));
    auto res = bridge.Post("/__brisel/invoke", json{{"cmd", "launcher_status"}, {"args", json::object()}}.dump(),
                           "application/json");
    return res ? json::parse(res->body, nullptr, false).value("value", json()) : json();
  }
  static json wait_for_failed(const LauncherInstall& install, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    json s;
    while (std::chrono::steady_clock::now() < deadline) {
      s = status(install);
      if (s.is_object() && s.value("phase", "") == "failed") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return s;
  }

  XvfbSession x_;
  std::unique_ptr<fakes::ProductionService> service_;
  std::unique_ptr<MinisignTool> keys_;
};

TEST_F(UpdateProcess, ASignedInstallerRunsWithTheInstallFolderAndTheLauncherEnds) {
  LauncherInstall install;
  ASSERT_TRUE(install.ok());
  prepare(install);
  install.env.push_back("BRISEL_DESKTOP_ENTRIES=1");  // writes its start-at-login entry from the build tree
  EXPECT_EQ(install.run(x_, {}, std::chrono::seconds(90)), 0);
  ASSERT_TRUE(wait_for_file(install.home() / "installed", std::chrono::seconds(20)));
  std::ifstream marker(install.home() / "installed");
  std::vector<std::string> lines;
  for (std::string l; std::getline(marker, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "--install-dir=" + install.root().string());
  EXPECT_EQ(lines[1], "handoff=unset");
  EXPECT_TRUE(install.client_starts().empty());
  // The start-at-login entry follows the client's preference (none: on).
  EXPECT_TRUE(fs::exists(install.autostart_entry()));
}

// An installation that a package manager owns (here: the test's stand-in for a folder the user
// cannot write) is updated by the package manager: the offer is told, nothing is downloaded or
// installed, and the version that is there starts.
TEST_F(UpdateProcess, APackageManagersInstallationStartsTheCurrentVersionInsteadOfInstalling) {
  LauncherInstall install;
  ASSERT_TRUE(install.ok());
  prepare(install);
  install.env.push_back("BRISEL_TEST_PACKAGE_MANAGED=1");
  EXPECT_EQ(install.run(x_, {}, std::chrono::seconds(90)), 0);
  EXPECT_EQ(install.wait_for_client_starts(1).size(), 1u) << "the current version did not start";
  EXPECT_FALSE(fs::exists(install.home() / "installed"));
  std::ifstream log_file(install.home() / ".local/state/brisel/launcher.log");
  const std::string logged((std::istreambuf_iterator<char>(log_file)), {});
  EXPECT_NE(logged.find("WARN launcher: Brisel 1.5.0 is available; the launcher installs no update here"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("update Brisel with your package manager"), std::string::npos) << logged;
}

TEST_F(UpdateProcess, ATamperedInstallerNeverRuns) {
  LauncherInstall install;
  ASSERT_TRUE(install.ok());
  prepare(install, /*tampered=*/true);
  // Start at login is on (the default), but a launcher run from its build tree leaves the
  // user's autostart folder alone.
  auto launcher = install.start(x_, {});
  auto s = wait_for_failed(install, std::chrono::seconds(90));
  ASSERT_EQ(s.value("phase", ""), "failed") << s.dump();
  EXPECT_EQ(s["message"],
            "The update download or signature verification failed: the signature does not match the data");
  EXPECT_EQ(s["can_launch_current"], true);
  std::ifstream log_file(install.home() / ".local/state/brisel/launcher.log");
  const std::string logged((std::istreambuf_iterator<char>(log_file)), {});
  EXPECT_NE(logged.find("WARN launcher: Update could not be completed: The update download or signature verification "
                        "failed: the signature does not match the data\n"),
            std::string::npos)
      << logged;
  EXPECT_FALSE(fs::exists(install.home() / "installed"));
  EXPECT_FALSE(fs::exists(install.home() / "tampered"));
  EXPECT_FALSE(fs::exists(install.autostart_entry()));
  EXPECT_FALSE(launcher->wait(std::chrono::seconds(1)).has_value()) << "the launcher stays with its failed status";
}

TEST_F(UpdateProcess, ARunningClientQuitsOnRequestBeforeTheInstallerRuns) {
  LauncherInstall install(ClientKind::real);
  ASSERT_TRUE(install.ok());
  prepare(install);
  const fs::path client_bridge = install.root() / "client-bridge-url";
  std::vector<std::string> client_env = {"BRISEL_LAUNCHER_CLIENT_HANDOFF=1",
                                         "BRISEL_TEST_HTTP_BRIDGE_FILE=" + client_bridge.string()};
  GuiProcess client(x_.display(), install.home(), {install.client_path().string()}, client_env);
  ASSERT_TRUE(wait_for_file(install.client_lock(), std::chrono::seconds(60)));
  // The client has run its setup once it answers a command of its desktop runtime.
  ASSERT_TRUE(wait_for_file(client_bridge, std::chrono::seconds(60)));
  std::string base;
  std::getline(std::ifstream(client_bridge), base);
  httplib::Client bridge(base.substr(0, base.size() - 1));
  bridge.set_read_timeout(std::chrono::seconds(30));
  bool set_up = false;
  for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !set_up && std::chrono::steady_clock::now() < give_up;) {
    auto res =
        bridge.Post("/__brisel/invoke", json{{"cmd", "get_desktop_runtime_status"}, {"args", json::object()}}.dump(),
                    "application/json");
    const json reply = res ? json::parse(res->body, nullptr, false) : json();
    set_up = reply.is_object() && reply.value("ok", false);
    if (!set_up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(set_up);
  EXPECT_EQ(install.run(x_, {}, std::chrono::seconds(120)), 0);
  EXPECT_EQ(client.wait(std::chrono::seconds(30)), 0) << "the client quits normally on the request";
  EXPECT_TRUE(wait_for_file(install.home() / "installed", std::chrono::seconds(20)));
}

TEST_F(UpdateProcess, AClientThatDoesNotQuitStopsTheUpdate) {
  LauncherInstall install;
  ASSERT_TRUE(install.ok());
  prepare(install);
  // Holds the client's lock the way a client does, and ignores the request.
  fs::create_directories(install.client_lock().parent_path());
  fs::permissions(install.client_lock().parent_path(), fs::perms::owner_all);
  GuiProcess holder(x_.display(), install.home(), {"flock", "-s", install.client_lock().string(), "sleep", "120"});
  ASSERT_TRUE(wait_for_file(install.client_lock(), std::chrono::seconds(20)));
  // flock makes the file before it takes the lock: wait until an exclusive lock is refused.
  auto held = [&] {
    const int fd = ::open(install.client_lock().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool refused = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // also drops the lock if it was taken
    return refused;
  };
  for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !held() && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(held()) << "the stand-in client never held its lock";
  // The client never quits, so any wait ends the same way: a short one.
  install.env.push_back("BRISEL_TEST_CLIENT_EXIT_WAIT_MS=2000");
  auto launcher = install.start(x_, {});
  auto s = wait_for_failed(install, std::chrono::seconds(90));
  ASSERT_EQ(s.value("phase", ""), "failed") << s.dump();
  EXPECT_EQ(s["message"], "Brisel could not close safely: normal shutdown timed out; no installer was started");
  EXPECT_FALSE(fs::exists(install.home() / "installed"));
  // The client was asked once, with the hand-off variable.
  auto starts = install.wait_for_client_starts(1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["args"], json::array({"--request-update-exit"}));
  EXPECT_EQ(starts[0]["handoff"], "1");
  EXPECT_TRUE(service_->requests_to("GET", "/v1/updates/desktop/windows/x86_64/nsis/1.5.0/download").empty());
}

TEST_F(UpdateProcess, ExitDuringAStalledDownloadEndsAtOnce) {
  LauncherInstall install;
  ASSERT_TRUE(install.ok());
  prepare(install);
  service_->control("/__control/updates/download", {{"stall_after_bytes", 64}, {"chunk_bytes", 64}});
  auto launcher = install.start(x_, {});
  json s;
  for (int i = 0; i < 600; ++i) {
    s = status(install);
    if (s.is_object() && s.value("phase", "") == "downloading") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(s.value("phase", ""), "downloading") << s.dump();
  std::string base;
  std::getline(std::ifstream(install.root() / "bridge-url"), base);
  httplib::Client bridge(base.substr(0, base.size() - 1));
  bridge.set_read_timeout(std::chrono::seconds(5));
  (void)bridge.Post("/__brisel/invoke", json{{"cmd", "launcher_exit"}, {"args", json::object()}}.dump(),
                    "application/json");
  // Well inside the 30 seconds the stalled request would otherwise hold the exit up.
  EXPECT_EQ(launcher->wait(std::chrono::seconds(8)), 0);
  EXPECT_FALSE(fs::exists(install.home() / "installed"));
}

}  // namespace
}  // namespace brisel::testing
