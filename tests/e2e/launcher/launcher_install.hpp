/*
 * Builds a throwaway launcher folder and home for one test, starts the launcher there and reads
 * back which client starts were logged. The constructor does all the file set-up, so a test checks
 * ok() before it uses any path. Each start() passes the launcher the log's path in its
 * environment, and client_starts() reads that log as one JSON value per line. Variables in env
 * count only for starts made after they are set.
 */
#pragma once
// A scratch installation of the launcher: the real "Brisel Launcher" hard-linked into a private
// folder of the build tree beside a client (the recording stand-in or the real client), with
// its own home, started under a private X server.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/desktop/xvfb_session.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::testing {

// The two links differ in letter case, so a test can tell that a link reaches the client
// unchanged.
inline constexpr const char* link_lower = "brisel://handoff/bh1-abcd-efgh-jklm-npqr";
inline constexpr const char* link_upper = "brisel://handoff/BH1-2222-3333-4444-5555";

// With none, client_path() names a file that does not exist until the test links one there.
enum class ClientKind { recorder, real, none };

class LauncherInstall {
 public:
  explicit LauncherInstall(ClientKind client = ClientKind::recorder) {
    namespace fs = std::filesystem;
    const fs::path bin = BRISEL_TEST_BIN_DIR;
    // Created next to the bin folder because hard links cannot cross file systems.
    auto dir = platform::TempDir::create(bin.parent_path() / "tests", "launcher-e2e-");
    // An early return leaves the pointers null, which is what ok() reports. A failed hard link
    // below throws instead.
    if (!dir) return;
    dir_ = std::make_unique<platform::TempDir>(std::move(*dir));
    auto home_dir = platform::TempDir::create(scratch_home::scratch_home_parent(), "launcher-e2e-home-");
    if (!home_dir) return;
    home_dir_ = std::make_unique<platform::TempDir>(std::move(*home_dir));
    fs::create_hard_link(bin / "Brisel Launcher", launcher());
    if (client == ClientKind::recorder) fs::create_hard_link(bin / "brisel_launcher_recorder", client_path());
    if (client == ClientKind::real) fs::create_hard_link(bin / "brisel-client-runtime", client_path());
  }
  bool ok() const { return dir_ != nullptr && home_dir_ != nullptr; }
  // Needs ok(): this dereferences dir_, and launcher(), client_path() and log() go through it.
  std::filesystem::path root() const { return dir_->path(); }
  std::filesystem::path launcher() const { return root() / "Brisel Launcher"; }
  std::filesystem::path client_path() const { return root() / "brisel-client-runtime"; }
  // Where the web view's sandbox can bind it, whatever the build tree's path.
  std::filesystem::path home() const { return home_dir_->path(); }
  std::filesystem::path log() const { return root() / "client.log"; }
  std::filesystem::path autostart_entry() const {
    return home() / ".config" / "autostart" / "app.brisel.launcher.desktop";
  }
  std::filesystem::path client_config() const { return home() / ".config" / "app.brisel.client"; }
  std::filesystem::path client_lock() const {
    return home() / "run" / "app.brisel.client" / "BriselClientRuntime-v1.lock";
  }
  // Replaces any earlier preferences file, so call it before the start that should read it.
  void write_preferences(const std::string& json) const {
    std::filesystem::create_directories(client_config());
    std::ofstream(client_config() / "preferences.json") << json;
  }

  // Extra variables for every start; "BRISEL_TEST_LAUNCHER_LOG" is always there.
  std::vector<std::string> env;

  std::unique_ptr<GuiProcess> start(const XvfbSession& x, std::vector<std::string> args) const {
    std::vector<std::string> argv{launcher().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> extra = env;
    extra.push_back("BRISEL_TEST_LAUNCHER_LOG=" + log().string());
    return std::make_unique<GuiProcess>(x.display(), home(), std::move(argv), std::move(extra));
  }
  // The process object is a temporary that lives until wait() returns, so use start() when the
  // launcher must keep running.
  std::optional<int> run(const XvfbSession& x, std::vector<std::string> args,
                         std::chrono::seconds limit = std::chrono::seconds(60)) const {
    return start(x, std::move(args))->wait(limit);
  }

  // A log that does not exist yet gives an empty list; a line that is not JSON throws.
  std::vector<nlohmann::json> client_starts() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Polls until at least n starts are logged or the limit passes. The result can hold fewer or
  // more than n, so callers check the size.
  std::vector<nlohmann::json> wait_for_client_starts(std::size_t n,
                                                     std::chrono::seconds limit = std::chrono::seconds(20)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (client_starts().size() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return client_starts();
  }

 private:
  std::unique_ptr<platform::TempDir> dir_;
  std::unique_ptr<platform::TempDir> home_dir_;
};

}  // namespace brisel::testing
