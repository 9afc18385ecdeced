/*
 * Provides guards that change one process-wide setting and put back the value they found, helpers
 * for file text and modes, and a base fixture that owns a temporary folder. Guards on the same
 * setting must end in reverse order, as block scope gives.
 */
#pragma once
// Small fixtures shared by the platform tests.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/safe_fs.hpp"

namespace brisel::platform::test {

namespace fs = std::filesystem;

// Sets (or unsets, with nullopt) one environment variable and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied because the setenv below may invalidate the pointer. An empty old_
    // means the variable was unset, which differs from set to an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  // lstat gives a link's own mode, not its target's.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

inline void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

inline std::string read_text(const fs::path& p) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A scratch folder per test, removed afterwards.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create(fs::temp_directory_path(), "brisel-platform-test-");
    // If this fails the test body does not run, so root() is not called there on an empty
    // scratch_.
    ASSERT_TRUE(dir) << dir.error().message;
    scratch_.emplace(std::move(*dir));
  }
  [[nodiscard]] const fs::path& root() const { return scratch_->path(); }

 private:
  std::optional<TempDir> scratch_;
};

}  // namespace brisel::platform::test
