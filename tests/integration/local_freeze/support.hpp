#pragma once
// The local freeze against the Engine stand-in: a scratch local data folder, a host whose Engine
// is the stand-in, FLP sources whose plug-in lines the stand-in reads, and a capability.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/json/json.hpp"
#include "gui/desktop/xvfb_session.hpp"
#include "integration/engine_bridge/stand_in.hpp"
#include "local_freeze/authority_store.hpp"
#include "local_freeze/freeze_execution.hpp"
#include "local_freeze/review.hpp"

namespace brisel::local_freeze::testing {

namespace fs = std::filesystem;

inline std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}
// An FLP whose data chunk holds the stand-in's event lines.
inline std::string flp(const std::string& events) {
  return "FLhd" + le32(6) + std::string("\x00\x00\x01\x00\x60\x00", 6) + "FLdt" +
         le32(static_cast<std::uint32_t>(events.size())) + events;
}

inline json::Value value_of(const std::string& text) { return json::Value(nlohmann::json::parse(text)); }

// Whether a process of that id still exists (a zombie counts as gone: it runs nothing).
inline bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

inline pid_t read_pid(const fs::path& file) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(file);
    long pid = 0;
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

class LocalFreezeStandIn : public brisel::testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    // The Engine the runner starts inherits this process's environment: its per-user folders
    // go to the test's scratch home while the test runs.
    for (const auto& assignment : brisel::testing::scratch_home_environment(work() / "home")) {
      const std::string name = assignment.substr(0, assignment.find('='));
      const char* was = std::getenv(name.c_str());
      saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
      ::setenv(name.c_str(), assignment.substr(name.size() + 1).c_str(), 1);
    }
    fs::create_directories(work() / "data");
    freeze_host_ = std::make_shared<LocalFreezeHost>();
    freeze_host_->engine.engine_directory = StandInTest::host_.sidecar_directory;
    const fs::path data = work() / "data";
    freeze_host_->local_data_dir = [data]() -> std::optional<fs::path> { return data; };
    source_ = write("song.flp", flp("version 21.2\nplugin vst3 Sytrus\nplugin vst2 Gone\nplugin vst3 Serum\n"));
    capability_ = value_of(R"({"device":{"device_id":"d1"},"plugins":[{"name":"Sytrus","format":"vst3"}]})");
    log_only();
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    StandInTest::TearDown();
  }

  fs::path data() const { return work() / "data"; }

  std::shared_ptr<LocalFreezeHost> freeze_host_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::string source_;
  json::Value capability_;
};

}  // namespace brisel::local_freeze::testing
