// "project-library.json": its records as read and written, the load order of its copies, the
// save sequence, and what happens to copies that cannot be used.

#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/fs_seam.hpp"
#include "core/json/json.hpp"
#include "library_test_support.hpp"
#include "project_library/folder_watcher.hpp"
#include "project_library/paths.hpp"
#include "project_library/records_json.hpp"

namespace brisel::project_library::test {
namespace {

// Every row goes through `read_library_store`. An empty `failure` means the text must load, and
// any other value is a fragment the error has to contain, so wording around the fragment may
// change without breaking the test.
TEST(LibraryRecords, ReadsStoresByTheirRules) {
  struct Case {
    std::string text;
    const char* failure;  // empty: reads
  };
  // The summary is valid in itself, so in the row that splices it in the revision is the only
  // thing left to refuse.
  const std::string summary = R"({"playback_risk":"low","portability_risk":"high","issue_count":1,)"
                              R"("plugin_count":2,"sample_count":3})";
  // The rows fix these rules: a record may be an object or an array in field order, unknown fields
  // are skipped, a repeated field is refused, and `known_projects` may be absent but not null. A
  // project array may drop its last element (6 of 7 loads) but not two (5 of 7 fails). The number
  // limits are exact: a size of 18446744073709551615, which is 2^64 - 1, loads, while a revision
  // of 4294967296, which is 2^32, is one past what a u32 holds.
  const std::vector<Case> cases{
      {R"({"version": 1, "roots": []})", ""},
      {R"([1, []])", ""},
      {R"({"version": 1})", "missing field `roots`"},
      {R"({"version": 1, "roots": [], "known_projects": null})", "invalid type: null, expected a map"},
      {R"({"version": 1, "roots": [], "extra": {"deep": [null]}})", ""},
      {R"({"version": 1, "roots": [], "roots": []})", "duplicate field `roots`"},
      {R"({"version": 1, "roots": []} x)", "trailing characters"},
      {R"({"version": 1, "roots": [["root-1", "/m"]]})", ""},
      {R"({"version": 1, "roots": [], "known_projects": {"k": ["p", "r", "/m/a.flp", 1, 2, "2:0"]}})", ""},
      {R"({"version": 1, "roots": [], "known_projects": {"k": ["p", "r", "/m/a.flp", 1, 2]}})",
       "invalid length 5, expected struct KnownProject with 7 elements"},
      {R"({"version": 1, "roots": [], "known_projects": {"k": {"id": "p", "root_id": "r", "path": "/a.flp",)"
       R"("modified_at_ms": 1, "size": -1, "fingerprint": "f"}}})",
       "invalid value"},
      {R"({"version": 1, "roots": [], "known_projects": {"k": {"id": "p", "root_id": "r", "path": "/a.flp",)"
       R"("modified_at_ms": 1, "size": 1.5, "fingerprint": "f"}}})",
       "invalid type: floating point"},
      {R"({"version": 1, "roots": [], "known_projects": {"k": {"id": "p", "root_id": "r", "path": "/a.flp",)"
       R"("modified_at_ms": 1, "size": 18446744073709551615, "fingerprint": "f"}}})",
       ""},
      {(R"({"version": 1, "roots": [], "analysis_cache": {"p": {"fingerprint": "f", "analysis_revision": 4294967296, "summary": )" +
        summary + "}}}"),
       "4294967296`, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto store = read_library_store(c.text);
    // gtest evaluates the streamed text only when the expectation fails, so `error()` is not asked
    // of a store that loaded.
    if (*c.failure == '\0') {
      EXPECT_TRUE(store.has_value()) << store.error();
    } else {
      // This has to be an ASSERT: the lines below call `error()`, which a loaded store does not
      // have. A text accepted by mistake therefore ends the whole test, and later rows do not run.
      ASSERT_FALSE(store.has_value());
      EXPECT_NE(store.error().find(c.failure), std::string::npos) << store.error();
      // A refusal must also say where in the text it happened, whichever rule was broken.
      EXPECT_NE(store.error().find(" at line "), std::string::npos) << store.error();
    }
  }
}

// The two forms differ in what may be left out. The object form may omit `key_analysis`, but the
// array form must hold all six elements, so an absent key is written there as an explicit null:
// `["low","high",1,2,3,null]` loads and the same array without the null is refused with length 5.
TEST(LibraryRecords, ReadsSummariesInBothForms) {
  struct Case {
    const char* text;
    const char* failure;
  };
  // The order of the rows matters, because the checks after the loop pick one of them by index.
  // Add new rows at the end.
  const std::vector<Case> cases{
      {R"({"playback_risk":"low","portability_risk":"high","issue_count":1,"plugin_count":2,"sample_count":3,"x":[1]})",
       ""},
      {R"({"playback_risk":"low","portability_risk":"high","plugin_count":2,"sample_count":3})",
       "missing field `issue_count`"},
      {R"(["low","high",1,2,3,null])", ""},
      {R"(["low","high",1,2,3])", "invalid length 5"},
      {R"({"playback_risk":"low","portability_risk":"high","issue_count":1,"plugin_count":2,"sample_count":3,)"
       R"("key_analysis":["C","major",1,null,"engine"]})",
       "invalid length 5, expected struct MusicalKeyAnalysis with 6 elements"},
      {R"({"playback_risk":"low","portability_risk":"high","issue_count":1,"plugin_count":2,"sample_count":3,)"
       R"("key_analysis":{"root":"C","mode":"major","confidence":1,"source":"engine","algorithm":"k"}})",
       ""},
      {R"(null)", "invalid type: null, expected struct AnalysisSummary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto summary = read_analysis_summary(c.text);
    if (*c.failure == '\0') {
      EXPECT_TRUE(summary.has_value()) << summary.error();
    } else {
      ASSERT_FALSE(summary.has_value());
      EXPECT_NE(summary.error().find(c.failure), std::string::npos) << summary.error();
    }
  }
  // Row 5, counted from 0, is the one whose key analysis is an object without `certainty`. It
  // shows that the integer 1 is read as the floating-point confidence 1.0, and that the missing
  // field becomes an empty optional instead of an error.
  auto with_key = read_analysis_summary(cases[5].text).value();
  ASSERT_TRUE(with_key.key_analysis.has_value());
  EXPECT_EQ(with_key.key_analysis->confidence, 1.0);
  EXPECT_FALSE(with_key.key_analysis->certainty.has_value());
}

// The stored file is indented by two spaces and ends without a newline, while the replies to the
// page are compact. The comparisons are byte for byte, so a change in field order or spacing fails
// here even if the result is still valid JSON.
TEST(LibraryRecords, WritesTheStoreAndTheRepliesInTheirFixedForms) {
  LibraryStore store;
  store.roots.push_back({"root-1", "/music"});
  // The map key repeats the record's own path. The empty last member is there to show that an
  // unset hash is written as null and not left out.
  store.known_projects["/music/A.flp"] = {"project-1", "root-1", "/music/A.flp", 5, 6, "6:5000000", std::nullopt};
  const std::string expected =
      "{\n"
      "  \"version\": 1,\n"
      "  \"roots\": [\n"
      "    {\n"
      "      \"id\": \"root-1\",\n"
      "      \"path\": \"/music\"\n"
      "    }\n"
      "  ],\n"
      "  \"known_projects\": {\n"
      "    \"/music/A.flp\": {\n"
      "      \"id\": \"project-1\",\n"
      "      \"root_id\": \"root-1\",\n"
      "      \"path\": \"/music/A.flp\",\n"
      "      \"modified_at_ms\": 5,\n"
      "      \"size\": 6,\n"
      "      \"fingerprint\": \"6:5000000\",\n"
      "      \"content_sha256\": null\n"
      "    }\n"
      "  },\n"
      "  \"manual_audio_overrides\": {},\n"
      "  \"analysis_cache\": {}\n"
      "}";
  EXPECT_EQ(write_library_store(store).value(), expected);
  // Reading the written text back must give an equal store, which also proves that the null hash
  // returns as an empty optional.
  EXPECT_EQ(read_library_store(expected).value(), store);

  EXPECT_EQ(write_library_view({}), R"({"roots":[],"projects":[]})");
  // The error's keys come out as detail, kind, message, although the initializer gives kind,
  // message, detail. The reply's order is thus independent of the order of the members.
  EXPECT_EQ(write_library_error({"root_not_found", "That project folder is no longer registered.", std::nullopt}),
            R"({"detail":null,"kind":"root_not_found","message":"That project folder is no longer registered."})");
  AnalysisSummary summary{"low", "high", 1, 2, 3};
  // JSON has no way to write infinity, so the writer has to turn it into null, the same text that
  // the unset `tempo_min_bpm` beside it gets.
  summary.tempo_bpm = std::numeric_limits<double>::infinity();
  ProjectPreview preview;
  preview.project.analysis_summary = summary;
  const auto text = write_project_preview(preview);
  // Each fragment spans neighbouring fields, so it checks their order as well as their values. The
  // second also shows that unset optionals are written as null and that the reply ends with
  // `latest_export_audio`.
  EXPECT_NE(text.find(R"("tempo_bpm":null,"tempo_min_bpm":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("preview_audio_override":null},"root_path":"","latest_export_audio":null})"),
            std::string::npos)
      << text;
}

// Here the record is built from an already parsed value instead of from text. The array form is
// accepted on this way too, while a plain string is refused by an error result.
TEST(LibraryRecords, SummaryArgumentRefusesNonRecords) {
  EXPECT_FALSE(json::from_value<AnalysisSummary>(json::read<json::Value>("\"text\"").value()).has_value());
  EXPECT_TRUE(
      json::from_value<AnalysisSummary>(json::read<json::Value>(R"(["a","b",0,0,0,null])").value()).has_value());
}

// ---- loading and saving ----

class StoreFiles : public ::testing::Test {
 protected:
  // The paths below are built from this member, so it must stay declared before them: members are
  // initialized in order of declaration.
  TempTree tmp;
  // This only names the folder. Nothing in the fixture creates it, so a test that needs it there
  // must do so itself.
  fs::path folder = tmp / "config";
  fs::path file = folder / "project-library.json";
  fs::path temporary = folder / "project-library.json.tmp";
  fs::path backup = folder / "project-library.json.bak";
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();

  // The root's id marks a copy of the store, so a test can tell which copy was loaded by looking
  // at the ids. The id is pasted into the JSON without escaping and must not contain quotes or
  // backslashes.
  static std::string store_text(const std::string& root_id) {
    return R"({"version": 1, "roots": [{"id": ")" + root_id + R"(", "path": "/nowhere"}]})";
  }
  // Watching is off, so saves happen only at start-up or when a test asks for them. `fsys` serves
  // the store's own files, not the scanned folders, and is used again by later saves, so it must
  // outlive the returned state.
  Result<std::shared_ptr<ProjectLibraryState>, std::string> load(fs_seam::FileSystem& fsys = fs_seam::real()) {
    LibraryOptions options;
    options.watch = false;
    options.store_fs = &fsys;
    return load_project_library(folder, host, options);
  }
  // The ids are copied while the guard holds the store, so the caller can compare them without a
  // lock.
  static std::vector<std::string> root_ids(ProjectLibraryState& s) {
    std::vector<std::string> ids;
    auto guard = s.store().lock();
    for (const auto& r : guard->roots) ids.push_back(r.id);
    return ids;
  }
  // Directory iteration has no fixed order, hence the sort. The entries are bare names, so callers
  // must join them to `folder` before reading.
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// With no folder and no file, loading must succeed, create both, and send exactly one event with
// the empty view. The notice is null because a first start has lost nothing.
TEST_F(StoreFiles, FirstStartWritesAnEmptyLibraryAndNotifies) {
  auto state = load();
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(read_text(file),
            "{\n  \"version\": 1,\n  \"roots\": [],\n  \"known_projects\": {},\n  \"manual_audio_overrides\": {},\n"
            "  \"analysis_cache\": {}\n}");
  EXPECT_EQ(host->events, (std::vector<std::string>{R"({"roots":[],"projects":[]})"}));
  EXPECT_EQ(page_reply(notice_of(**state)).value(), "null");
}

// Turning the announcement off may silence only the event. The start-up save must still take
// place, as the existing file shows.
TEST_F(StoreFiles, AStartNoPageCanHearIsScannedAndSavedButNotAnnounced) {
  LibraryOptions options;
  options.watch = false;
  options.announce_start = false;
  auto state = load_project_library(folder, host, options);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_TRUE(host->events.empty());
  EXPECT_TRUE(fs::is_regular_file(file));
}

// A file system whose listing of one folder waits until the test lets it go on.
class GatedListingFs final : public FileSystem {
 public:
  explicit GatedListingFs(fs::path gated) : gated_(std::move(gated)) {}
  // The gate opens for good: listings that begin after this call do not wait.
  void let_go() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // The count goes up before the listing blocks, so when this returns a scan is known to be held
  // at the gate. Nothing here depends on sleeping.
  void await_listing() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return listings_ > 0; });
  }
  int listings() {
    std::lock_guard lock(mutex_);
    return listings_;
  }
  Result<std::vector<ListedEntry>, FsError> list_directory(const fs::path& dir) override {
    // The path is compared as spelled, so `gated_` must be written the way the library will pass
    // it. Both directions share one condition variable, with the predicates telling them apart.
    // Waiting releases the mutex, which lets `let_go` and `listings` in, and the lock is gone
    // before the real listing starts.
    if (dir == gated_) {
      std::unique_lock lock(mutex_);
      ++listings_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    }
    return real().list_directory(dir);
  }
  Result<FileInfo, FsError> lstat(const fs::path& path) override { return real().lstat(path); }
  Result<FileInfo, FsError> stat(const fs::path& path) override { return real().stat(path); }
  Result<std::unique_ptr<ReadHandle>, FsError> open_read(const fs::path& path) override {
    return real().open_read(path);
  }
  ZipContent zip_content(const fs::path& path) override { return real().zip_content(path); }

 private:
  static FileSystem& real() { return system_file_system(); }
  fs::path gated_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int listings_ = 0;
  bool open_ = false;
};

// The gate holds the start-up scan in the middle of its listing, which makes the overlap with the
// first read certain instead of a matter of timing. One listing at the end proves that the read
// waited for that scan and took over its result.
TEST_F(StoreFiles, AStartScannedInTheBackgroundIsAwaitedByTheFirstReadAndNotScannedTwice) {
  const fs::path projects = tmp / "projects";
  write_file(projects / "Song.flp", "FLhd");
  write_file(file, R"({"version": 1, "roots": [{"id": "r1", "path": ")" + projects.string() + R"("}]})");
  GatedListingFs gated(projects);
  LibraryOptions options;  // watched: only then is the start-up scan's view handed out
  options.announce_start = false;
  // Without this, loading would itself stop at the closed gate, and the call that opens it would
  // not be reached.
  options.scan_in_background = true;
  options.fs = &gated;
  auto state = load_project_library(folder, host, options);
  ASSERT_TRUE(state.has_value()) << state.error();
  // Loading has returned while the start-up scan still lists the folder.
  gated.await_listing();
  // The read must run on its own thread, because it blocks until this thread opens the gate.
  auto read = std::async(std::launch::async, [&] { return read_project_library(**state); });
  // A wait of zero seconds only polls. Since the task was launched as async, a timeout means that
  // the read is still running; it would be ready here if it had returned without waiting for the
  // scan.
  EXPECT_EQ(read.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  gated.let_go();
  auto view = read.get();
  ASSERT_TRUE(view.has_value()) << view.error().message;
  ASSERT_EQ(view->projects.size(), 1u);
  EXPECT_EQ(view->projects[0].relative_path, "Song.flp");
  EXPECT_EQ(gated.listings(), 1) << "the first read takes the start-up scan's view";
  EXPECT_TRUE(host->events.empty());
  EXPECT_NE(read_text(file).find("Song.flp"), std::string::npos) << "the start-up scan saved what it found";
}

// An exception on the background thread must not escape it, as that would end the process. Loading
// has already reported success by then, so the failure has to be remembered and shown by the next
// read.
TEST_F(StoreFiles, AStartScanInTheBackgroundThatEndsByExceptionLeavesABrokenStateNotACrash) {
  const fs::path projects = tmp / "projects";
  write_file(projects / "Song.flp", "FLhd");
  write_file(file, R"({"version": 1, "roots": [{"id": "r1", "path": ")" + projects.string() + R"("}]})");
  FaultyScanFs faulty;
  faulty.throw_on_list = true;
  LibraryOptions options;
  options.watch = false;
  options.scan_in_background = true;
  options.fs = &faulty;
  auto state = load_project_library(folder, host, options);
  ASSERT_TRUE(state.has_value()) << state.error();
  (*state)->await_startup();
  // The fault is removed before the read, so the refusal below comes from the remembered failure
  // and not from a second throw. Waiting for the start-up first matters: otherwise the scan might
  // not have met the fault yet.
  faulty.throw_on_list = false;
  auto read = page_reply(read_project_library(**state));
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().find("Project Library state is unavailable."), std::string::npos);
}

// The order is the file, then the copy an interrupted save left in ".tmp", then ".bak". A copy is
// passed over as a whole when it is damaged; nothing is merged, so the ids must be exactly one
// root's.
TEST_F(StoreFiles, CopiesAreTriedInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> main, tmp, bak;
    const char* loaded;
  };
  // In the second row all later copies are readable, so loading "root-tmp" proves that ".tmp"
  // comes before ".bak". In the third the main record is complete, yet the text after it is enough
  // to reject the file.
  const std::vector<Case> cases{
      {"file first", store_text("root-main"), store_text("root-tmp"), store_text("root-bak"), "root-main"},
      {"damaged file, then the interrupted save's copy", "{\"version\": 1, ", store_text("root-tmp"),
       store_text("root-bak"), "root-tmp"},
      {"trailing text makes a file damaged", store_text("root-main") + " trailing", std::nullopt,
       store_text("root-bak"), "root-bak"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each load saves, so the folder is emptied to keep one row's files from serving as the next
    // row's copies.
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (c.main) write_file(file, *c.main);
    if (c.tmp) write_file(temporary, *c.tmp);
    if (c.bak) write_file(backup, *c.bak);
    auto state = load();
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(root_ids(**state), std::vector<std::string>{c.loaded});
    EXPECT_NE(read_text(file).find(c.loaded), std::string::npos) << "the start-up rescan saves what it loaded";
  }
}

TEST_F(StoreFiles, NewerVersionIsMovedAsideNeverOverwritten) {
  fs::create_directories(folder);
  // The version decides alone: this text is well formed, but its version is 2. The unknown field
  // stands for data that a rewrite by this program would lose.
  const std::string newer = R"({"version": 2, "roots": [], "future": true})";
  write_file(file, newer);
  write_file(backup, store_text("root-bak"));
  auto state = load();
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(root_ids(**state), std::vector<std::string>{"root-bak"});
  // Two more saves would have deleted a file moved to ".bak"; the newer file stays beside it.
  ASSERT_TRUE(scan_project_library(**state));
  ASSERT_TRUE(scan_project_library(**state));
  // Exactly one such file must exist. None would mean that the newer data was lost, and two that a
  // later save set it aside again.
  int kept = 0;
  for (const auto& name : files()) {
    if (name.string().starts_with("project-library.newer-")) {
      EXPECT_EQ(read_text(folder / name), newer);
      ++kept;
    }
  }
  EXPECT_EQ(kept, 1);
}

// The three copies are unusable in different ways: two are not JSON and one has a version other
// than 1. Starting empty is allowed only if all three survive under other names.
TEST_F(StoreFiles, NoUsableCopyStartsEmptyAndKeepsTheDamagedOnes) {
  fs::create_directories(folder);
  write_file(file, "{ damaged");
  write_file(temporary, "also damaged");
  write_file(backup, R"({"version": 7, "roots": []})");
  auto state = load();
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_TRUE(root_ids(**state).empty());

  std::map<std::string, int> contents;
  for (const auto& name : files()) {
    // The start-up save writes these two names itself, so what remains in the folder are the
    // copies set aside.
    if (name != "project-library.json" && name != "project-library.json.bak") {
      ++contents[read_text(folder / name)];
    }
  }
  // Files are counted by content because their names are not fixed here. A copy kept twice would
  // count 2, and a leftover the test did not write would add a key, so both fail.
  EXPECT_EQ(contents,
            (std::map<std::string, int>{{"{ damaged", 1}, {"also damaged", 1}, {R"({"version": 7, "roots": []})", 1}}));
  const auto notice = (*state)->settings_notice();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->kind, "settings_recovered");
  EXPECT_NE(page_reply(notice_of(**state)).value().find("set aside"), std::string::npos);
}

// A registered folder whose name is not UTF-8 is saved as text the reader accepts, and keeps
// its real bytes: after the next start it still scans, and its project opens.
TEST_F(StoreFiles, AFolderNameThatIsNotUtf8IsStoredLosslessly) {
  const fs::path plain = tmp / "Plain";
  // The byte 0xE9 alone is "é" in Latin-1 but an incomplete sequence in UTF-8, so the path cannot
  // go into JSON as it is.
  const fs::path latin = tmp / "Caf\xe9";
  fs::create_directories(plain);
  write_file(latin / "Song.flp", "x");
  {
    // The inner scope destroys this state before the next load, so what follows can only come from
    // the saved file.
    auto state = load();
    ASSERT_TRUE(state.has_value()) << state.error();
    ASSERT_TRUE(register_root(**state, plain.string()));
    // Registering takes text, so the name is first encoded by `path_text`. `path_from_text` below
    // has to reverse that exactly.
    ASSERT_TRUE(register_root(**state, path_text(latin)));
  }
  auto again = load();
  ASSERT_TRUE(again.has_value()) << again.error();
  // No notice means that the saved file was accepted as it stood, without falling back to another
  // copy.
  EXPECT_FALSE((*again)->settings_notice().has_value());
  std::vector<fs::path> paths;
  for (const auto& r : (*again)->store().lock()->roots) paths.push_back(path_from_text(r.path));
  EXPECT_EQ(paths, (std::vector<fs::path>{fs::canonical(plain), fs::canonical(latin)}));

  const auto view = scan_project_library(**again).value();
  ASSERT_EQ(view.roots.size(), 2u);
  EXPECT_TRUE(view.roots[1].available) << view.roots[1].message.value_or("");
  ASSERT_EQ(view.projects.size(), 1u);
  ASSERT_TRUE(open_project_source(**again, view.projects[0].id));
  ASSERT_TRUE(open_root_folder(**again, view.roots[1].id));
  // The host must receive the folder's real bytes and not the encoded text, or the system would
  // look for a folder that does not exist.
  EXPECT_EQ(host->opened,
            (std::vector<std::string>{(fs::canonical(latin) / "Song.flp").string(), fs::canonical(latin).string()}));
}

TEST_F(StoreFiles, FailedFinalRenameKeepsThePreviousFile) {
  fs::create_directories(folder);
  write_file(file, store_text("root-before"));
  // Its rename count includes those made by the start-up save. The failure is therefore set
  // relative to the count so far: if start-up made 2 renames, the one to fail is number 4.
  fs_seam::FaultyFileSystem faulty;
  auto state = load(faulty);  // the start-up save succeeds
  ASSERT_TRUE(state.has_value());
  // Taken after loading, because the start-up save has already rewritten the hand-written text in
  // its own layout.
  const auto before = read_text(file);

  {
    // The root is added straight to the store, so nothing has saved it yet. The block releases the
    // guard before the scan, which works on the same store.
    auto guard = (*state)->store().lock();
    guard->roots.push_back({"root-new", "/else"});
  }
  // The save's renames: current -> .bak, then .tmp -> current (this one fails).
  faulty.fail(fs_seam::Op::rename, faulty.count(fs_seam::Op::rename) + 2);
  auto saved = scan_project_library(**state);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, "settings_write_failed");
  EXPECT_EQ(saved.error().message, "Project Library settings could not be saved.");
  // By the time the second rename fails, the first has moved the current file to ".bak". Finding
  // the old text under the main name means that the save put it back.
  EXPECT_EQ(read_text(file), before);
  EXPECT_EQ(root_ids(**state).size(), 2u) << "the change stays in memory for the next save";
  // The fault covers one rename only, so this scan saves normally and writes the root that stayed
  // in memory.
  ASSERT_TRUE(scan_project_library(**state));
  EXPECT_NE(read_text(file).find("root-new"), std::string::npos);
}

TEST_F(StoreFiles, FolderThatCannotBeWatchedIsReportedAndStartUpGoesOn) {
  fs::create_directories(tmp / "watched");
  fs::create_directories(tmp / "at-the-limit");
  fs::create_directories(folder);
  write_file(file, R"({"version": 1, "roots": [{"id": "root-a", "path": ")" + (tmp / "watched").string() +
                       R"("}, {"id": "root-b", "path": ")" + (tmp / "at-the-limit").string() + R"("}]})");
  struct LimitedWatcher final : RootWatcher {
    // Loading takes ownership of the watcher, so the record of followed folders lives outside it,
    // in a vector declared before the state.
    std::vector<fs::path>* watched;
    explicit LimitedWatcher(std::vector<fs::path>* w) : watched(w) {}
    Status<std::string> watch_recursive(const fs::path& root) override {
      // This is the system's text for ENOSPC, which inotify returns when the limit on watches is
      // reached. The folder's name alone selects the failure.
      if (root.filename() == "at-the-limit") return fail(std::string("No space left on device"));
      watched->push_back(root);
      return {};
    }
    void stop() override {}
  };
  std::vector<fs::path> watched;
  LibraryOptions options;
  // The callback is ignored, so no change is ever reported in this test; only the outcome of
  // setting up the watches counts.
  options.make_watcher = [&](auto) -> Result<std::unique_ptr<RootWatcher>, std::string> {
    return std::make_unique<LimitedWatcher>(&watched);
  };
  auto state = load_project_library(folder, host, options);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(watched, std::vector<fs::path>{tmp / "watched"});

  const auto view = scan_project_library(**state).value();
  ASSERT_EQ(view.roots.size(), 2u);
  EXPECT_TRUE(view.roots[0].available);
  EXPECT_EQ(view.roots[0].message, std::nullopt);
  EXPECT_TRUE(view.roots[1].available) << "its projects are still listed";
  ASSERT_TRUE(view.roots[1].message.has_value());
  EXPECT_NE(view.roots[1].message->find("No space left on device"), std::string::npos);
}

// The page's first read of the library takes the start-up scan's view instead of listing every
// folder again, but only while that view is current: once a change was reported, the store
// changed, a folder is not followed, or the view was handed out, the read scans.
TEST_F(StoreFiles, TheFirstReadTakesTheStartUpScanWhileItIsCurrent) {
  // The temporary folder may lie behind a link. Resolving it first keeps the stored root and the
  // paths reported later spelled alike.
  const fs::path music = fs::canonical(tmp.path()) / "music";
  write_file(music / "Song.flp", "x");
  fs::create_directories(folder);
  write_file(file, R"({"version": 1, "roots": [{"id": "root-a", "path": ")" + music.string() + R"("}]})");

  struct Listings final : FileSystem {
    FileSystem& real = system_file_system();
    // Atomic because listings may run on another thread than the one reading the count.
    std::atomic<int> count{0};
    Result<std::vector<ListedEntry>, FsError> list_directory(const fs::path& dir) override {
      ++count;
      return real.list_directory(dir);
    }
    Result<FileInfo, FsError> lstat(const fs::path& p) override { return real.lstat(p); }
    Result<FileInfo, FsError> stat(const fs::path& p) override { return real.stat(p); }
    Result<std::unique_ptr<ReadHandle>, FsError> open_read(const fs::path& p) override { return real.open_read(p); }
    ZipContent zip_content(const fs::path& p) override { return real.zip_content(p); }
  };
  struct Quiet final : RootWatcher {
    bool refuse;
    explicit Quiet(bool r) : refuse(r) {}
    Status<std::string> watch_recursive(const fs::path&) override {
      if (refuse) return fail(std::string("No space left on device"));
      return {};
    }
    void stop() override {}
  };
  enum class Before { nothing, change_reported, override_set, first_read, not_followed };
  for (const Before before :
       {Before::nothing, Before::change_reported, Before::override_set, Before::first_read, Before::not_followed}) {
    SCOPED_TRACE(static_cast<int>(before));
    // These objects are declared before the state, which holds pointers to them, so they are
    // destroyed after it.
    Listings files;
    FakeClock clock;
    std::function<void(FolderChange)> report;
    LibraryOptions options;
    options.fs = &files;
    options.clock = &clock;
    options.make_watcher =
        [&](std::function<void(FolderChange)> callback) -> Result<std::unique_ptr<RootWatcher>, std::string> {
      // Each load replaces the callback, so after the second load a report goes to the state under
      // test.
      report = std::move(callback);
      return std::make_unique<Quiet>(before == Before::not_followed);
    };
    auto state = load_project_library(folder, host, options);
    ASSERT_TRUE(state.has_value()) << state.error();
    const std::string song_id = read_project_library(**state).value().projects.at(0).id;
    // Every case but the first starts anew, so the read above (which took the kept view in the
    // first case) is undone by loading again.
    state = load_project_library(folder, host, options);
    ASSERT_TRUE(state.has_value()) << state.error();
    // The watcher here reports nothing by itself, so the library does not learn of this file. It
    // tells the two outcomes apart: the kept view has 1 project, a fresh scan finds 2.
    write_file(music / "Late.flp", "late");
    if (before == Before::change_reported) report(FolderChange{{music / "Late.flp"}, false});
    if (before == Before::override_set) {
      // Passing no file still counts as a change of the store, which is enough to make the kept
      // view stale.
      ASSERT_TRUE(set_audio_override(**state, song_id, std::nullopt));
    }
    if (before == Before::first_read) {
      ASSERT_TRUE(read_project_library(**state));
    }
    // Read after the case's own step, so that listings made by that step are not taken for
    // listings of the read being tested.
    const int listed = files.count.load();
    const auto view = read_project_library(**state);
    ASSERT_TRUE(view.has_value()) << view.error().message;
    const bool scanned = files.count.load() > listed;
    EXPECT_EQ(scanned, before != Before::nothing);
    EXPECT_EQ(view->projects.size(), scanned ? 2u : 1u);
    std::filesystem::remove(music / "Late.flp");
  }
}

// A project saved while the start-up scan runs (after that scan listed its folder) is reported
// by the watcher, which is in place before the scan, and a rescan lists it.
TEST_F(StoreFiles, ASaveDuringTheStartUpScanIsNotLost) {
  const fs::path music = fs::canonical(tmp.path()) / "music";
  write_file(music / "Song.flp", "x");
  fs::create_directories(folder);
  write_file(file, R"({"version": 1, "roots": [{"id": "root-a", "path": ")" + music.string() + R"("}]})");

  struct Reporting final : RootWatcher {
    Status<std::string> watch_recursive(const fs::path&) override { return {}; }
    void stop() override {}
  };
  // Guards `report`, which is set by the factory and called from whichever thread happens to be
  // listing.
  std::mutex mutex;
  std::function<void(FolderChange)> report;  // the callback of the latest watcher
  // The real file system, except that the first listing of the root is followed by a save
  // into it, reported as the watcher would.
  struct SaveAfterListing final : FileSystem {
    FileSystem& real = system_file_system();
    fs::path root;
    std::function<void(const fs::path&)> saved;
    bool done = false;
    Result<std::vector<ListedEntry>, FsError> list_directory(const fs::path& dir) override {
      // The real listing is taken before the file is written, so the result handed to the scan
      // lacks "Late.flp" and only another scan can find it.
      auto listing = real.list_directory(dir);
      // `exchange` runs only for the root and returns false just once, so the rescan's own listing
      // does not save and report again, which could go on without end.
      if (dir == root && !std::exchange(done, true)) {
        write_file(root / "Late.flp", "late");
        saved(root / "Late.flp");
      }
      return listing;
    }
    Result<FileInfo, FsError> lstat(const fs::path& p) override { return real.lstat(p); }
    Result<FileInfo, FsError> stat(const fs::path& p) override { return real.stat(p); }
    Result<std::unique_ptr<ReadHandle>, FsError> open_read(const fs::path& p) override { return real.open_read(p); }
    ZipContent zip_content(const fs::path& p) override { return real.zip_content(p); }
  } files;
  files.root = music;
  files.saved = [&](const fs::path& path) {
    std::lock_guard lock(mutex);
    // If the scan ran before the watcher was made, there would be no callback yet, the save would
    // go unreported, and the test would fail. That is how the order of start-up is checked.
    if (report) report(FolderChange{{path}, false});
  };
  FakeClock clock;
  LibraryOptions options;
  options.fs = &files;
  options.clock = &clock;
  options.make_watcher =
      [&](std::function<void(FolderChange)> callback) -> Result<std::unique_ptr<RootWatcher>, std::string> {
    std::lock_guard lock(mutex);
    report = std::move(callback);
    return std::make_unique<Reporting>();
  };
  auto state = load_project_library(folder, host, options);
  ASSERT_TRUE(state.has_value()) << state.error();
  bool listed = false;
  // The rescan runs on another thread, so its event is polled for: 400 rounds of 20 ms give it
  // about 8 seconds.
  for (int i = 0; i < 400 && !listed; ++i) {  // waits for the rescan's event
    {
      // The block ends before the sleep, so the thread that emits the event can get the mutex in
      // between.
      std::lock_guard lock(host->mutex);
      for (const auto& e : host->events) listed = listed || e.find("Late.flp") != std::string::npos;
    }
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(listed) << "the save during the start-up scan never reached the page";
  std::lock_guard lock(mutex);
  report = nullptr;
}

// A background start-up that ends by an exception outside the store: where the watcher's set-up
// threw, the roots say that they are not followed; either way, once a register puts a watcher in
// place, its changes reach the page.
TEST_F(StoreFiles, AStartUpThatThrowsStillFollowsChanges) {
  const fs::path music = fs::canonical(tmp.path()) / "music";
  fs::create_directories(music);
  struct Reporting final : RootWatcher {
    Status<std::string> watch_recursive(const fs::path&) override { return {}; }
    void stop() override {}
  };
  for (const bool watcher_throws : {true, false}) {
    SCOPED_TRACE(watcher_throws ? "the watcher's set-up throws" : "the start-up's announcement throws");
    // Both rounds share the folders. The first leaves "Late.flp" and a second registered root
    // behind, so the file is removed and the store written anew.
    fs::remove(music / "Late.flp");
    write_file(music / "Song.flp", "x");
    write_file(file, R"({"version": 1, "roots": [{"id": "root-a", "path": ")" + music.string() + R"("}]})");
    auto recording = std::make_shared<RecordingHost>();
    recording->throw_on_emit = watcher_throws ? 0 : 1;
    std::mutex mutex;
    int made = 0;
    std::function<void(FolderChange)> report;
    FakeClock clock;
    LibraryOptions options;
    options.clock = &clock;
    // Only one fault is active per round: the start is left unannounced when the factory throws,
    // and announced when the emission has to fail.
    options.announce_start = !watcher_throws;
    options.scan_in_background = true;
    options.make_watcher =
        [&](std::function<void(FolderChange)> callback) -> Result<std::unique_ptr<RootWatcher>, std::string> {
      std::lock_guard lock(mutex);
      // The counter makes only the first call throw, so the watcher made by the register succeeds.
      // An EAGAIN system error is what `std::thread` throws when no thread can be started.
      if (made++ == 0 && watcher_throws) throw std::system_error(EAGAIN, std::generic_category(), "inotify thread");
      report = std::move(callback);
      return std::make_unique<Reporting>();
    };
    auto state = load_project_library(folder, recording, options);
    ASSERT_TRUE(state.has_value()) << state.error();
    // The read waits for the background start-up and must still succeed. This differs from an
    // exception in the scan's listing, which leaves the state unusable.
    const auto first = read_project_library(**state);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(first->projects.size(), 1u);
    if (watcher_throws) {
      ASSERT_TRUE(first->roots.at(0).message.has_value()) << "the root reads as followed";
      EXPECT_NE(first->roots[0].message->find("not being followed"), std::string::npos) << *first->roots[0].message;
    }

    fs::create_directories(tmp / (watcher_throws ? "more-a" : "more-b"));
    ASSERT_TRUE(register_root(**state, path_text(tmp / (watcher_throws ? "more-a" : "more-b"))));
    // Written before the report, so that the rescan it causes finds the file.
    write_file(music / "Late.flp", "late");
    {
      std::lock_guard lock(mutex);
      ASSERT_TRUE(report) << "the register made no watcher";
      report(FolderChange{{music / "Late.flp"}, false});
    }
    EXPECT_TRUE(recording->await_event_with("Late.flp")) << "a change after the register never reached the page";
    std::lock_guard lock(mutex);
    report = nullptr;
  }
}

// Here no watcher can be made at all, while the earlier test refuses a single folder. Loading must
// still succeed, and the factory's error text has to reach the root's message.
TEST_F(StoreFiles, WatcherThatCannotStartLeavesEveryRootUnfollowed) {
  fs::create_directories(tmp / "music");
  fs::create_directories(folder);
  write_file(file, R"({"version": 1, "roots": [{"id": "root-a", "path": ")" + (tmp / "music").string() + R"("}]})");
  LibraryOptions options;
  options.make_watcher = [](auto) -> Result<std::unique_ptr<RootWatcher>, std::string> {
    return fail(std::string("Too many open files"));
  };
  auto state = load_project_library(folder, host, options);
  ASSERT_TRUE(state.has_value()) << state.error();
  const auto view = scan_project_library(**state).value();
  ASSERT_TRUE(view.roots.at(0).message.has_value());
  EXPECT_NE(view.roots[0].message->find("Too many open files"), std::string::npos);
}

}  // namespace
}  // namespace brisel::project_library::test
