#pragma once
// Test fixture around the brisel-engine stand-in: a private work folder, the host that finds
// the stand-in in the build's bin folder, the scenario the stand-in reads (through the
// environment the runner passes on) and the argument log it writes.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine_bridge/engine.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::testing {

// The synthetic FL Studio project of the validation run: a header and an empty data chunk.
inline const std::string minimal_flp(
    "FLhd\x06\x00\x00\x00\x00\x00\x01\x00\x60\x00"
    "FLdt\x00\x00\x00\x00",
    22);

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::TempDir::create(std::filesystem::temp_directory_path(), "engine-it-");
    ASSERT_TRUE(dir);
    work_.emplace(std::move(*dir));
    host_.sidecar_directory = BRISEL_TEST_BIN_DIR;
    ASSERT_TRUE(std::filesystem::exists(host_.sidecar_directory / "brisel-engine"));
    ::unsetenv("BRISEL_ENGINE_SCENARIO");
  }
  void TearDown() override { ::unsetenv("BRISEL_ENGINE_SCENARIO"); }

  const std::filesystem::path& work() const { return work_->path(); }

  // Writes the scenario (rules only; the argument log is always kept) and points the
  // stand-in at it.
  void scenario(const nlohmann::json& rules) {
    const auto file = work() / "scenario.json";
    std::ofstream(file) << nlohmann::json{{"log", log_path().string()}, {"rules", rules}}.dump();
    ::setenv("BRISEL_ENGINE_SCENARIO", file.c_str(), 1);
  }
  // Only the argument log, built-in answers everywhere.
  void log_only() { scenario(nlohmann::json::array()); }

  std::filesystem::path log_path() const { return work() / "argv.log"; }

  // One argument vector per Engine run, in order.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);)
      out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    return out;
  }

  std::string write(const std::string& name, const std::string& bytes) {
    const auto p = work() / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  engine::EngineHost host_;
  std::optional<platform::TempDir> work_;
};

}  // namespace brisel::testing
