// Roots, opening and revealing, previews with their asset grant, overrides and analysis
// recording, through the command handlers where the reply text matters.

#include "core/json/json.hpp"
#include "library_test_support.hpp"
#include "project_library/paths.hpp"
#include "project_library/records_json.hpp"

namespace brisel::project_library::test {
namespace {

class Operations : public ::testing::Test {
 protected:
  TempTree tmp;
  FaultyScanFs faulty;
  FakeClock clock;
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::unique_ptr<ProjectLibraryState> state;
  fs::path root;

  void SetUp() override {
    LibraryOptions options;
    options.fs = &faulty;
    options.clock = &clock;
    options.watch = false;
    state = std::make_unique<ProjectLibraryState>(tmp / "config/project-library.json", LibraryStore{}, host, options);
    // `canonical` fails on a path that does not exist, so it resolves the temporary folder first
    // and `music` is appended afterwards. Resolving any link in the temporary path lets the tests
    // compare `root.string()` directly with stored and opened paths.
    root = fs::canonical(tmp.path()) / "music";
    fs::create_directories(root);
  }

  // Scans as a side effect, which also puts the project in the store. The count is checked with
  // `EXPECT_EQ` because gtest's fatal assertions cannot be used in a function that returns a
  // value; with no project, `at(0)` then throws.
  std::string only_project_id() {
    auto view = scan_project_library(*state).value();
    EXPECT_EQ(view.projects.size(), 1u);
    return view.projects.at(0).id;
  }
  // The guard returned by `lock()` is a temporary that lives to the end of the return expression,
  // so the copy is made under the lock and the lock is free again for the next operation.
  LibraryStore store_copy() { return *state->store().lock(); }
};

TEST_F(Operations, RegisteringRootsChecksFoldersDuplicatesAndOverlap) {
  fs::create_directories(root / "inner");
  fs::create_directories(tmp / "music2");
  // A second name for the registered folder. Registering through it must resolve to the same root
  // instead of adding one.
  fs::create_symlink(root, tmp / "alias");
  write_file(tmp / "file.flp", "x");
  ASSERT_TRUE(register_root(*state, root.string()));

  struct Case {
    std::string path;
    std::optional<std::string> kind;  // none: accepted
    std::string message;
  };
  // Rows run in order on one state where `root` is already registered. The first two name that
  // root again and are accepted without a new record. Overlap is refused in both directions, for a
  // folder inside the root and for its parent. `music2` only shares leading letters with `music`,
  // so it is a separate folder and becomes the second root.
  const std::vector<Case> cases{
      {(tmp / "alias").string(), std::nullopt, ""},
      {root.string() + "/", std::nullopt, ""},
      {(root / "inner").string(), "overlapping_root", "Choose a folder outside the roots already registered."},
      {root.parent_path().string(), "overlapping_root", "Choose a folder outside the roots already registered."},
      {(tmp / "file.flp").string(), "invalid_root", "Choose a folder, not a file."},
      {(tmp / "missing").string(), "invalid_root", "Choose an existing project folder."},
      {"", "invalid_root", "Choose an existing project folder."},
      {(tmp / "music2").string(), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Counted anew for each row, so a refusal is also shown to leave the stored roots as they
    // were.
    const auto roots_before = store_copy().roots.size();
    auto view = register_root(*state, c.path);
    if (!c.kind) {
      ASSERT_TRUE(view.has_value()) << view.error().message;
      continue;
    }
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error().kind, *c.kind);
    EXPECT_EQ(view.error().message, c.message);
    // A missing folder, an empty path and an overlap come with a detail. For `file.flp` the three
    // conditions are false, so its error is expected to have none.
    EXPECT_EQ(view.error().detail.has_value(),
              c.path.find("missing") != std::string::npos || c.path.empty() || *c.kind == "overlapping_root");
    EXPECT_EQ(store_copy().roots.size(), roots_before);
  }
  // Five registrations were accepted in total counting the first, yet only two roots are stored:
  // the alias and the trailing slash added nothing.
  const auto roots = store_copy().roots;
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].path, root.string());
  EXPECT_TRUE(roots[0].id.starts_with("root-"));
  // The five characters of `root-` plus 36 for the part that tells roots apart.
  EXPECT_EQ(roots[0].id.size(), 41u);
}

TEST_F(Operations, RemovingARootForgetsItsProjectsOverridesAndAnalyses) {
  write_file(root / "Song.flp", "x");
  write_file(root / "Song.wav", "x");
  const auto root_id = register_root(*state, root.string())->roots.at(0).id;
  const auto id = only_project_id();
  // This step and the next two fill the override and analysis maps, so finding them empty after
  // the removal proves that they were cleared.
  ASSERT_TRUE(set_audio_override(*state, id, (root / "Song.wav").string()));
  const auto entry = prepare_project_analysis(*state, id).value();
  ASSERT_TRUE(record_project_analysis_summary(*state, id, entry.fingerprint, {"low", "low", 0, 0, 0}));

  fs::rename(root, tmp / "gone");  // a missing folder can still be removed
  auto view = remove_root(*state, root_id);
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE(view->roots.empty());
  const auto store = store_copy();
  EXPECT_TRUE(store.known_projects.empty());
  EXPECT_TRUE(store.manual_audio_overrides.empty());
  EXPECT_TRUE(store.analysis_cache.empty());
  // The id went with the first removal, so a repeat is an error and not a silent success. The
  // reply is compared as exact text, which fixes its key order and the explicit null detail.
  EXPECT_EQ(page_reply(remove_root(*state, root_id)).error(),
            R"({"detail":null,"kind":"root_not_found","message":"That project folder is no longer registered."})");
}

TEST_F(Operations, OpenAndRevealActOnlyOnWhatAFreshScanFinds) {
  write_file(root / "My Song.flp", "x");
  const auto root_id = register_root(*state, root.string())->roots.at(0).id;
  const auto id = only_project_id();

  // An operation with nothing to return answers with the JSON text `null`.
  EXPECT_EQ(page_reply(open_project_source(*state, id)).value(), "null");
  EXPECT_EQ(page_reply(reveal_project_in_file_manager(*state, id)).value(), "null");
  EXPECT_EQ(page_reply(open_root_folder(*state, root_id)).value(), "null");
  // The host keeps openings and revealings in separate lists, in call order: first the project
  // file, then the root folder.
  EXPECT_EQ(host->opened, (std::vector<std::string>{(root / "My Song.flp").string(), root.string()}));
  EXPECT_EQ(host->revealed, (std::vector<std::string>{(root / "My Song.flp").string()}));

  // The desktop's refusals, in this system's own words.
  host->fail_open = true;
  struct Refusal {
    Status<LibraryError> result;
    std::string kind, message, detail;
  };
  // The three operations run here, while the array is being initialized, so `fail_open` has to be
  // set before this statement. The loop below only inspects the stored results.
  const Refusal refusals[] = {
      {open_root_folder(*state, root_id), "open_failed", "The system could not open this registered folder.",
       "No such file or directory"},
      {open_project_source(*state, id), "open_failed", "The system could not open this project source.",
       "No such file or directory"},
      {reveal_project_in_file_manager(*state, id), "reveal_failed",
       "The system could not show this project in the file manager.", "No file manager answered"},
  };
  for (const auto& r : refusals) {
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().kind, r.kind);
    EXPECT_EQ(r.result.error().message, r.message);
    EXPECT_EQ(r.result.error().detail, r.detail);
  }
  // Switched off so that the next refusal can only come from looking up the root id, not from the
  // desktop.
  host->fail_open = false;
  EXPECT_EQ(open_root_folder(*state, "root-unknown").error().kind, "root_not_found");

  // The id was valid a moment ago. Both commands must notice that the file has gone and refuse
  // before they reach the host.
  fs::remove(root / "My Song.flp");
  for (auto* command : {&open_project_source, &reveal_project_in_file_manager}) {
    EXPECT_EQ(
        page_reply((*command)(*state, id)).error(),
        R"({"detail":null,"kind":"project_not_found","message":"This project is no longer available in a registered folder."})");
  }
  // Still the one successful reveal from the start: neither the desktop's refusal nor the missing
  // project added an entry.
  EXPECT_EQ(host->revealed.size(), 1u);
}

// Names that are not UTF-8 are projects like any other: each its own, under the same id at
// every scan, shown with U+FFFD, and opened and prepared at its real bytes.
TEST_F(Operations, ProjectsWhoseNamesAreNotUtf8AreListedOpenedAndPrepared) {
  // E9 and E8 each announce a longer UTF-8 sequence, but a plain dot follows, so neither name is
  // valid UTF-8. The file system must accept arbitrary bytes in names.
  write_file(root / "caf\xe9.flp", "one");
  write_file(root / "caf\xe8.flp", "two");
  write_file(root / "ok.flp", "three");
  ASSERT_TRUE(register_root(*state, root.string()).has_value());
  const auto first = scan_project_library(*state).value();
  ASSERT_EQ(first.projects.size(), 3u);
  const auto again = scan_project_library(*state).value();
  ASSERT_EQ(again.projects.size(), 3u);
  std::set<std::string> names;
  // Compares by position, so the two scans must also list the projects in the same order.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(again.projects[i].id, first.projects[i].id);
    names.insert(again.projects[i].display_name);
  }
  // Three projects give two names: both odd names are shown as the same text, and only their ids
  // and paths tell them apart.
  EXPECT_EQ(names, (std::set<std::string>{"caf\xEF\xBF\xBD", "ok"}));

  for (const auto& project : again.projects) {
    if (project.display_name == "ok") continue;
    SCOPED_TRACE(project.path);
    EXPECT_EQ(project.relative_path, "caf\xEF\xBF\xBD.flp");
    // `project.path` is the stored text form, in which invalid bytes are escaped. It has to be
    // converted back before it names a file on disk.
    const fs::path real = path_from_text(project.path);
    EXPECT_TRUE(fs::exists(real));
    // Emptied for each project, so the comparison below sees this opening alone.
    host->opened.clear();
    ASSERT_TRUE(open_project_source(*state, project.id));
    EXPECT_EQ(host->opened, (std::vector<std::string>{real.string()}));
    auto prepared = prepare_project_analysis(*state, project.id);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    EXPECT_TRUE(prepared->fingerprint.starts_with("sha256:"));
  }
}

TEST_F(Operations, PreviewGrantsExactlyTheChosenAudioFile) {
  write_file(root / "Song.flp", "x");
  write_file(root / "Song.wav", "RIFF");
  write_file(root / "Other.wav", "RIFF");
  ASSERT_TRUE(register_root(*state, root.string()).has_value());
  const auto id = only_project_id();

  // Asking for the preview is also what grants access to the chosen file, so the scope checks must
  // come after this call.
  auto preview = page_reply(project_preview(*state, id));
  ASSERT_TRUE(preview.has_value()) << preview.error();
  // `Song.wav` is chosen over `Other.wav` because it carries the project's name.
  EXPECT_NE(preview->find(R"("latest_export_audio":{"path":")" + (root / "Song.wav").string()), std::string::npos)
      << *preview;
  EXPECT_TRUE(host->scope.is_allowed((root / "Song.wav").string()));
  // The grant covers one file: not its neighbour, not the folder that holds it, and not the
  // project itself.
  EXPECT_FALSE(host->scope.is_allowed((root / "Other.wav").string()));
  EXPECT_FALSE(host->scope.is_allowed(root.string()));
  EXPECT_FALSE(host->scope.is_allowed((root / "Song.flp").string()));

  // A manual override is granted in its turn, and only it.
  auto overridden = page_reply(set_audio_override(*state, id, (root / "Other.wav").string()));
  ASSERT_TRUE(overridden.has_value()) << overridden.error();
  EXPECT_NE(overridden->find(R"("manual_override":true,"selection_reason":"Manual override")"), std::string::npos);
  EXPECT_TRUE(host->scope.is_allowed((root / "Other.wav").string()));
}

TEST_F(Operations, OverridesAreCheckedStoredAndCleared) {
  write_file(root / "Song.flp", "x");
  write_file(root / "take.mp3", "ID3");
  ASSERT_TRUE(register_root(*state, root.string()).has_value());
  const auto id = only_project_id();

  // The file exists, so this reaches the check on the kind of file.
  auto refused = set_audio_override(*state, id, (root / "Song.flp").string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Preview audio must be a WAV or MP3 file.");
  // An empty string is a path and is refused as one. Only `nullopt` asks for the override to be
  // cleared.
  EXPECT_EQ(set_audio_override(*state, id, std::string()).error().message, "Choose an existing WAV or MP3 export.");
  // The project id is checked even when there is no path to validate.
  EXPECT_EQ(set_audio_override(*state, "project-unknown", std::nullopt).error().message,
            "This project is no longer indexed.");

  ASSERT_TRUE(set_audio_override(*state, id, (root / "take.mp3").string()));
  EXPECT_EQ(store_copy().manual_audio_overrides.at(id), (root / "take.mp3").string());
  fs::remove(root / "take.mp3");  // a deleted override falls back to the automatic choice
  auto preview = project_preview(*state, id).value();
  // No other audio lies beside the project, so the automatic choice is empty too. The stored
  // override itself survives the loss of its file, as the next check shows.
  EXPECT_FALSE(preview.latest_export_audio.has_value());
  EXPECT_EQ(preview.project.preview_audio_override, (root / "take.mp3").string());

  auto cleared = set_audio_override(*state, id, std::nullopt);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_FALSE(cleared->project.preview_audio_override.has_value());
  // A cleared override is written as an explicit null; the key is not left out.
  EXPECT_NE(write_project_entry(cleared->project).find(R"("preview_audio_override":null)"), std::string::npos);
}

TEST_F(Operations, RecordingAcceptsOnlyThePreparedContent) {
  write_file(root / "Song.flp", "first");
  ASSERT_TRUE(register_root(*state, root.string()).has_value());
  const auto id = only_project_id();
  const AnalysisSummary summary{"low", "medium", 1, 2, 3};

  // Before any preparation the fingerprint is only a stamp of size and modified time, starting
  // `5:` for the five bytes of `first`. Recording refuses it because the content was never hashed.
  const auto stamp = scan_project_library(*state)->projects.at(0).fingerprint;
  auto never_prepared = record_project_analysis_summary(*state, id, stamp, summary);
  ASSERT_FALSE(never_prepared.has_value());
  EXPECT_EQ(never_prepared.error().kind, "stale_analysis");

  auto entry = prepare_project_analysis(*state, id).value();
  // Changes the content between preparing and recording, so the summary would describe bytes that
  // are no longer on disk.
  write_file(root / "Song.flp", "saved again in the meantime");
  EXPECT_EQ(record_project_analysis_summary(*state, id, entry.fingerprint, summary).error().kind, "stale_analysis");

  // Preparing again takes the fingerprint of the new content, and the same summary is now
  // accepted.
  entry = prepare_project_analysis(*state, id).value();
  EXPECT_EQ(page_reply(record_project_analysis_summary(*state, id, entry.fingerprint, summary)).value(), "null");
  auto view = scan_project_library(*state).value();
  EXPECT_EQ(view.projects.at(0).cached_analysis_state, "cached");
  EXPECT_EQ(view.projects.at(0).analysis_summary, summary);

  // The recorded summary belongs to the old fingerprint, so the next scan must stop showing the
  // project as analyzed.
  write_file(root / "Song.flp", "changed after the analysis");
  view = scan_project_library(*state).value();
  EXPECT_EQ(view.projects.at(0).cached_analysis_state, "not_analyzed");
}

TEST_F(Operations, PreparingAFileThatKeepsChangingFails) {
  write_file(root / "Song.flp", "x");
  ASSERT_TRUE(register_root(*state, root.string()).has_value());
  const auto id = only_project_id();
  int n = 0;
  // Each wait for the file to settle triggers another save, of 1, 2, 3 and so on bytes, so the
  // file never stays the same from one look to the next.
  clock.on_sleep = [&](auto) { write_file(root / "Song.flp", std::string(static_cast<std::size_t>(++n), 'x')); };
  auto prepared = prepare_project_analysis(*state, id);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error(), (LibraryError{"project_unstable", "FL Studio is still writing this project.",
                                            "Wait for the save to finish, then try this action again."}));
  // Time on the fake clock before preparation gives up. Changing the waits or the number of
  // attempts changes this total.
  EXPECT_EQ(clock.elapsed(), std::chrono::milliseconds(2200));
}

TEST_F(Operations, BrokenLockFailsEveryOperation) {
  ASSERT_TRUE(register_root(*state, root.string()).has_value());
  try {
    // The guard must be held when the exception leaves the block: its destructor, run during
    // unwinding, is what marks the lock as broken.
    auto guard = state->store().lock();
    throw std::runtime_error("a task failed inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(
      page_reply(scan_project_library(*state)).error(),
      R"({"detail":"poisoned lock: another task failed inside","kind":"internal","message":"Project Library state is unavailable."})");
  // `p` is no known project, yet the answer is `internal`: the broken lock is reported ahead of
  // the unknown id.
  EXPECT_EQ(set_audio_override(*state, "p", std::nullopt).error().kind, "internal");
  EXPECT_EQ(register_root(*state, root.string()).error().kind, "internal");
}

TEST_F(Operations, RefreshAndRegisterNotifyButAPlainListingDoesNot) {
  const auto before = host->event_count();
  ASSERT_TRUE(page_reply(scan_project_library(*state)));
  EXPECT_EQ(host->event_count(), before);
  ASSERT_TRUE(page_reply(refresh_library(*state)));
  ASSERT_TRUE(page_reply(register_root(*state, root.string())));
  ASSERT_TRUE(page_reply(register_root(*state, root.string())));  // already registered: still restarts
  // One event for the refresh and one for each registration, including the repeated one.
  EXPECT_EQ(host->event_count(), before + 3);

  // With the host refusing events, a refresh reports the failed notification as its own error.
  host->fail_emit = true;
  auto refresh = refresh_library(*state);
  ASSERT_FALSE(refresh.has_value());
  EXPECT_EQ(refresh.error().kind, "event_failure");
  EXPECT_EQ(refresh.error().message, "The refreshed library could not be shown.");
}

TEST_F(Operations, OperationEndingByExceptionStopsAndBreaksTheLock) {
  ASSERT_TRUE(register_root(*state, root.string()).has_value());
  faulty.throw_on_list = true;
  // The command's task ends with the exception; its reply is the library's stopped failure.
  EXPECT_THROW((void)scan_project_library(*state), std::runtime_error);
  faulty.throw_on_list = false;
  // Listing works again by now, so this failure comes from the lock that the earlier exception
  // broke, and it is reported even though `project-x` does not exist.
  auto after = page_reply(project_preview(*state, "project-x"));
  ASSERT_FALSE(after.has_value());
  EXPECT_NE(after.error().find("Project Library state is unavailable."), std::string::npos);
}

}  // namespace
}  // namespace brisel::project_library::test
