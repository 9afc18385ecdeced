// The library view of the real client page in headless Chromium, through the program's loopback
// test bridge: a folder added in the view shows its project, the project's preview audio is
// served through the asset address, and a project written on disk appears without a refresh.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "gui/desktop/xvfb_session.hpp"
#include "platform/safe_fs.hpp"

namespace fs = std::filesystem;

namespace {

void put_le(std::ofstream& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
}

// One second of 16-bit mono silence at 8 kHz.
void write_wav(const fs::path& path) {
  const std::uint32_t rate = 8000, samples = 8000, data_bytes = samples * 2;
  std::ofstream out(path, std::ios::binary);
  out << "RIFF";
  put_le(out, 36 + data_bytes, 4);
  out << "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, 1, 2);
  put_le(out, 1, 2);
  put_le(out, rate, 4);
  put_le(out, rate * 2, 4);
  put_le(out, 2, 2);
  put_le(out, 16, 2);
  out << "data";
  put_le(out, data_bytes, 4);
  for (std::uint32_t i = 0; i < samples; ++i) put_le(out, 0, 2);
}

}  // namespace

TEST(LibraryPage, AddedFolderShowsProjectPreviewAudioAndLaterChanges) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  brisel::testing::XvfbSession x;
  ASSERT_TRUE(x.ok());
  auto dir = brisel::platform::TempDir::create(fs::temp_directory_path(), "brisel-library-page-");
  ASSERT_TRUE(dir);
  const fs::path home = dir->path() / "home";
  const fs::path projects = dir->path() / "projects";
  fs::create_directories(projects);
  std::ofstream(projects / "Song.flp", std::ios::binary) << "FLhd song project";
  write_wav(projects / "Song.wav");

  const fs::path url_file = dir->path() / "bridge-url";
  brisel::testing::GuiProcess client(x.display(), home, {std::string(BRISEL_TEST_BIN_DIR) + "/brisel-client-runtime"},
                                     {"BRISEL_LAUNCHER_CLIENT_HANDOFF=1", "BRISEL_TEST_HTTP_BRIDGE_FILE=" + url_file.string()});
  ASSERT_TRUE(brisel::testing::wait_for_file(url_file, std::chrono::seconds(90)));
  std::string url;
  std::getline(std::ifstream(url_file), url);

  const std::string source = BRISEL_SOURCE_DIR;
  const std::string command = "node '" + source + "/tests/e2e/library_view/library_page.mjs' '" + source + "/frontend' '" +
                              url + "index.html' '" + projects.string() + "' 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << output;
  }
  auto start = output.find("{\"watching\"");
  ASSERT_NE(start, std::string::npos) << output;
  auto seen = nlohmann::json::parse(output.substr(start, output.find('\n', start) - start));

  EXPECT_GE(seen["watching"].get<int>(), 1) << "the registered folder is watched";
  EXPECT_EQ(seen["audioName"], "Song.wav");
  const std::string src = seen["audio"]["src"];
  EXPECT_TRUE(src.starts_with("/__brisel/asset/")) << src;
  EXPECT_NE(src.find("Song.wav"), std::string::npos) << src;
  EXPECT_NEAR(seen["audio"]["duration"].get<double>(), 1.0, 0.01) << "the player read the served file";
  EXPECT_EQ(seen["served"]["status"], 200);
  EXPECT_EQ(seen["served"]["bytes"], 44 + 16000);
  EXPECT_NE(seen["served"]["type"].get<std::string>().find("audio/"), std::string::npos) << seen["served"];
  EXPECT_EQ(seen["status"], "Ready");
  EXPECT_EQ(seen["count"], "2 / 2");
  EXPECT_EQ(seen["refreshed"], 0) << "the new project arrived by the change event, without a reload";
}
