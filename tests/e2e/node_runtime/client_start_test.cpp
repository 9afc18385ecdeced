// The node runtime's part of the client's start, in the real client under Xvfb: a first start
// writes the empty job journal; after a kill mid-render the next start settles the attempt as
// interrupted and leaves no decrypted project or render on disk.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "desktop_runtime.hpp"
#include "gui/desktop/xvfb_session.hpp"
#include "node_runtime/journal.hpp"
#include "node_runtime/recovery.hpp"
#include "platform/safe_fs.hpp"
#include "unit/node_runtime/support.hpp"

namespace fs = std::filesystem;
namespace nr = brisel::node_runtime;
using namespace nr::testing;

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

class NodeRuntimeClientStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.ok()) GTEST_SKIP() << "Xvfb is not available";
    const fs::path bin = BRISEL_TEST_BIN_DIR;
    auto dir = brisel::platform::TempDir::create(bin.parent_path() / "tests", "node-runtime-e2e-");
    ASSERT_TRUE(dir);
    dir_ = std::make_unique<brisel::platform::TempDir>(std::move(*dir));
    fs::create_hard_link(bin / "brisel-client-runtime", root() / "brisel-client-runtime");
    fs::create_hard_link(bin / "brisel_launcher_recorder", root() / "Brisel Launcher");
  }

  fs::path root() const { return dir_->path(); }
  fs::path home() const { return root() / "home"; }
  fs::path node_root() const { return home() / ".config/app.brisel.client" / nr::node_runtime_folder_name; }
  fs::path lock() const { return home() / "run" / "app.brisel.client" / brisel::desktop_runtime::runtime_lock_name; }

  std::unique_ptr<brisel::testing::GuiProcess> start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), (root() / "brisel-client-runtime").string());
    return std::make_unique<brisel::testing::GuiProcess>(
        xvfb_.display(), home(), std::move(args),
        std::vector<std::string>{"BRISEL_LAUNCHER_CLIENT_HANDOFF=1",
                                 "BRISEL_TEST_LAUNCHER_LOG=" + (root() / "launcher.log").string()});
  }

  void run_once() {
    auto client = start();
    ASSERT_TRUE(wait_until([&] { return brisel::desktop_runtime::client_runtime_running(lock()); },
                           std::chrono::seconds(90)));
    auto quit = start({"--startup", "--request-update-exit"});
    EXPECT_EQ(quit->wait(std::chrono::seconds(60)), 0);
    EXPECT_EQ(client->wait(std::chrono::seconds(60)), 0);
  }

  brisel::testing::XvfbSession xvfb_;
  std::unique_ptr<brisel::platform::TempDir> dir_;
};

TEST_F(NodeRuntimeClientStart, FirstStartWritesTheEmptyJournal) {
  run_once();
  EXPECT_EQ(read(node_root() / "journal.json"), R"({"version":2,"jobs":[]})");
  EXPECT_EQ(fs::status(node_root()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(NodeRuntimeClientStart, RenderKilledMidwayIsSettledAndItsPlaintextGone) {
  // What a client killed while FL Studio rendered leaves: a running record, the job's folder
  // with the decrypted project and a partial render.
  fs::create_directories(node_root() / "job-1" / "decrypted-input");
  fs::create_directories(node_root() / "job-1" / "output");
  std::ofstream(node_root() / "job-1" / "decrypted-input" / "song.flp") << "project";
  std::ofstream(node_root() / "job-1" / "output" / "render.wav") << "RIFF";
  auto running = record("job-1", 1, nr::NodeJobState::running);
  running.lease_expires_at = "2099-01-01T00:00:00Z";
  ASSERT_TRUE(nr::write_node_journal(node_root() / "journal.json", {running}));

  run_once();
  auto records = nr::load_node_journal(node_root() / "journal.json");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().state, nr::NodeJobState::interrupted);
  EXPECT_FALSE(fs::exists(node_root() / "job-1"));
}

}  // namespace
