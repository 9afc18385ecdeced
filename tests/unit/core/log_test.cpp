// The programs' log: one line per event, bounded by rotation, filtered by level, and never a
// secret, whatever a message quotes.

#include "core/log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace lg = brisel::log;

namespace {

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "brisel-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    lg::close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path folder() const { return dir_ / "state" / "brisel"; }

  fs::path dir_;
};

}  // namespace

TEST(LogRedaction, BlanksWhatLooksLikeASecretAndKeepsTheRest) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"(reply {"code":"x","access_token":"eyJ.abc.def","expires_in":900})",
       R"(reply {"code":"x","access_token":[redacted],"expires_in":900})"},
      {"POST token=abc123&token_type_hint=refresh_token", "POST token=[redacted]&token_type_hint=[redacted]"},
      {"Authorization: Bearer abc.DEF-123", "Authorization: Bearer [redacted]"},
      {"turn credential: s3cr3t, username: 1700000000:dev", "turn credential: [redacted], username: 1700000000:dev"},
      {"key AGE-SECRET-KEY-1QQQ2ZZZ in a message", "key [redacted] in a message"},
      // Bech32 takes either letter case, and a key may be glued to the word before it.
      {"key age-secret-key-1qqq2zzz in a message", "key [redacted] in a message"},
      {"key Age-Secret-Key-1Qqq2", "key [redacted]"},
      {"xAGE-SECRET-KEY-1QQQ and file.age-secret-key-1qqq", "x[redacted] and file.[redacted]"},
      {"identity_AGE-SECRET-KEY-1QQQ: x", "identity_[redacted]: x"},
      // A key glued after another key ends where the next one begins; each is blanked whole.
      {"AGE-SECRET-KEY-1QQQAGE-SECRET-KEY-1ZZZ", "[redacted][redacted]"},
      {"age-secret-key-1qqqAge-Secret-Key-1zzzAGE-SECRET-KEY-1Z9 end", "[redacted][redacted][redacted] end"},
      {R"({"password": "with \"quotes\" inside"} after)", R"({"password": [redacted]} after)"},
      // Words that only mention a secret, and ordinary members, stay.
      {"The refresh token was refused: sign in again.", "The refresh token was refused: sign in again."},
      {R"({"code":"credential_store_read_failed","message":"The persistent session is unavailable."})",
       R"({"code":"credential_store_read_failed","message":"The persistent session is unavailable."})"},
      {"keyboard=us", "keyboard=us"},
  };
  for (const auto& c : cases) EXPECT_EQ(lg::redact_secrets(c.in), c.out) << c.in;
}

TEST_F(LogFile, WritesOneLinePerEventAtItsLevelInAPrivateFolder) {
  auto file = lg::open({.program = "client", .folder = folder(), .level = lg::Level::info, .capture_stderr = false});
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, folder() / "client.log");
  lg::info("project_library", "refresh_project_library failed: {\"code\":\"root_unavailable\"}");
  lg::debug("project_library", "not written at info");
  lg::error("desktop", "two\nlines");
  lg::write(lg::Level::warn, "session_broker", "refresh_token=abc");

  const auto lines = lines_of(*file);
  ASSERT_EQ(lines.size(), 3u);
  // "<UTC time> <LEVEL> <subsystem>: <message>"
  EXPECT_EQ(lines[0].substr(23),
            "Z INFO project_library: refresh_project_library failed: {\"code\":\"root_unavailable\"}");
  EXPECT_EQ(lines[0][4], '-');
  EXPECT_EQ(lines[0][10], 'T');
  EXPECT_EQ(lines[1].substr(25), "ERROR desktop: two\\nlines");
  EXPECT_EQ(lines[2].substr(25), "WARN session_broker: refresh_token=[redacted]");

  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFile, RotatesPastItsBoundAndRecentReadsAcrossBothFiles) {
  ASSERT_TRUE(lg::open({.program = "launcher", .folder = folder(), .max_bytes = 4096, .capture_stderr = false}));
  const std::string filler(100, 'x');
  for (int i = 0; i < 100; ++i) lg::info("launcher", std::to_string(i) + " " + filler);
  const fs::path current = folder() / "launcher.log";
  const fs::path previous = folder() / "launcher.log.1";
  EXPECT_LE(fs::file_size(current), 4096u);
  EXPECT_LE(fs::file_size(previous), 4096u);
  // Only the current file and one older one: about twice the bound in all.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 2);
  EXPECT_NE(lines_of(current).back().find(" 99 "), std::string::npos);

  const std::string tail = lg::recent(6000);
  EXPECT_LE(tail.size(), 6000u);
  EXPECT_GT(tail.size(), fs::file_size(current));  // reaches into the previous file
  EXPECT_EQ(tail.substr(23, 16), "Z INFO launcher:") << "begins at a whole line";
  EXPECT_TRUE(tail.ends_with(" 99 " + filler + "\n"));
}

TEST_F(LogFile, TheLevelComesFromTheEnvironmentAndALinkIsNeverFollowed) {
  ::setenv("BRISEL_LOG", "Debug", 1);
  ASSERT_TRUE(lg::open({.program = "client", .folder = folder(), .capture_stderr = false}));
  ::unsetenv("BRISEL_LOG");
  lg::debug("client", "shown at debug");
  EXPECT_EQ(lines_of(folder() / "client.log").size(), 1u);
  lg::close();
  lg::info("client", "nothing is open");
  EXPECT_EQ(lines_of(folder() / "client.log").size(), 1u);

  // A log that is a link to another file is refused rather than written through.
  const fs::path target = dir_ / "elsewhere";
  std::ofstream(target) << "";
  fs::create_symlink(target, folder() / "renderer.log");
  EXPECT_FALSE(lg::open({.program = "renderer", .folder = folder(), .capture_stderr = false}));
  lg::error("renderer", "lost");
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(lg::parse_level("nonsense"), std::nullopt);
}

// What may stand in the log's place: only a regular file of this user with a single name. A
// FIFO must not hold the program at its start; a second name of another file, or another
// user's file, is never written to.
TEST_F(LogFile, OnlyTheUsersOwnPlainFileIsWritten) {
  ASSERT_TRUE(lg::open({.program = "setup", .folder = folder(), .capture_stderr = false}));
  lg::close();
  const fs::path other = dir_ / "other-file";
  std::ofstream(other) << "";
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> plant;  // false: cannot be set up here
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"second name", [&](const fs::path& p) { return ::link(other.c_str(), p.c_str()) == 0; }},
      {"another user's file",
       [](const fs::path& p) {
         std::ofstream(p) << "";
         return ::geteuid() == 0 && ::chown(p.c_str(), 4242, 4242) == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = std::string("planted-") + std::to_string(&c - cases);
    const fs::path place = folder() / (program + ".log");
    if (!c.plant(place)) continue;  // chown needs root
    EXPECT_FALSE(lg::open({.program = program, .folder = folder(), .capture_stderr = false}));
    lg::error("renderer", "lost");
  }
  EXPECT_EQ(fs::file_size(other), 0u);
}

// The folder is made private when others can write to it, and refused when it is not the
// user's own.
TEST_F(LogFile, TheFolderIsTheUsersAndPrivate) {
  fs::create_directories(folder());
  ASSERT_EQ(::chmod(folder().c_str(), 0777), 0);
  ASSERT_TRUE(lg::open({.program = "client", .folder = folder(), .capture_stderr = false}));
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  lg::close();

  const fs::path linked = dir_ / "linked";
  fs::create_directory_symlink(folder(), linked);
  EXPECT_FALSE(lg::open({.program = "client", .folder = linked, .capture_stderr = false})) << "a link";
  if (::geteuid() == 0) {
    const fs::path theirs = dir_ / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
    EXPECT_FALSE(lg::open({.program = "client", .folder = theirs, .capture_stderr = false})) << "another user's";
    EXPECT_FALSE(fs::exists(theirs / "client.log"));
  }
}
