// "preferences.json": the exact file text, loading with its fallbacks and the version 1
// migration, the save sequence under faults, the setters, snapshots and the diagnostics export.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/fs_seam.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "engine_bridge/engine.hpp"
#include "platform/safe_fs.hpp"
#include "preferences/preferences.hpp"

namespace fs = std::filesystem;
namespace prefs = brisel::preferences;
using brisel::fs_seam::FaultyFileSystem;
using brisel::fs_seam::Op;

namespace {

// Each test gets its own temporary directory, so files left by one test cannot reach another.
// folder_ is only named here, not created: a test starts with no preferences folder at all until
// write() or a save makes it.
class PreferencesTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the tests can use tmp_ and
  // folder_ without checking them.
  void SetUp() override {
    auto dir = brisel::platform::TempDir::create(fs::temp_directory_path(), "brisel-prefs-");
    ASSERT_TRUE(dir);
    tmp_ = std::make_unique<brisel::platform::TempDir>(std::move(*dir));
    folder_ = tmp_->path() / "app.brisel.client";
  }

  fs::path file() const { return folder_ / "preferences.json"; }

  // Replaces the whole file and creates missing parent folders. The stream is a temporary that
  // closes at the end of its statement, so the text is on disk before the next load; binary mode
  // keeps the bytes exactly as given.
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // A file that cannot be opened reads as an empty string, so comparing the result with non-empty
  // text also proves that the file exists.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The state keeps using the given file system for later saves, so a FaultyFileSystem passed here
  // must outlive the returned state. A load error is recorded with EXPECT, because ASSERT cannot
  // be used in a function that returns a value, and the caller then gets a null pointer. Damaged
  // preferences are not such an error: they load with a warning.
  std::shared_ptr<prefs::PreferencesState> load(brisel::fs_seam::FileSystem* fs = &brisel::fs_seam::real()) {
    auto state = prefs::load_preferences_from(folder_, {fs});
    EXPECT_TRUE(state) << (state ? "" : state.error());
    return state ? *state : nullptr;
  }

  // Returns a copy. The lock guard is a temporary that is released when the statement ends, so a
  // test can call a setter right after this without holding the lock.
  static std::optional<prefs::PreferencesFailure> warning(prefs::PreferencesState& s) {
    return *s.load_warning().lock();
  }
  static prefs::Preferences current(prefs::PreferencesState& s) { return *s.preferences().lock(); }

  std::unique_ptr<brisel::platform::TempDir> tmp_;
  fs::path folder_;
};

// Must describe the same values as full_text; change the two together. The completed onboarding
// matters: without it, loading would infer an existing installation and the record would not come
// back equal. The second plug-in folder carries Korean letters and quotes to exercise the text
// encoding.
prefs::Preferences full_record() {
  prefs::Preferences p;
  p.appearance = prefs::AppearancePreference::dark;
  p.language = prefs::LanguagePreference::korean;
  p.interface_scale_percent = 125;
  p.sidebar_width = 300;
  p.start_with_windows = false;
  p.onboarding_completed_version = 1;
  p.onboarding_outcome = prefs::OnboardingOutcome::completed;
  p.directories.default_collect_directory = "/home/u/Collected";
  p.plugin_roots = {"/opt/VST", "/home/u/플러그인 \"x\""};
  return p;
}

// The exact bytes of a saved file: fixed member order, two-space indentation, unset values written
// as null and no newline at the end. Quotes are escaped, while Korean letters stay as plain UTF-8.
constexpr const char* full_text = R"({
  "version": 2,
  "appearance": "dark",
  "language": "korean",
  "interface_scale_percent": 125,
  "sidebar_width": 300,
  "start_with_windows": false,
  "start_in_background": true,
  "close_to_tray": true,
  "onboarding_completed_version": 1,
  "onboarding_outcome": "completed",
  "directories": {
    "default_collect_directory": "/home/u/Collected",
    "default_received_workspace_directory": null,
    "default_handoff_export_directory": null
  },
  "plugin_roots": [
    "/opt/VST",
    "/home/u/플러그인 \"x\""
  ]
})";

}  // namespace

TEST_F(PreferencesTest, FileTextIsExact) {
  EXPECT_EQ(prefs::encode_preferences(full_record()), full_text);
  // Defaults are written out in full: an unset outcome is null, not left out, and an empty list
  // stays on one line as [].
  const std::string defaults = prefs::encode_preferences(prefs::Preferences{});
  EXPECT_NE(defaults.find("  \"sidebar_width\": 240,\n"), std::string::npos);
  EXPECT_NE(defaults.find("  \"onboarding_outcome\": null,\n"), std::string::npos);
  EXPECT_TRUE(defaults.ends_with("  \"plugin_roots\": []\n}"));
  EXPECT_EQ(brisel::product_defaults::product_defaults_json().size(), 26u);
}

TEST_F(PreferencesTest, SavedFileLoadsBackUnchanged) {
  // The preferences folder does not exist yet, so this also requires the save to create it.
  ASSERT_TRUE(prefs::save_preferences(brisel::fs_seam::real(), file(), full_record()));
  EXPECT_EQ(read(file()), full_text);
  auto state = load();
  EXPECT_EQ(current(*state), full_record());
  EXPECT_FALSE(warning(*state));
}

TEST_F(PreferencesTest, MissingFileGivesDefaultsAndWritesNothing) {
  // Neither the folder nor the file exists, which is a first start: onboarding stays unset and
  // loading leaves no file behind.
  auto state = load();
  EXPECT_EQ(current(*state), prefs::Preferences{});
  EXPECT_FALSE(warning(*state));
  EXPECT_FALSE(fs::exists(file()));

  // Now the folder holds another data file but still no preferences. That counts as an existing
  // installation, so onboarding is marked as done with version 1. The inference lives in memory
  // only; the preferences file is still not created.
  write(folder_ / "project-library.json", "{}");
  auto existing = load();
  EXPECT_EQ(current(*existing).onboarding_completed_version, std::optional<std::uint32_t>(1));
  EXPECT_EQ(current(*existing).onboarding_outcome, prefs::OnboardingOutcome::existing_installation);
  EXPECT_FALSE(fs::exists(file()));
}

namespace {
// One file text and the outcome expected from loading it. When kind is nullptr, detail is not
// looked at. A detail of "" demands that the warning has none, while a bare "~" demands that some
// detail exists without fixing its words.
struct LoadCase {
  const char* name;
  std::string text;
  const char* kind;    // nullptr: loads without a warning
  std::string detail;  // for warnings: the exact detail, "~x" for "contains x", "" for none
};
}  // namespace

// Each case overwrites the same file and loads it afresh, so the cases do not depend on their
// order.
TEST_F(PreferencesTest, DamagedFilesGiveSafeDefaultsAndStayOnDisk) {
  const std::string version_detail = "preferences.version must be an unsigned integer";
  const std::string interface_values =
      "Brisel preferences contain unsupported interface values. Safe defaults are active.";
  // The limits are tested from both sides: sidebar widths 180 and 360 load while 179 and 361 do
  // not, and scales 80 and 150 load while 85 does not. The version must be an integer that fits 32
  // bits, so 4294967296 (2 to the power 32) fails, as does 2.0. Folder texts are not trimmed on
  // loading, so " /VST" is refused, and they are compared as text, so "/VST" and "/VST/" are two
  // different folders.
  const std::vector<LoadCase> cases = {
      {"array", "[]", "preferences_invalid", version_detail},
      {"text version", R"({"version":"2"})", "preferences_invalid", version_detail},
      {"fractional version", R"({"version":2.0})", "preferences_invalid", version_detail},
      {"negative version", R"({"version":-1})", "preferences_invalid", version_detail},
      {"too large version", R"({"version":4294967296})", "preferences_invalid", version_detail},
      {"no version", R"({"language":"korean"})", "preferences_invalid", version_detail},
      {"version 0", R"({"version":0})", "preferences_version_unsupported", ""},
      {"version 3", R"({"version":3})", "preferences_version_unsupported", ""},
      {"not JSON", "{\"version\":2,", "preferences_invalid", "~EOF"},
      {"byte-order mark", "\xEF\xBB\xBF{\"version\":2}", "preferences_invalid", "~"},
      {"extra member", R"({"version":2,"extra":1})", "preferences_invalid", "~`extra`"},
      {"old list in version 2", R"({"version":2,"vst2_roots":[]})", "preferences_invalid", "~`vst2_roots`"},
      {"new list in version 1", R"({"version":1,"plugin_roots":[]})", "preferences_invalid", "~`plugin_roots`"},
      {"null appearance", R"({"version":2,"appearance":null})", "preferences_invalid", "~null"},
      {"unknown language", R"({"version":2,"language":"german"})", "preferences_invalid", "~german"},
      {"two directories", R"({"version":2,"directories":[null,null]})", "preferences_invalid", "~3 elements"},
      {"scale 85", R"({"version":2,"interface_scale_percent":85})", "preferences_invalid", ""},
      {"sidebar 179", R"({"version":2,"sidebar_width":179})", "preferences_invalid", ""},
      {"sidebar 361", R"({"version":2,"sidebar_width":361})", "preferences_invalid", ""},
      {"version 1 scale 95", R"({"version":1,"interface_scale_percent":95})", "preferences_invalid", ""},
      {"spaced folder", R"({"version":2,"plugin_roots":[" /VST"]})", "preferences_invalid", ""},
      {"same folder twice", R"({"version":2,"plugin_roots":["/VST","/VST"]})", "preferences_invalid", ""},
      {"relative folder", R"({"version":2,"plugin_roots":["VST"]})", "preferences_invalid", ""},
      // Loads:
      {"scale 80, sidebar 180", R"({"version":2,"interface_scale_percent":80,"sidebar_width":180})", nullptr, ""},
      {"scale 150, sidebar 360", R"({"version":2,"interface_scale_percent":150,"sidebar_width":360})", nullptr, ""},
      {"folder and its slash form", R"({"version":2,"plugin_roots":["/VST","/VST/"]})", nullptr, ""},
      {"folders differing in case", R"({"version":2,"plugin_roots":["/VST","/vst"]})", nullptr, ""},
      {"directories as array", R"({"version":2,"directories":["/a",null,null]})", nullptr, ""},
      {"enumeration object form", R"({"version":2,"language":{"korean":null}})", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(file(), c.text);
    auto state = load();
    auto w = warning(*state);
    // Accepted texts are only checked for the missing warning; their loaded values differ from the
    // defaults and are not compared here.
    if (c.kind == nullptr) {
      EXPECT_FALSE(w) << (w ? w->message + " / " + w->detail.value_or("") : "");
      continue;
    }
    ASSERT_TRUE(w);
    EXPECT_EQ(w->kind, c.kind);
    // The empty detail has to be tested first, then the "~" prefix; only what remains is compared
    // as a whole.
    if (c.detail.empty()) {
      EXPECT_FALSE(w->detail);
    } else if (c.detail.starts_with("~")) {
      ASSERT_TRUE(w->detail);
      // The search text is what follows "~". For a bare "~" that is an empty string, which is
      // found in any detail.
      EXPECT_NE(w->detail->find(c.detail.substr(1)), std::string::npos) << *w->detail;
    } else {
      EXPECT_EQ(w->detail, c.detail);
    }
    // One bad member discards the whole file, including members that were fine. Onboarding stays
    // unset too: the existing-installation inference is not applied to a damaged file.
    EXPECT_EQ(current(*state), prefs::Preferences{});
    EXPECT_EQ(read(file()), c.text);  // left for the next successful save
  }
  // Unsupported numbers share the kind preferences_invalid with unreadable JSON, so the table
  // above cannot tell them apart. The message does.
  write(file(), R"({"version":2,"interface_scale_percent":85})");
  EXPECT_EQ(warning(*load())->message, interface_values);

  // A damaged member's value is quoted only in part: the warning goes out with every snapshot.
  write(file(), R"({"version":2,"language":")" + std::string(1 << 20, 'x') + R"("})");
  // The language value is 1 << 20 = 1048576 bytes long. The detail must stay within 256 bytes and
  // still show a piece of the value.
  auto huge = warning(*load());
  ASSERT_TRUE(huge && huge->detail);
  EXPECT_LE(huge->detail->size(), 256u);
  EXPECT_NE(huge->detail->find("xxxx"), std::string::npos) << *huge->detail;
}

// The next save replaces a damaged file for good: the log keeps one line naming the file and
// why it was set aside.
TEST_F(PreferencesTest, ADamagedFileIsOneWarningLineInTheLog) {
  // The log folder lies beside the preferences folder, inside the test's own temporary directory.
  const fs::path logs = folder_.parent_path() / "logs";
  ASSERT_TRUE(brisel::log::open({.program = "client", .folder = logs, .capture_stderr = false}));
  // The text breaks off in the middle of "true". The valid file loaded after it must add no line,
  // so the log ends with exactly one.
  write(file(), R"({"version":2,"start_with_windows":tru)");
  (void)load();
  write(file(), R"({"version":2})");
  (void)load();
  // Closed before reading, so that the lines are complete in the file and the logger does not stay
  // open on this test's folder.
  brisel::log::close();
  std::istringstream lines(read(logs / "client.log"));
  std::vector<std::string> logged;
  for (std::string line; std::getline(lines, line);) logged.push_back(line);
  ASSERT_EQ(logged.size(), 1u) << read(logs / "client.log");
  // Neither what stands before " WARN" nor the parser's reason after the opening parenthesis is
  // fixed; the level, the file path and the message are.
  EXPECT_NE(logged[0].find(" WARN preferences: " + file().string() +
                           ": Brisel preferences are damaged. Safe defaults are active. ("),
            std::string::npos)
      << logged[0];
}

TEST_F(PreferencesTest, LoadedValuesFollowTheFileRules) {
  // A member named twice counts with its last value; a missing member takes its default.
  write(file(), R"({"version":2,"language":"english","language":"korean","onboarding_outcome":"skipped"})");
  // The file holds "skipped" but no completed version, which is the combination that triggers the
  // inference checked below.
  auto state = load();
  auto p = current(*state);
  EXPECT_EQ(p.language, prefs::LanguagePreference::korean);
  EXPECT_EQ(p.sidebar_width, 240);
  // An existing file without a completed onboarding counts as an existing installation.
  EXPECT_EQ(p.onboarding_completed_version, std::optional<std::uint32_t>(1));
  // The stored "skipped" is replaced, because an outcome without a completed version does not
  // count.
  EXPECT_EQ(p.onboarding_outcome, prefs::OnboardingOutcome::existing_installation);
  // The inference is kept in memory only.
  EXPECT_EQ(read(file()), R"({"version":2,"language":"english","language":"korean","onboarding_outcome":"skipped"})");
}

// Version 1 names its folder list vst2_roots. Loading moves that list to plugin_roots, raises the
// version to 2 and, unlike the onboarding inference, saves the result at once. The completed
// onboarding in the text keeps that inference out of the comparison with the file.
TEST_F(PreferencesTest, VersionOneIsMigratedAndRewritten) {
  write(file(), R"({"version":1,"language":"korean","onboarding_completed_version":1,"vst2_roots":["/VST"]})");
  auto state = load();
  EXPECT_FALSE(warning(*state));
  auto p = current(*state);
  EXPECT_EQ(p.version, 2u);
  EXPECT_EQ(p.plugin_roots, std::vector<std::string>{"/VST"});
  EXPECT_EQ(read(file()), prefs::encode_preferences(p));
  // The rewrite replaces an existing file and so goes through a backup, which must be gone after
  // success.
  EXPECT_FALSE(fs::exists(folder_ / "preferences.json.bak"));

  // A rewrite that fails is the load warning, with safe defaults.
  write(file(), R"({"version":1,"vst2_roots":["/VST"]})");
  FaultyFileSystem faulty;
  // The old file can be read, but no rename succeeds, so the migrated version cannot be put in
  // place.
  faulty.fail_every(Op::rename);
  auto failed = load(&faulty);
  ASSERT_TRUE(warning(*failed));
  EXPECT_EQ(warning(*failed)->kind, "preferences_write_failed");
  EXPECT_EQ(warning(*failed)->message, "Brisel preferences could not be saved.");
  // The migrated folder list is not used either: "/VST" is absent from the defaults returned here.
  EXPECT_EQ(current(*failed), prefs::Preferences{});
}

// With an existing file a save renames in this order: the old file to .bak, then the temporary
// into place, and, only if that second step fails, .bak back to the old name. The faults below are
// placed by these positions, so adding or reordering a rename in the save means renumbering them.
TEST_F(PreferencesTest, SaveKeepsAUsableCopyAtEveryStep) {
  // The first save creates the file without ever making a backup.
  FaultyFileSystem recorder;
  ASSERT_TRUE(prefs::save_preferences(recorder, file(), prefs::Preferences{}));
  EXPECT_EQ(recorder.count(Op::rename), 1u);  // only the temporary into place
  EXPECT_FALSE(fs::exists(folder_ / "preferences.json.tmp"));

  // A final rename that fails puts the previous file back.
  FaultyFileSystem faulty;
  // Rename 1 has moved the old file to .bak and rename 2 should put the new one in place. Rename
  // 3, which restores the backup, is left to succeed.
  faulty.fail(Op::rename, 2);
  auto failed = prefs::save_preferences(faulty, file(), full_record());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, "preferences_write_failed");
  EXPECT_TRUE(failed.error().detail);
  EXPECT_EQ(read(file()), prefs::encode_preferences(prefs::Preferences{}));

  // A crash between the two renames leaves only the backup of the old file (and the new
  // temporary): the next start takes the backup instead of resetting the user's choices.
  FaultyFileSystem crash;
  // Failing rename 3 as well stops the restore, which leaves the same files on disk as a crash
  // between the two steps would.
  crash.fail(Op::rename, 2);
  crash.fail(Op::rename, 3);
  ASSERT_FALSE(prefs::save_preferences(crash, file(), full_record()));
  ASSERT_FALSE(fs::exists(file()));
  ASSERT_TRUE(fs::exists(folder_ / "preferences.json.bak"));
  auto recovered = load();
  // The width tells which copy was taken: the old file has the default 240, the interrupted save
  // had 300.
  EXPECT_EQ(current(*recovered).sidebar_width, 240);
  // The backup held default values with no completed onboarding, so it is treated like any
  // existing file. The file put back is the backup's own text, without this inference.
  EXPECT_EQ(current(*recovered).onboarding_outcome, prefs::OnboardingOutcome::existing_installation);
  EXPECT_FALSE(warning(*recovered));
  EXPECT_EQ(read(file()), prefs::encode_preferences(prefs::Preferences{}));

  // A damaged backup is not taken.
  fs::remove(file());
  write(folder_ / "preferences.json.bak", "{\"version\":2,");
  // The broken .bak is passed over silently: it gives no warning and is not moved into place, as
  // if there had been no preferences file.
  auto fresh = load();
  EXPECT_FALSE(warning(*fresh));
  EXPECT_FALSE(fs::exists(file()));
}

// Starts from a damaged file so that the warning is there to observe: refused values must leave
// both it and the file alone, and the first successful save must clear it.
TEST_F(PreferencesTest, SettersValidateSaveAndClearTheWarning) {
  write(file(), "not json");
  auto state = load();
  ASSERT_TRUE(warning(*state));

  EXPECT_EQ(prefs::set_sidebar_width_preference(*state, 179).error().kind, "sidebar_width_invalid");
  EXPECT_EQ(prefs::set_sidebar_width_preference(*state, 361).error().kind, "sidebar_width_invalid");
  EXPECT_EQ(prefs::set_interface_scale_preference(*state, 95).error().kind, "interface_scale_invalid");
  EXPECT_EQ(prefs::set_interface_scale_preference(*state, 120).error().message,
            "Choose one of the supported interface scales.");
  EXPECT_EQ(read(file()), "not json");  // nothing saved by refused values
  ASSERT_TRUE(warning(*state));

  // 360 is the largest accepted width. This save replaces the damaged text with a complete file,
  // so there is nothing left to warn about.
  auto snap = prefs::set_sidebar_width_preference(*state, 360);
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->load_warning);
  // Without a warning the member is left out of the JSON altogether, not written as null.
  EXPECT_EQ(brisel::json::write_compact(*snap).find("load_warning"), std::string::npos);
  EXPECT_EQ(read(file()), prefs::encode_preferences(snap->preferences));

  // Two switches exist side by side; the checks below make sure that changing one leaves the other
  // as it was.
  ASSERT_TRUE(prefs::set_background_preference(*state, prefs::BackgroundPreferenceKind::close_to_tray, false));
  ASSERT_TRUE(prefs::complete_onboarding(*state, prefs::OnboardingOutcome::skipped));
  auto p = current(*state);
  EXPECT_FALSE(p.close_to_tray);
  EXPECT_TRUE(p.start_in_background);
  EXPECT_EQ(p.onboarding_completed_version, std::optional<std::uint32_t>(1));
  EXPECT_EQ(p.onboarding_outcome, prefs::OnboardingOutcome::skipped);
}

// A setter changes the value in memory even when the save fails. The caller gets the error, later
// snapshots show the new value, and the load warning stays because the damaged file has not been
// replaced.
TEST_F(PreferencesTest, FailedSaveKeepsTheChangeAndTheWarning) {
  write(file(), "[]");
  FaultyFileSystem faulty;
  auto state = load(&faulty);
  // Armed only after loading, so the load meets no fault and the warning comes from the "[]" text
  // alone. The setter is affected because the state still uses this file system.
  faulty.fail_every(Op::open);
  auto failed = prefs::set_language_preference(*state, prefs::LanguagePreference::korean);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, "preferences_write_failed");
  auto snap = prefs::get_preferences(*state);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->preferences.language, prefs::LanguagePreference::korean);
  ASSERT_TRUE(snap->load_warning);
  EXPECT_EQ(snap->load_warning->kind, "preferences_invalid");
}

// Fixes the exact snapshot text, so a renamed, reordered or added member fails here.
TEST_F(PreferencesTest, SnapshotJsonIsCompactWithThreeDirectories) {
  write(file(),
        R"({"version":2,"onboarding_completed_version":1,"onboarding_outcome":"completed","plugin_roots":["/VST"]})");
  auto state = load();
  auto snap = prefs::get_preferences(*state);
  ASSERT_TRUE(snap);
  const std::string unset =
      R"("availability":"unset","message":"Brisel will ask for a location when the action runs.")";
  // The directory statuses come in the order collect, received workspace, handoff export, which is
  // why other tests index them with 0 and 2. A plug-in folder reads "checking" because loading
  // does not look at the disk for it; refresh_plugin_root_statuses does.
  EXPECT_EQ(brisel::json::write_compact(*snap),
            R"({"preferences":{"version":2,"appearance":"system","language":"system","interface_scale_percent":100,)"
            R"("sidebar_width":240,"start_with_windows":true,"start_in_background":true,"close_to_tray":true,)"
            R"("onboarding_completed_version":1,"onboarding_outcome":"completed","directories":{)"
            R"("default_collect_directory":null,"default_received_workspace_directory":null,)"
            R"("default_handoff_export_directory":null},"plugin_roots":["/VST"]},"directory_statuses":[)"
            R"({"kind":"collect","path":null,)" +
                unset + R"(},{"kind":"received_workspace","path":null,)" + unset +
                R"(},{"kind":"handoff_export","path":null,)" + unset +
                R"(}],"plugin_root_statuses":[{"path":"/VST","availability":"checking",)"
                R"("message":"Availability is checked without blocking the Settings window."}]})");

  // With a damaged file the same snapshot gains load_warning, including its detail.
  write(file(), "[]");
  auto damaged = prefs::get_preferences(*load());
  EXPECT_NE(brisel::json::write_compact(*damaged).find(
                R"("load_warning":{"kind":"preferences_invalid","message":"Brisel preferences are damaged. )"
                R"(Safe defaults are active.","detail":"preferences.version must be an unsigned integer"})"),
            std::string::npos);
}

TEST_F(PreferencesTest, ContentDirectoryIsCheckedAndResolved) {
  auto state = load();
  // The space inside the name must survive, while spaces around the whole path are trimmed.
  const fs::path real = tmp_->path() / "Out put";
  fs::create_directories(real);
  fs::create_symlink(real, tmp_->path() / "link");
  write(tmp_->path() / "file.txt", "x");

  struct Case {
    std::string path;
    const char* kind;
  };
  // Blank text counts as empty after trimming. A path below a plain file is reported as missing,
  // not as "not a directory"; that kind is kept for a path that itself names a file.
  const Case refused[] = {{"relative/dir", "directory_invalid"},
                          {"", "directory_invalid"},
                          {"   ", "directory_invalid"},
                          {(tmp_->path() / "file.txt").string(), "directory_not_directory"},
                          {(tmp_->path() / "nowhere").string(), "directory_missing"},
                          {(tmp_->path() / "file.txt" / "below").string(), "directory_missing"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    auto r = prefs::set_content_directory(*state, prefs::ContentDirectoryKind::collect, c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
  }
  // The refused paths caused no save: the preferences file has still not been created.
  EXPECT_FALSE(fs::exists(file()));

  // Passes a link with spaces around it. What is saved is the folder behind the link, so the
  // setting no longer depends on the link.
  auto saved = prefs::set_content_directory(*state, prefs::ContentDirectoryKind::handoff_export,
                                            "  " + (tmp_->path() / "link").string() + " ");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->preferences.directories.default_handoff_export_directory, fs::canonical(real).string());
  const auto& status = saved->directory_statuses[2];
  EXPECT_EQ(status.availability, prefs::DirectoryAvailability::available);
  EXPECT_FALSE(status.message);

  // The saved path stays, but its status is worked out again for the snapshot, so a folder deleted
  // later shows up as missing without a new save.
  fs::remove_all(real);
  auto gone = prefs::get_preferences(*state);
  EXPECT_EQ(gone->directory_statuses[2].availability, prefs::DirectoryAvailability::missing);

  // Passing no path clears the setting and skips the directory checks.
  auto cleared = prefs::set_content_directory(*state, prefs::ContentDirectoryKind::handoff_export, std::nullopt);
  EXPECT_EQ(cleared->directory_statuses[2].availability, prefs::DirectoryAvailability::unset);
  EXPECT_FALSE(cleared->preferences.directories.default_handoff_export_directory);
}

// A folder reached through a link whose own name is not UTF-8 (made on a system with another
// encoding): the saved text is the folder's lossless text, which finds the folder, and the next
// start reads the file back with every choice kept.
TEST_F(PreferencesTest, AFolderNameThatIsNotUtf8IsSavedAsTextAndLoadsBack) {
  auto state = load();
  // Set first as a witness: if the folder name made the saved file unreadable, the reload would
  // fall back to defaults and lose this language.
  ASSERT_TRUE(prefs::set_language_preference(*state, prefs::LanguagePreference::korean));
  // The bytes e9, ff and fe do not form valid UTF-8 here, so the name cannot go into JSON as it
  // is.
  const fs::path real = tmp_->path() / "Caf\xe9 \xff\xfeMix";
  fs::create_directories(real);
  // The link has a plain name, so the path given to the setter is ordinary text. The other bytes
  // appear only once the link is resolved.
  fs::create_symlink(real, tmp_->path() / "mixes");
  auto saved =
      prefs::set_content_directory(*state, prefs::ContentDirectoryKind::collect, (tmp_->path() / "mixes").string());
  ASSERT_TRUE(saved) << saved.error().kind;
  const std::string expected = brisel::text::path_text(fs::canonical(real));
  EXPECT_EQ(saved->preferences.directories.default_collect_directory, expected);
  EXPECT_EQ(saved->directory_statuses[0].availability, prefs::DirectoryAvailability::available);

  auto reloaded = load();
  ASSERT_TRUE(reloaded);
  EXPECT_FALSE(warning(*reloaded));
  EXPECT_EQ(current(*reloaded).language, prefs::LanguagePreference::korean);
  EXPECT_EQ(current(*reloaded).directories.default_collect_directory, expected);
}

TEST_F(PreferencesTest, PluginFolderRules) {
  // One slash and 1023 letters make 1024 bytes, the longest accepted folder; the next case adds
  // one letter and is refused.
  const std::string long_ok = "/" + std::string(1023, 'a');
  struct Case {
    std::vector<std::string> roots;
    const char* kind;  // nullptr: accepted
  };
  // A ".." part is refused, but "..." is an ordinary name. Duplicates are found after trimming, so
  // "/VST" and " /VST " collide. The list of 17 equal folders reports plugin_roots_invalid, not a
  // duplicate, so its length is judged first.
  const Case cases[] = {
      {{long_ok}, nullptr},
      {{long_ok + "a"}, "plugin_root_invalid"},
      {{"//server/share"}, "plugin_root_invalid"},
      {{"\\\\server\\share"}, "plugin_root_invalid"},
      {{"C:\\VST"}, "plugin_root_invalid"},
      {{"/a/../b"}, "plugin_root_invalid"},
      {{"/a/..."}, nullptr},
      {{"\xE3\x80\x80"}, "plugin_root_invalid"},  // only an ideographic space
      {{"/VST", " /VST "}, "plugin_root_duplicate"},
      {std::vector<std::string>(17, "/x"), "plugin_roots_invalid"},
  };
  for (const auto& c : cases) {
    auto r = prefs::validate_plugin_roots(c.roots);
    if (c.kind == nullptr) {
      // Only the first 20 characters go into the failure message, since some of these paths are
      // over a thousand long.
      EXPECT_TRUE(r) << c.roots.front().substr(0, 20);
    } else {
      ASSERT_FALSE(r) << c.roots.front().substr(0, 20);
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_FALSE(r.error().detail);
    }
  }
  // The accepted list is returned in trimmed form; the ideographic space and the tab are both
  // removed.
  EXPECT_EQ(prefs::validate_plugin_roots({"\xE3\x80\x80/VST\t"}).value(), std::vector<std::string>{"/VST"});
}

TEST_F(PreferencesTest, PluginFolderStatusesFollowTheSavedList) {
  const fs::path a = tmp_->path() / "a";
  fs::create_directories(a);
  auto state = load();
  // Setting the list does not require the folders to exist. The second one is accepted here and
  // found missing only by the refresh.
  ASSERT_TRUE(prefs::set_plugin_roots(*state, {a.string(), "/missing-brisel-folder"}));
  auto refreshed = prefs::refresh_plugin_root_statuses(*state);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->plugin_root_statuses[0].availability, prefs::DirectoryAvailability::available);
  EXPECT_EQ(refreshed->plugin_root_statuses[1].availability, prefs::DirectoryAvailability::missing);

  // A kept folder keeps its status; a new one (also one that differs only in case) waits.
  const std::string upper = (tmp_->path() / "A").string();
  // The first folder is recognised after trimming and keeps "available" from the refresh. The
  // second has not been checked yet, so it starts as "checking".
  auto changed = prefs::set_plugin_roots(*state, {"  " + a.string(), upper});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->preferences.plugin_roots, (std::vector<std::string>{a.string(), upper}));
  EXPECT_EQ(changed->plugin_root_statuses[0].availability, prefs::DirectoryAvailability::available);
  EXPECT_EQ(changed->plugin_root_statuses[1].availability, prefs::DirectoryAvailability::checking);
  EXPECT_EQ(state->plugin_root_statuses().lock()->size(), 2u);

  ASSERT_TRUE(prefs::set_plugin_roots(*state, {}));
  // Statuses of removed folders are dropped with the list, so none outlives its folder.
  EXPECT_TRUE(state->plugin_root_statuses().lock()->empty());
}

// Folders whose names are not UTF-8, chosen in Settings and handed over in their lossless text:
// each is found at its bytes, kept in that text, and handed to the Engine as its bytes.
TEST_F(PreferencesTest, FoldersWhoseNamesAreNotUtf8AreFoundAtTheirBytes) {
  using brisel::text::path_text;
  // Made canonical at the start because set_content_directory saves the resolved path; otherwise a
  // link in the temporary path would break the comparison below.
  const fs::path base = fs::canonical(tmp_->path());
  const fs::path plugins = base / "Plug-ins \xe9t\xe9";
  // The literal is split because a hex escape takes as many hex digits as follow it: written in
  // one piece, the "e" after \xe9 would become part of the escape.
  const fs::path content = base /
                           "Donn\xe9"
                           "es";
  const fs::path exports = base / "Exports \xe9t\xe9";
  for (const auto& folder : {plugins, content, exports}) fs::create_directories(folder);
  auto state = load();

  ASSERT_TRUE(prefs::set_plugin_roots(*state, {path_text(plugins)}));
  auto refreshed = prefs::refresh_plugin_root_statuses(*state);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->preferences.plugin_roots, std::vector<std::string>{path_text(plugins)});
  EXPECT_EQ(refreshed->plugin_root_statuses.at(0).availability, prefs::DirectoryAvailability::available);
  // The expected argument is the native path string, not path_text: the Engine needs the real
  // bytes to open the folder.
  EXPECT_EQ(brisel::engine::doctor_plugin_root_args(refreshed->preferences.plugin_roots).value(),
            (std::vector<std::string>{"--plugin-root", plugins.string()}));

  auto saved = prefs::set_content_directory(*state, prefs::ContentDirectoryKind::collect, path_text(content));
  ASSERT_TRUE(saved) << saved.error().kind << " " << saved.error().message;
  EXPECT_EQ(saved->preferences.directories.default_collect_directory, path_text(content));
  EXPECT_EQ(saved->directory_statuses[0].availability, prefs::DirectoryAvailability::available);

  // The destination also arrives as lossless text and must be turned back into bytes, or the
  // parent folder would not be found.
  auto exported = prefs::export_safe_diagnostics(path_text(exports / "diagnostics.json"), "{}");
  ASSERT_TRUE(exported) << exported.error().kind << " " << exported.error().detail.value_or("");
  EXPECT_EQ(read(exports / "diagnostics.json"), "{}");
}

TEST_F(PreferencesTest, DiagnosticsExportChecksEveryInput) {
  const fs::path out = tmp_->path() / "diag.json";
  // Gives the failure kind, or an empty string on success, so that accepted and refused inputs can
  // be compared in the same way.
  auto kind = [](const brisel::Status<prefs::PreferencesFailure>& r) { return r ? std::string() : r.error().kind; };

  // The extension is case-sensitive, a relative path is refused, and ".json" alone does not count
  // as a file name with that extension.
  EXPECT_EQ(kind(prefs::export_safe_diagnostics((tmp_->path() / "diag.JSON").string(), "{}")),
            "diagnostics_destination_invalid");
  EXPECT_EQ(kind(prefs::export_safe_diagnostics("diag.json", "{}")), "diagnostics_destination_invalid");
  EXPECT_EQ(kind(prefs::export_safe_diagnostics((tmp_->path() / ".json").string(), "{}")),
            "diagnostics_destination_invalid");
  // The payload must be exactly one complete JSON value: a second value after it and an unclosed
  // brace are both refused.
  EXPECT_EQ(kind(prefs::export_safe_diagnostics(out.string(), "{} {}")), "diagnostics_payload_invalid");
  EXPECT_EQ(kind(prefs::export_safe_diagnostics(out.string(), "{")), "diagnostics_payload_invalid");
  // Nesting of 127 arrays is accepted and 128 is refused.
  EXPECT_EQ(kind(prefs::export_safe_diagnostics(out.string(), std::string(127, '[') + std::string(127, ']'))), "");
  EXPECT_EQ(kind(prefs::export_safe_diagnostics(out.string(), std::string(128, '[') + std::string(128, ']'))),
            "diagnostics_payload_invalid");

  // Exactly the size limit is written whole; one byte more is refused.
  std::string biggest = "\"" + std::string(prefs::max_diagnostics_bytes - 2, 'x') + "\"";
  // The two quotes around the x's are part of the count, so the payload is exactly
  // max_diagnostics_bytes long.
  write(out, "previous content that is longer than two bytes");
  // The destination is trimmed before it is used, including the newline at its end.
  EXPECT_EQ(kind(prefs::export_safe_diagnostics("  " + out.string() + "\n", biggest)), "");
  EXPECT_EQ(read(out), biggest);
  EXPECT_EQ(kind(prefs::export_safe_diagnostics(out.string(), biggest + " x")), "diagnostics_payload_invalid");
  // The payload is written byte for byte, with its outer spaces. Four bytes now replace the
  // largest payload, so leftovers of the old content would show in the next check.
  EXPECT_EQ(kind(prefs::export_safe_diagnostics(out.string(), " {} ")), "");
  EXPECT_EQ(read(out), " {} ");

  // A missing parent folder is not created; the export fails when it tries to write.
  EXPECT_EQ(kind(prefs::export_safe_diagnostics((tmp_->path() / "no" / "d.json").string(), "{}")),
            "diagnostics_write_failed");
}

TEST_F(PreferencesTest, DiagnosticsExportNeverFollowsALinkOrWritesIntoSpecialFiles) {
  const fs::path target = tmp_->path() / "victim.txt";
  write(target, "keep");
  const fs::path link = tmp_->path() / "link.json";
  fs::create_symlink(target, link);
  // The name ends in .json and the payload is valid, so the refusal comes from the link itself.
  // Its target must keep its text.
  auto through_link = prefs::export_safe_diagnostics(link.string(), "{}");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().kind, "diagnostics_write_failed");
  EXPECT_TRUE(through_link.error().detail);
  EXPECT_EQ(read(target), "keep");

  const fs::path fifo = tmp_->path() / "fifo.json";
  // Opening a FIFO for writing normally waits until a reader appears. There is none here, so the
  // export has to return an error instead of hanging.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(prefs::export_safe_diagnostics(fifo.string(), "{}").error().kind, "diagnostics_write_failed");

  // The directory's name passes the extension check, so the failure comes from the write step and
  // not from checking the destination.
  const fs::path dir = tmp_->path() / "dir.json";
  fs::create_directories(dir);
  EXPECT_EQ(prefs::export_safe_diagnostics(dir.string(), "{}").error().kind, "diagnostics_write_failed");
}

TEST_F(PreferencesTest, PoisonedLockMakesEveryCommandUnavailable) {
  auto state = load();
  try {
    // The guard is destroyed while the exception leaves the block, and that marks the lock as
    // poisoned. The exception is caught at once; only the mark stays on the state.
    auto guard = state->preferences().lock();
    throw 1;
  } catch (int) {
  }
  auto snap = prefs::get_preferences(*state);
  ASSERT_FALSE(snap);
  // The whole failure is compared, since kind, message and detail all reach the caller.
  EXPECT_EQ(snap.error(),
            (prefs::PreferencesFailure{"preferences_unavailable", "Brisel preferences are temporarily unavailable.",
                                       "poisoned lock: another task failed inside"}));
  // A setter is refused in the same way as a read, before anything is saved.
  EXPECT_EQ(prefs::set_language_preference(*state, prefs::LanguagePreference::english).error().kind,
            "preferences_unavailable");
  EXPECT_FALSE(fs::exists(file()));
}
