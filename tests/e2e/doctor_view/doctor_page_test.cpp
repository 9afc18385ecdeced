// The Project Doctor view of the real client page in headless Chromium, through the program's
// loopback test bridge and the real Doctor runner on the Engine stand-in: a chosen project's
// report, the saved report for the unchanged file, the candidate panel of a ZIP of three FLPs,
// the failure panel for a report the client refuses, and a library run recording its summary.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/desktop/xvfb_session.hpp"
#include "platform/safe_fs.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}
// An FLP whose data chunk holds the Engine stand-in's event lines.
std::string flp(const std::string& events) {
  return "FLhd" + le32(6) + std::string("\x00\x00\x01\x00\x60\x00", 6) + "FLdt" +
         le32(static_cast<std::uint32_t>(events.size())) + events;
}

void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A stored ZIP of the given entries, written by Python's zipfile.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries,
               const fs::path& scratch) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    names.push_back((scratch / ("entry-" + std::to_string(i))).string());
    write(names.back(), entries[i].second);
  }
  std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED)\n";
  for (std::size_t i = 0; i < entries.size(); ++i)
    script += "z.write('" + names[i] + "', '" + entries[i].first + "')\n";
  script += "z.close()\n";
  write(scratch / "zip.py", script);
  ASSERT_EQ(std::system(("python3 '" + (scratch / "zip.py").string() + "' '" + path.string() + "'").c_str()), 0);
}

}  // namespace

TEST(DoctorPage, AnalysesCachesChoosesCandidatesRefusesAndRecordsLibraryRuns) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  ASSERT_TRUE(fs::exists(fs::path(BRISEL_TEST_BIN_DIR) / "brisel-engine"))
      << "the Engine stand-in is built beside the client";
  brisel::testing::XvfbSession x;
  ASSERT_TRUE(x.ok());
  auto dir = brisel::platform::TempDir::create(fs::temp_directory_path(), "brisel-doctor-page-");
  ASSERT_TRUE(dir);
  const fs::path projects = dir->path() / "projects";
  fs::create_directories(projects);
  write(projects / "kick.wav", "RIFF");
  write(projects / "Song.flp", flp("version 21.2.3\ntempo 128\nplugin vst3 Serum\nplugin vst3 Pro-Q\nsample kick.wav\n"
                                   "sample gone.wav\ninsert 0\ninsert 1 Lead\ninsert 2\nslot 1 3\nroute 1 0 send\n"));
  write(projects / "Hostile.flp", flp("version 21.2.3\ntempo 90\n"));
  write(projects / "Fresh.flp", flp("version 20.9\ntempo 100\nkey A minor\nplugin vst2 Sytrus\n"));
  write_zip(projects / "Pack.zip",
            {{"Beat 1.flp", flp("tempo 91\n")},
             {"Beat 2.flp", flp("tempo 92\nplugin vst3 Vital\n")},
             {"Beat 3.flp", flp("tempo 93\n")}},
            dir->path());
  const fs::path log = dir->path() / "engine-argv.log";
  const fs::path scenario = dir->path() / "engine-scenario.json";
  std::ofstream(scenario) << json{{"log", log.string()}}.dump();

  const fs::path url_file = dir->path() / "bridge-url";
  brisel::testing::GuiProcess client(
      x.display(), dir->path() / "home", {std::string(BRISEL_TEST_BIN_DIR) + "/brisel-client-runtime"},
      {"BRISEL_LAUNCHER_CLIENT_HANDOFF=1", "BRISEL_TEST_HTTP_BRIDGE_FILE=" + url_file.string(),
       "BRISEL_ENGINE_SCENARIO=" + scenario.string()});
  ASSERT_TRUE(brisel::testing::wait_for_file(url_file, std::chrono::seconds(90)))
      << "the client published no bridge address";
  std::string url;
  std::getline(std::ifstream(url_file), url);
  const std::string source = BRISEL_SOURCE_DIR;
  const std::string command = "node '" + source + "/tests/e2e/doctor_view/doctor_page.mjs' '" + source +
                              "/frontend' '" + url + "index.html' '" + projects.string() + "' '" + scenario.string() +
                              "' 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << output;
  }
  auto start = output.find("{\"first\"");
  ASSERT_NE(start, std::string::npos) << output;
  auto seen = json::parse(output.substr(start, output.find('\n', start) - start));

  // A fresh report: the file, the fresh-analysis notice, the missing plug-ins and sample, the mixer.
  EXPECT_EQ(seen["first"]["filename"], "Song.flp");
  EXPECT_NE(seen["first"]["notice"].get<std::string>().find("Results describe the source"), std::string::npos)
      << seen["first"];
  EXPECT_EQ(seen["first"]["issues"], "3 issues found") << "two missing plug-ins and one missing sample";
  EXPECT_EQ(seen["first"]["inserts"], json::array({"Master", "Insert 1 · Lead"}))
      << "insert 2 has no name, slot or route";
  const std::string findings = seen["findings"];
  EXPECT_NE(findings.find("Serum"), std::string::npos) << findings;
  EXPECT_NE(findings.find("gone.wav"), std::string::npos) << findings;

  // The unchanged file reopens from the cache, with its time.
  EXPECT_NE(seen["again"].get<std::string>().find("Source verified unchanged · Analysis from "), std::string::npos)
      << seen["again"];

  // The ZIP's FLP is chosen before anything is analysed.
  EXPECT_FALSE(seen["enabledBefore"].get<bool>());
  EXPECT_TRUE(seen["enabledAfter"].get<bool>());
  EXPECT_EQ(seen["options"], json::array({"Beat 1.flp", "Beat 2.flp", "Beat 3.flp"}));

  // A report the client refuses ends in the failure panel, with a retry for the same path.
  const std::string failure = seen["failureText"];
  EXPECT_NE(failure.find("Analysis stopped · the Engine's answer could not be read"), std::string::npos) << failure;
  EXPECT_NE(failure.find("Hostile.flp"), std::string::npos) << failure;
  EXPECT_EQ(seen["retryShown"], 1);

  // The library run recorded the fresh analysis's summary for its project.
  EXPECT_EQ(seen["title"], "Project Doctor");
  ASSERT_TRUE(seen["summary"].is_object()) << seen;
  EXPECT_EQ(seen["summary"]["plugin_count"], 1);
  EXPECT_EQ(seen["summary"]["tempo_bpm"], 100.0);
  EXPECT_EQ(seen["counts"]["prepare"], 1);
  EXPECT_EQ(seen["counts"]["record"], 1);
  EXPECT_EQ(seen["counts"]["analyze"], 4)
      << "Song, the ZIP's FLP, Hostile and Fresh; the second Song came from the cache";

  // The Engine ran Project Doctor once per analysed project, with the ZIP's chosen FLP.
  std::vector<json> doctor_runs;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    if (auto run = json::parse(line, nullptr, false); run.is_array() && !run.empty() && run[0] == "doctor")
      doctor_runs.push_back(run);
  ASSERT_EQ(doctor_runs.size(), 4u) << output;
  EXPECT_EQ(doctor_runs[0][1], (projects / "Song.flp").string());
  EXPECT_NE(doctor_runs[1].dump().find("Beat 2.flp"), std::string::npos) << doctor_runs[1];
}
