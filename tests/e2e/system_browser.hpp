#pragma once
// The system browser of a page test's scratch home: "https" addresses the client opens with
// xdg-open are written to a file, and a thread follows each one with the stand-in service's
// fake browser, so that a sign-in started from the page completes.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fakes/production_service/production_service.hpp"

namespace brisel::testing {

// Makes "https" addresses opened with xdg-open in `home` land in `url_file` instead of a browser.
inline void install_browser_handler(const std::filesystem::path& home, const std::filesystem::path& script,
                                    const std::filesystem::path& url_file) {
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << url_file.string() << "'\n";
  chmod(script.c_str(), 0755);
  std::filesystem::create_directories(home / ".local/share/applications");
  std::filesystem::create_directories(home / ".config");
  std::ofstream(home / ".local/share/applications/brisel-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n";
  std::ofstream(home / ".config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=brisel-test-browser.desktop\n";
}

// Follows every address written to `opened` with `browser` until finish().
class BrowserFollower {
 public:
  BrowserFollower(fakes::FakeBrowser& browser, std::filesystem::path opened)
      : thread_([this, &browser, opened = std::move(opened)] {
          std::size_t seen = 0;
          while (!stop_) {
            std::ifstream in(opened);
            std::string line;
            std::size_t n = 0;
            while (std::getline(in, line))
              if (n++ >= seen && !line.empty()) browser.open(line);
            seen = std::max(seen, n);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  ~BrowserFollower() { finish(); }
  BrowserFollower(const BrowserFollower&) = delete;
  BrowserFollower& operator=(const BrowserFollower&) = delete;

  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace brisel::testing
