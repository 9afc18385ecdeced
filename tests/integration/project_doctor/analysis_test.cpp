// Project Doctor's analysis and cache through the real runner and the Engine stand-in.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "fakes/engine/zip.hpp"
#include "integration/engine_bridge/stand_in.hpp"
#include "project_doctor/analysis.hpp"

namespace brisel::project_doctor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Writes the low byte first whatever the byte order of the machine: 10 becomes 0a 00 00 00.
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}
// An FLP whose data chunk holds the stand-in's event lines.
std::string flp(const std::string& events) {
  // The explicit length 6 is needed because the literal starts with a zero byte; without it the
  // string would end up empty and the header chunk would be shorter than the size written before
  // it. The data chunk's size is taken from the events, so any text can be passed in.
  return "FLhd" + le32(6) + std::string("\x00\x00\x01\x00\x60\x00", 6) + "FLdt" +
         le32(static_cast<std::uint32_t>(events.size())) + events;
}

class DoctorAnalysis : public testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    // The qualified name is required: the DoctorHost declared below hides the base class's member
    // of the same name.
    host_.engine = StandInTest::host_;
    host_.local_app_data_dir = [this]() -> Result<fs::path, std::string> { return work() / "data"; };
    host_.plugin_root_args = [this]() -> Result<std::vector<std::string>, DoctorError> { return roots_; };
    fs::create_directories(work() / "vst");
    // Sytrus is found and Gone is not because this folder holds a file for the first alone;
    // kick.wav and snare.wav differ in the same way.
    write("vst/Sytrus.vst3", "x");
    roots_ = {"--plugin-root", (work() / "vst").string()};
    write("kick.wav", "RIFF");
    // The order of these lines matters. Counted from 1, Sytrus is 4, Gone is 5 and snare.wav is 7,
    // the event indexes the first test expects; the slot line also refers to plugin 4. A line
    // inserted above them shifts these numbers.
    source_ = write("song.flp", flp("version 21.2\ntempo 140\nkey A minor\nplugin vst3 Sytrus\nplugin vst2 Gone\n"
                                    "sample kick.wav\nsample snare.wav\ninsert 0 Master\nslot 0 4\nroute 1 0 audio\n"));
    log_only();
  }
  // A cache folder that does not exist yet counts as empty; iterating it directly would throw.
  // Directory order is unspecified, so the tests compare the number of entries and not their
  // sequence.
  std::vector<std::string> cache_files() const {
    std::vector<std::string> out;
    const fs::path dir = work() / "data" / std::string(cache_folder_name);
    if (fs::exists(dir))
      for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }
  DoctorHost host_;
  std::vector<std::string> roots_;
  std::string source_;
};

TEST_F(DoctorAnalysis, AnalysesCachesAndReopensTheReport) {
  EXPECT_FALSE(lookup_cached_project_analysis(host_, source_, std::nullopt));
  auto report = analyze_project_source(host_, source_, std::nullopt);
  ASSERT_TRUE(report) << report.error().message << " " << report.error().detail.value_or("");
  EXPECT_EQ(report->project.fl_version, "21.2");
  EXPECT_EQ(report->project.tempo_bpm, 140.0);
  // The sizes are asserted before indexing, so a short list ends the test instead of being read
  // past its end.
  ASSERT_EQ(report->plugins.size(), 2u);
  EXPECT_EQ(report->plugins[0].status, "exact");
  EXPECT_EQ(report->plugins[1].status, "missing");
  ASSERT_EQ(report->samples.size(), 2u);
  EXPECT_EQ(report->samples[0].status, "available");
  EXPECT_EQ(report->samples[1].status, "missing");
  ASSERT_EQ(report->issues.size(), 2u);
  EXPECT_EQ(report->issues[0].event_index, 5u);
  EXPECT_EQ(report->issues[1].event_index, 7u);
  EXPECT_TRUE(report->mixer.available);
  EXPECT_EQ(report->mixer.inserts.at(0).slots.at(0).plugin_event_index, 4u);

  auto cached = lookup_cached_project_analysis(host_, source_, std::nullopt);
  ASSERT_TRUE(cached);
  // Comparing whole reports checks that no compared field is lost on the way through the cache.
  EXPECT_EQ(cached->report, *report);
  EXPECT_GT(cached->analyzed_at_ms, 0u);
  EXPECT_EQ(runs().at(0), (std::vector<std::string>{"doctor", source_, "--plugin-root", (work() / "vst").string()}));

  // Other saved folders: another key, the old entry stays until the budget removes it.
  roots_.clear();
  // The source is unchanged, so this miss shows that the folder arguments are part of the key.
  EXPECT_FALSE(lookup_cached_project_analysis(host_, source_, std::nullopt));
  ASSERT_TRUE(analyze_project_source(host_, source_, std::nullopt));
  EXPECT_EQ(cache_files().size(), 2u);
  EXPECT_EQ(runs().back(), (std::vector<std::string>{"doctor", source_}));
}

TEST_F(DoctorAnalysis, CachesOnlyAStableSourceWhoseDigestMatches) {
  const std::string digest = [&] {
    // The variable being declared shares its name with the namespace; lookup before :: ignores
    // variables, so the namespace is still found.
    std::string d = digest::sha256_hex(read(source_));
    for (auto& c : d) c = static_cast<char>(std::toupper(c));
    return d;
  }();
  scenario(json::array(
      {{{"match", {"doctor"}}, {"builtin", true}, {"merge_patch", {{"project", {{"source_sha256", digest}}}}}}}));
  // The upper-case digest has the right value but not the same text. The report is still answered,
  // yet it does not count as a match and is not stored.
  EXPECT_TRUE(analyze_project_source(host_, source_, std::nullopt));
  EXPECT_TRUE(cache_files().empty());

  // A ZIP's report digest is not compared (letters of the extension in any case).
  const std::string zip = write("Song.ZIP", fake_engine::write_stored_zip({{"set/song.flp", flp("tempo 100\n")}}));
  scenario(json::array({{{"match", {"doctor"}},
                         {"builtin", true},
                         {"merge_patch", {{"project", {{"source_sha256", "not the digest"}}}}}}}));
  EXPECT_TRUE(analyze_project_source(host_, zip, std::nullopt));
  // This one entry belongs to the ZIP, since the run before it stored nothing.
  EXPECT_EQ(cache_files().size(), 1u);

  // The source changes during the run: the report is answered, nothing cached.
  scenario(json::array(
      {{{"match", {"doctor"}}, {"builtin", true}, {"modify_arg_file", {{"arg", 1}, {"content", flp("tempo 90\n")}}}}}));
  // Argument 1 is the source path, with "doctor" as argument 0, so the run itself rewrites the
  // file being analysed. The count stays at the ZIP's entry.
  EXPECT_TRUE(analyze_project_source(host_, source_, std::nullopt));
  EXPECT_EQ(cache_files().size(), 1u);
}

TEST_F(DoctorAnalysis, EngineFailuresAreAnsweredAndNothingIsCached) {
  scenario(
      json::array({{{"match", {"doctor"}}, {"exit_code", 1}, {"stderr", R"({"error":true,"message":"broken"})"}}}));
  auto failed = analyze_project_source(host_, source_, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, "engine_failure");
  EXPECT_TRUE(cache_files().empty());

  // In a JSON merge patch null removes the member, so the decoder meets a report without issues,
  // not one where it is null.
  scenario(json::array({{{"match", {"doctor"}}, {"builtin", true}, {"merge_patch", {{"issues", nullptr}}}}}));
  failed = analyze_project_source(host_, source_, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, "malformed_json");
  // rfind from position 0 is a prefix test; the column is left open because it depends on the
  // length of the report.
  EXPECT_EQ(failed.error().detail->rfind("JSON decoding failed: missing field `issues` at line 1 column ", 0), 0u)
      << *failed.error().detail;

  // Undeclared members everywhere and the positional form read as the plain report.
  scenario(
      json::array({{{"match", {"doctor"}}, {"builtin", true}, {"unknown_members", true}, {"form", "positional"}}}));
  auto odd = analyze_project_source(host_, source_, std::nullopt);
  ASSERT_TRUE(odd) << odd.error().detail.value_or("");
  log_only();
  // Source and folders are the same for both calls, so the two reports could differ by the form of
  // the output alone.
  EXPECT_EQ(*odd, *analyze_project_source(host_, source_, std::nullopt));
}

// The saved folders change in Settings while the analysis runs: the report is stored under
// the key of the folders the Engine ran with, never under those of an earlier read.
TEST_F(DoctorAnalysis, TheCacheKeyAndTheRunReadTheFoldersOnce) {
  fs::create_directories(work() / "vst-new");
  const std::vector<std::string> old_roots = roots_;
  const std::vector<std::string> new_roots = {"--plugin-root", (work() / "vst-new").string()};
  int reads = 0;
  // The first read gives the old folders and later reads the new ones, so code that read once for
  // the key and again for the run would get two different answers.
  host_.plugin_root_args = [&]() -> Result<std::vector<std::string>, DoctorError> {
    return ++reads == 1 ? old_roots : new_roots;
  };
  ASSERT_TRUE(analyze_project_source(host_, source_, std::nullopt));
  const std::vector<std::string> ran = runs().back();
  // Skips "doctor" and the source path, leaving the folder arguments the Engine received.
  const std::vector<std::string> ran_roots(ran.begin() + 2, ran.end());
  // Either set is accepted for the run; what must hold is that the entry is found under that set
  // and not under the other.
  const std::vector<std::string>& other = ran_roots == old_roots ? new_roots : old_roots;
  ASSERT_EQ(cache_files().size(), 1u);

  host_.plugin_root_args = [&]() -> Result<std::vector<std::string>, DoctorError> { return ran_roots; };
  EXPECT_TRUE(lookup_cached_project_analysis(host_, source_, std::nullopt))
      << "stored under the folders the Engine used";
  host_.plugin_root_args = [&]() -> Result<std::vector<std::string>, DoctorError> { return other; };
  EXPECT_FALSE(lookup_cached_project_analysis(host_, source_, std::nullopt));

  // Folders that cannot be read: the run's own answer, and no cache.
  host_.plugin_root_args = [&]() -> Result<std::vector<std::string>, DoctorError> {
    return fail(
        DoctorError{"preferences_unavailable", "The saved plugin folders could not be loaded for Project Doctor.", {}});
  };
  auto refused = analyze_project_source(host_, source_, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "preferences_unavailable");
  // Still the entry from the first analysis; the refused one added nothing.
  EXPECT_EQ(cache_files().size(), 1u);
}

// A source that is no regular file is answered at once: a FIFO must not block the fingerprint,
// and a link to a device must not be hashed for ever.
TEST_F(DoctorAnalysis, ASourceThatIsNoRegularFileIsAnsweredAtOnce) {
  const fs::path pipe = work() / "pipe.flp";
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path zero = work() / "zero.flp";
  fs::create_symlink("/dev/zero", zero);
  const fs::path folder = work() / "folder.flp";
  fs::create_directory(folder);
  for (const fs::path& source : {pipe, zero, folder}) {
    // A worker thread makes the call so that this thread can give up waiting.
    auto answer =
        std::async(std::launch::async, [&] { return analyze_project_source(host_, source.string(), std::nullopt); });
    if (answer.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      std::fprintf(stderr, "analyze_project_source(%s) did not answer\n", source.c_str());
      std::fflush(stderr);
      // A normal failure would hang too, because the destructor of a future from std::async waits
      // for its task. _Exit skips destructors.
      std::_Exit(1);  // the worker is stuck in the fingerprint; nothing can end it
    }
    auto failed = answer.get();
    ASSERT_FALSE(failed) << source;
    EXPECT_EQ(failed.error().kind, "invalid_input") << source;
    // The answer names what was found.
    EXPECT_EQ(failed.error().message, source == folder
                                          ? "Choose an FL Studio project file, not a folder."
                                          : "Choose an FL Studio project file: this is not a regular file.")
        << source;
    // The lookup has to turn these sources away as well. It has no time limit of its own.
    EXPECT_FALSE(lookup_cached_project_analysis(host_, source.string(), std::nullopt)) << source;
  }
  // The refusal comes before the Engine is started, for all three sources.
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(cache_files().empty());
}

}  // namespace
}  // namespace brisel::project_doctor
