// The client's start-up check of the remote render journal, in the real client under Xvfb:
// a first start writes the empty journal, a damaged one leaves the recovery marker and the
// client still starts, an earlier run's journal is kept as it was.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "desktop_runtime.hpp"
#include "gui/desktop/xvfb_session.hpp"
#include "platform/safe_fs.hpp"
#include "remote_render/journal.hpp"
#include "remote_render/recovery.hpp"
#include "unit/remote_render/support.hpp"

namespace fs = std::filesystem;
namespace rr = brisel::remote_render;
using namespace rr::testing;

namespace {

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RemoteRenderClientStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.ok()) GTEST_SKIP() << "Xvfb is not available";
    const fs::path bin = BRISEL_TEST_BIN_DIR;
    auto dir = brisel::platform::TempDir::create(bin.parent_path() / "tests", "remote-render-e2e-");
    ASSERT_TRUE(dir);
    dir_ = std::make_unique<brisel::platform::TempDir>(std::move(*dir));
    fs::create_hard_link(bin / "brisel-client-runtime", root() / "brisel-client-runtime");
    fs::create_hard_link(bin / "brisel_launcher_recorder", root() / "Brisel Launcher");
  }

  fs::path root() const { return dir_->path(); }
  fs::path home() const { return root() / "home"; }
  fs::path workspace() const { return home() / ".local/share/app.brisel.client" / rr::workspace_folder_name; }
  fs::path lock() const { return home() / "run" / "app.brisel.client" / brisel::desktop_runtime::runtime_lock_name; }

  std::unique_ptr<brisel::testing::GuiProcess> start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), (root() / "brisel-client-runtime").string());
    return std::make_unique<brisel::testing::GuiProcess>(
        xvfb_.display(), home(), std::move(args),
        std::vector<std::string>{"BRISEL_LAUNCHER_CLIENT_HANDOFF=1",
                                 "BRISEL_TEST_LAUNCHER_LOG=" + (root() / "launcher.log").string()});
  }

  // Starts the client, waits until it runs, then asks it to quit through a second start.
  void run_once() {
    auto client = start();
    ASSERT_TRUE(wait_until([&] { return brisel::desktop_runtime::client_runtime_running(lock()); },
                           std::chrono::seconds(90)));
    auto quit = start({"--startup", "--request-update-exit"});
    EXPECT_EQ(quit->wait(std::chrono::seconds(60)), 0);
    EXPECT_EQ(client->wait(std::chrono::seconds(60)), 0);
  }

  void put(std::string_view name, const std::string& bytes) {
    fs::create_directories(workspace() / rr::operations_folder_name);
    std::ofstream(workspace() / name, std::ios::binary) << bytes;
  }

  brisel::testing::XvfbSession xvfb_;
  std::unique_ptr<brisel::platform::TempDir> dir_;
};

TEST_F(RemoteRenderClientStart, FirstStartWritesTheEmptyJournal) {
  run_once();
  EXPECT_EQ(read(workspace() / rr::journal_file_name), R"({"schema_version":1,"revision":1,"operations":[]})");
  EXPECT_EQ(fs::status(workspace()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(workspace() / rr::recovery_marker_name));
}

TEST_F(RemoteRenderClientStart, DamagedJournalLeavesTheMarkerAndTheClientStarts) {
  put(rr::journal_file_name, rr::write_journal(journal_of({operation()}, 3)).substr(0, 40));
  run_once();
  EXPECT_EQ(read(workspace() / rr::recovery_marker_name), rr::recovery_marker_content);
  // The damaged copy is left for whoever repairs it.
  EXPECT_EQ(read(workspace() / rr::journal_file_name).size(), 40u);
}

TEST_F(RemoteRenderClientStart, EarlierJournalIsKeptAcrossARestart) {
  const std::string earlier = rr::write_journal(journal_of({operation()}, 3));
  put(rr::journal_file_name, earlier);
  fs::create_directories(rr::remote_render_operation_dir(workspace(), operation().operation_id));
  run_once();
  EXPECT_EQ(read(workspace() / rr::journal_file_name), earlier);
  EXPECT_FALSE(fs::exists(workspace() / rr::recovery_marker_name));
  auto listed = rr::open_remote_render_journal(brisel::fs_seam::real(), workspace());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->operations.at(0).operation_id, operation().operation_id);
}

}  // namespace
