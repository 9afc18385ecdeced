// A scratch install of the real client for tests of its start: the client and the launcher
// recorder hard-linked into a temporary folder with its own home, started under Xvfb.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop_runtime/desktop_runtime.hpp"
#include "gui/desktop/xvfb_session.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ClientStartFixture : public ::testing::Test {
 protected:
  explicit ClientStartFixture(std::string folder_prefix) : prefix_(std::move(folder_prefix)) {}

  void SetUp() override {
    if (!xvfb_.ok()) GTEST_SKIP() << "Xvfb is not available";
    const std::filesystem::path bin = BRISEL_TEST_BIN_DIR;
    auto dir = platform::TempDir::create(bin.parent_path() / "tests", prefix_);
    ASSERT_TRUE(dir);
    dir_ = std::make_unique<platform::TempDir>(std::move(*dir));
    auto home_dir = platform::TempDir::create(scratch_home::scratch_home_parent(), prefix_ + "home-");
    ASSERT_TRUE(home_dir);
    home_dir_ = std::make_unique<platform::TempDir>(std::move(*home_dir));
    std::filesystem::create_hard_link(bin / "brisel-client-runtime", root() / "brisel-client-runtime");
    std::filesystem::create_hard_link(bin / "brisel_launcher_recorder", root() / "Brisel Launcher");
  }

  std::filesystem::path root() const { return dir_->path(); }
  // The programs stay in the build tree (a copy there registers no desktop entries); the home is
  // where the web view's sandbox can bind it.
  std::filesystem::path home() const { return home_dir_->path(); }
  std::filesystem::path config_dir() const { return home() / ".config/app.brisel.client"; }
  std::filesystem::path data_dir() const { return home() / ".local/share/app.brisel.client"; }
  std::filesystem::path lock() const {
    return home() / "run" / "app.brisel.client" / desktop_runtime::runtime_lock_name;
  }

  std::unique_ptr<GuiProcess> start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), (root() / "brisel-client-runtime").string());
    return std::make_unique<GuiProcess>(
        xvfb_.display(), home(), std::move(args),
        std::vector<std::string>{"BRISEL_LAUNCHER_CLIENT_HANDOFF=1",
                                 "BRISEL_TEST_LAUNCHER_LOG=" + (root() / "launcher.log").string()});
  }

  // Starts the client, waits until it runs, then asks it to quit through a second start.
  void run_once() {
    auto client = start();
    ASSERT_TRUE(wait_until([&] { return desktop_runtime::client_runtime_running(lock()); }, std::chrono::seconds(90)));
    auto quit = start({"--startup", "--request-update-exit"});
    EXPECT_EQ(quit->wait(std::chrono::seconds(60)), 0);
    EXPECT_EQ(client->wait(std::chrono::seconds(60)), 0);
  }

 private:
  std::string prefix_;
  XvfbSession xvfb_;
  std::unique_ptr<platform::TempDir> dir_;
  std::unique_ptr<platform::TempDir> home_dir_;
};

}  // namespace brisel::testing
