#pragma once
// One user's device for the handoff tests: the real client started under the test's Xvfb with
// a scratch home, its own session bus and an unlocked keyring of its own, pointed at the
// production-service stand-in, with the loopback page bridge on. Its home's "https" handler
// lands sign-in pages in the test's browser, and folders and files it opens are written down
// in "opened-paths" instead of being shown.

#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/production_service/production_service.hpp"
#include "gui/desktop/xvfb_session.hpp"

namespace brisel::handoff_e2e {

namespace fs = std::filesystem;
using nlohmann::json;

inline void write_text(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << text;
  if (executable) chmod(path.c_str(), 0755);
}

inline std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

class UserClient {
 public:
  // `environment` holds further "NAME=value" entries for the client.
  UserClient(const std::string& display, const fs::path& root, fakes::ProductionService& service,
             std::vector<std::string> environment = {})
      : home_(root / "home"), root_(root), browser_(service.ca_file()) {
    const fs::path links = root / "opened-links";
    write_text(root / "browser.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + links.string() + "'\n", true);
    write_text(root / "opener.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_paths().string() + "'\n", true);
    write_text(home_ / ".local/share/applications/brisel-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + (root / "browser.sh").string() +
                   " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n");
    write_text(home_ / ".local/share/applications/brisel-test-opener.desktop",
               "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" + (root / "opener.sh").string() +
                   " %f\nMimeType=inode/directory;application/octet-stream;text/plain;\nNoDisplay=true\n");
    write_text(home_ / ".config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=brisel-test-browser.desktop\n"
               "inode/directory=brisel-test-opener.desktop\napplication/octet-stream=brisel-test-opener.desktop\n"
               "text/plain=brisel-test-opener.desktop\n");
    // The system browser: follows every address the client opens.
    follower_ = std::thread([this, links] {
      std::size_t seen = 0;
      while (!stop_) {
        auto lines = read_lines(links);
        for (std::size_t i = seen; i < lines.size(); ++i) browser_.open(lines[i]);
        seen = std::max(seen, lines.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    const fs::path url_file = root / "bridge-url";
    environment.insert(
        environment.begin(),
        {"BRISEL_LAUNCHER_CLIENT_HANDOFF=1", "BRISEL_TEST_HTTP_BRIDGE_FILE=" + url_file.string(),
         "BRISEL_TEST_SERVICE_ORIGIN=" + service.origin(), "BRISEL_TEST_SERVICE_CA=" + service.ca_file()});
    process_ = std::make_unique<testing::GuiProcess>(
        display, home_,
        std::vector<std::string>{std::string(BRISEL_SOURCE_DIR) + "/tests/e2e/account_view/with_unlocked_keyring.sh",
                                 std::string(BRISEL_TEST_BIN_DIR) + "/brisel-client-runtime"},
        std::move(environment));
    if (testing::wait_for_file(url_file, std::chrono::seconds(90))) std::getline(std::ifstream(url_file), url_);
  }
  ~UserClient() {
    stop_ = true;
    process_.reset();  // ends the event stream too
    if (follower_.joinable()) follower_.join();
    if (events_.joinable()) events_.join();
    browser_.wait();
  }
  UserClient(const UserClient&) = delete;
  UserClient& operator=(const UserClient&) = delete;

  bool bridged() const { return !url_.empty(); }
  const std::string& url() const { return url_; }  // "http://127.0.0.1:<port>/"
  const fs::path& home() const { return home_; }
  fs::path opened_paths() const { return root_ / "opened-paths"; }

  // One page command through the bridge: {"ok": true, "value": ...} or {"ok": false, "error": ...}.
  json invoke(const std::string& command, const json& args = json::object()) {
    httplib::Client bridge(url_.substr(0, url_.size() - 1));
    bridge.set_read_timeout(std::chrono::seconds(240));
    auto res = bridge.Post("/__brisel/invoke", json{{"cmd", command}, {"args", args}}.dump(), "application/json");
    if (!res) return json{{"ok", false}, {"error", "no reply"}};
    return json::parse(res->body, nullptr, false);
  }

  // Starts collecting the program's events of the given name (their payloads); returns once the
  // subscription is in place (the bridge registers it before it sends the stream's headers).
  void collect_events(const std::string& name) {
    auto subscribed = std::make_shared<std::promise<void>>();
    auto in_place = subscribed->get_future();
    events_ = std::thread([this, name, subscribed] {
      bool first = true;
      while (!stop_) {
        httplib::Client bridge(url_.substr(0, url_.size() - 1));
        bridge.set_read_timeout(std::chrono::hours(1));
        std::string buffer;
        auto headers = [&](const httplib::Response&) {
          if (std::exchange(first, false)) subscribed->set_value();
          return true;
        };
        bridge.Get("/__brisel/events", headers, [&](const char* data, std::size_t size) {
          buffer.append(data, size);
          for (auto end = buffer.find("\n\n"); end != std::string::npos; end = buffer.find("\n\n")) {
            std::string frame = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            if (!frame.starts_with("data: ")) continue;
            auto event = json::parse(frame.substr(6), nullptr, false);
            if (event.is_object() && event.value("event", "") == name) {
              std::lock_guard lock(mutex_);
              events_seen_.push_back(event["payload"]);
            }
          }
          return !stop_.load();
        });
        if (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (std::exchange(first, false)) subscribed->set_value();  // never subscribed: the caller goes on
    });
    in_place.wait_for(std::chrono::seconds(60));
  }
  std::vector<json> events() {
    std::lock_guard lock(mutex_);
    return events_seen_;
  }

 private:
  fs::path home_;
  fs::path root_;
  fakes::FakeBrowser browser_;
  std::atomic<bool> stop_{false};
  std::thread follower_;
  std::thread events_;
  std::mutex mutex_;
  std::vector<json> events_seen_;
  std::unique_ptr<testing::GuiProcess> process_;
  std::string url_;
};

}  // namespace brisel::handoff_e2e
