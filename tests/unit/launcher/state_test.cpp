// The launcher's argument scan, its status record, the state behind its commands and the
// reader of the client's preferences.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/json/json.hpp"
#include "launcher/launcher.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::launcher {
namespace {

namespace fs = std::filesystem;

// Pins what the scan takes from the argument list: an autostart switch, the login flag and the
// first acceptable handoff link.
TEST(LauncherArguments, ScanTable) {
  struct Case {
    std::vector<std::string> args;
    AutostartRequest autostart;
    bool at_login;
    std::optional<std::string> link;
  };
  // The two links differ in the case of the code part, and both forms are used to show that a link
  // is handed on as it was written.
  const std::string lower = "brisel://handoff/bh1-abcd-efgh-jklm-npqr";
  const std::string upper = "brisel://handoff/BH1-2222-3333-4444-5555";
  const Case cases[] = {
      {{"/x/Brisel Launcher"}, AutostartRequest::none, false, std::nullopt},
      {{"/x/l", "--set-autostart=off", "--set-autostart=on"}, AutostartRequest::on, false, std::nullopt},
      {{"/x/l", "--set-autostart=off"}, AutostartRequest::off, false, std::nullopt},
      // The switch mode reads nothing else.
      {{"/x/l", "--set-autostart=on", "--startup", upper}, AutostartRequest::on, false, std::nullopt},
      {{"/x/l", "--SET-AUTOSTART=ON", "--set-autostart=on ", "--set-autostart"},
       AutostartRequest::none,
       false,
       std::nullopt},
      {{"/x/l", "--check"}, AutostartRequest::none, false, std::nullopt},
      {{"/x/l", "--startup", "brisel://handoff/nope", lower, upper}, AutostartRequest::none, true, lower},
      // The program path is an argument like the others.
      {{"--startup"}, AutostartRequest::none, true, std::nullopt},
      {{"/x/l", "--Startup", " --startup"}, AutostartRequest::none, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // A vector has no stream operator, so PrintToString makes the argument list readable in the
    // trace.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = scan_arguments(c.args);
    EXPECT_EQ(got.autostart, c.autostart);
    EXPECT_EQ(got.started_at_login, c.at_login);
    EXPECT_EQ(got.handoff_link, c.link);
  }
}

// Compares the whole text, so key order, spelling and the written null for an absent progress are
// all fixed. A renamed, moved or omitted key breaks it.
TEST(LauncherSnapshot, JsonHasTheEightKeysInOrder) {
  LauncherSnapshot s = initial_launcher_status("0.1.7");
  EXPECT_EQ(brisel::json::write_compact(s),
            "{\"phase\":\"checking\",\"title\":\"Checking for updates\",\"message\":\"Preparing a secure update "
            "check\u2026\",\"channel\":\"production\",\"current_version\":\"0.1.7\",\"progress_percent\":null,"
            "\"can_retry\":false,\"can_launch_current\":false}");
  s.phase = LauncherPhase::downloading;
  s.progress_percent = 42;
  EXPECT_NE(brisel::json::write_compact(s).find("\"phase\":\"downloading\""), std::string::npos);
  // The comma in the searched text makes sure the number ends after 42 and is written without
  // quotes or a fraction.
  EXPECT_NE(brisel::json::write_compact(s).find("\"progress_percent\":42,"), std::string::npos);
  s.phase = LauncherPhase::waiting_for_client;
  EXPECT_NE(brisel::json::write_compact(s).find("\"waiting_for_client\""), std::string::npos);
}

// Each change is merged into the stored snapshot, and the merged result goes to the callback. The
// callback copies what it gets, so both steps can be checked afterwards.
TEST(LauncherState, StatusChangesAreStoredAndSentInOrder) {
  LauncherState state(initial_launcher_status("0.1.7"), std::nullopt, false);
  std::vector<LauncherSnapshot> sent;
  auto emit = [&](const LauncherSnapshot& s) { sent.push_back(s); };
  set_launcher_status(state, failure_status("boom"), emit);
  // The new status carries phase, title, message, progress and the two permissions, but no channel
  // or version. Those come from the snapshot the state was built with.
  set_launcher_status(state, {LauncherPhase::downloading, "Downloading update", "m", 7, false, false}, emit);
  // ASSERT stops the test here, because the lines below index into sent.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].phase, LauncherPhase::failed);
  EXPECT_EQ(sent[0].title, "Update could not be completed");
  EXPECT_TRUE(sent[0].can_retry && sent[0].can_launch_current);
  EXPECT_EQ(sent[1].progress_percent, std::optional<std::uint8_t>(7));
  // Channel and version never change.
  EXPECT_EQ(sent[1].channel, "production");
  EXPECT_EQ(sent[1].current_version, "0.1.7");
  // What is stored afterwards equals the last snapshot sent, so a reader that polls and one that
  // listens see the same status.
  EXPECT_EQ(launcher_status_snapshot(state), sent[1]);
}

// A lock counts as poisoned once an exception has left a scope that held its guard. From then on
// writes are dropped and nothing is sent.
TEST(LauncherState, APoisonedStatusLockStoresNothingAndReadsAsInitial) {
  LauncherState state(initial_launcher_status("0.1.7"), std::string("brisel://handoff/x"), false);
  // Stores a status that differs from the initial one, so the last check can tell a fallback to
  // the initial status from a read of the stored value.
  set_launcher_status(state, failure_status("before"), {});
  try {
    auto guard = state.status().lock();
    // The throw must happen while guard is alive: its destructor, run during unwinding, is what
    // notices the exception.
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  int sent = 0;
  set_launcher_status(state, failure_status("after"), [&](const LauncherSnapshot&) { ++sent; });
  EXPECT_EQ(sent, 0);
  // The fallback is built from launcher_version and not from the "0.1.7" this state was given.
  EXPECT_EQ(launcher_status_snapshot(state), initial_launcher_status(launcher_version));
}

// One flag guards both kinds of start. It stays set while an update task runs, and is cleared as
// soon as a client start returns.
TEST(LauncherState, StartUpdateCheckRunsOneThingAtATime) {
  // No link: one update task however often it is asked, until the task ends.
  LauncherState idle(initial_launcher_status("0.1.7"), std::nullopt, false);
  int clients = 0, tasks = 0;
  auto client = [&] { ++clients; };
  auto task = [&] { ++tasks; };
  EXPECT_EQ(start_update_check(idle, client, task), StartDecision::update_task_started);
  // The task callback only counts, so the flag set by the first call is still up and the second
  // call must not start another.
  EXPECT_EQ(start_update_check(idle, client, task), StartDecision::already_running);
  EXPECT_EQ(tasks, 1);
  // Stands in for the end of the task, which has to clear the flag itself.
  idle.update_in_progress().store(false);
  EXPECT_EQ(start_update_check(idle, client, task), StartDecision::update_task_started);
  EXPECT_EQ(tasks, 2);

  // A link: the client at once; when that start returns (it failed) the flag is free again,
  // and the start used the link up, so the retry runs the update task.
  LauncherState linked(initial_launcher_status("0.1.7"), std::string("brisel://handoff/BH1-2222-3333-4444-5555"), true);
  // Behaves like a client start that fails: it takes the link out of the state and then returns.
  auto failing_client = [&] {
    ++clients;
    (void)take_pending_link(linked);
  };
  EXPECT_EQ(start_update_check(linked, failing_client, task), StartDecision::client_started);
  EXPECT_FALSE(linked.update_in_progress().load());
  // The link is gone after the first call, so this one goes to the update task and clients stays
  // at 1. tasks rises from 2 to 3.
  EXPECT_EQ(start_update_check(linked, failing_client, task), StartDecision::update_task_started);
  EXPECT_EQ(clients, 1);
  EXPECT_EQ(tasks, 3);

  // A poisoned link lock counts as no link.
  LauncherState poisoned(initial_launcher_status("0.1.7"), std::string("brisel://handoff/x"), false);
  try {
    auto guard = poisoned.pending_handoff_link().lock();
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(start_update_check(poisoned, client, task), StartDecision::update_task_started);
  // Replacing the link does not heal the lock: the new link is not stored, and taking it gives
  // nothing.
  replace_pending_link(poisoned, "brisel://handoff/y");
  EXPECT_EQ(take_pending_link(poisoned), std::nullopt);
}

// Vectors compare by length and position, so adding, dropping or reordering a command breaks this
// test.
TEST(LauncherCommands, TheFiveNames) {
  const std::vector<std::string_view> expected = {"launcher_exit", "launcher_start", "launcher_retry",
                                                  "launcher_status", "launcher_launch_current"};
  auto names = launcher_command_names();
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()), expected);
}

// The first argument says whether the launcher was started at login. Only then do the flags
// appear, and --background also needs the second preference. In the third row both preferences are
// true, yet only the link is passed.
TEST(ClientArguments, FlagsComeBeforeTheLink) {
  const std::optional<std::string> link = "brisel://handoff/bh1-abcd-efgh-jklm-npqr";
  using V = std::vector<std::string>;
  EXPECT_EQ(client_arguments(true, {true, true}, link), (V{"--startup", "--background", *link}));
  EXPECT_EQ(client_arguments(true, {true, false}, std::nullopt), (V{"--startup"}));
  EXPECT_EQ(client_arguments(false, {true, true}, link), (V{*link}));
  EXPECT_EQ(client_arguments(false, {false, true}, std::nullopt), V{});
}

// A text either gives both preferences or none. A member that is absent takes its default of true,
// while a member that is present but not a boolean refuses the whole text.
TEST(SharedPreferencesReader, TextTable) {
  struct Case {
    std::string text;
    std::optional<SharedPreferences> expected;
  };
  // 129 balanced brackets, which make a well-formed text that is too deep and holds no boolean.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  // The object and 126 arrays make 127 levels. The unknown member must be skipped whole for the
  // start_with_windows after it to be read.
  std::string nested_ok =
      R"({"other":)" + std::string(126, '[') + std::string(126, ']') + R"(,"start_with_windows":false})";
  // The array form is positional, start_with_windows first, and may be shorter than two but not
  // longer. Duplicate keys, a trailing comma and text after the value are refused, while white
  // space around it is accepted.
  const Case cases[] = {
      {R"({"start_with_windows":false,"start_in_background":false})", SharedPreferences{false, false}},
      {R"({"version":2,"appearance":{"a":[1,{"b":null}]},"start_with_windows":false})", SharedPreferences{false, true}},
      {"{}", SharedPreferences{true, true}},
      {" [false] \n", SharedPreferences{false, true}},
      {"[false,false]", SharedPreferences{false, false}},
      {"[]", SharedPreferences{true, true}},
      {nested_ok, SharedPreferences{false, true}},
      {"[true,true,true]", std::nullopt},
      {R"({"start_with_windows":"false"})", std::nullopt},
      {R"({"start_with_windows":false,"start_with_windows":false})", std::nullopt},
      {R"({"start_with_windows":false,})", std::nullopt},
      {R"({"start_with_windows":false} {})", std::nullopt},
      {R"({"start_with_windows":0})", std::nullopt},
      // null is no boolean: the file is unreadable and both defaults apply.
      {R"({"start_with_windows":null,"start_in_background":false})", std::nullopt},
      {R"({"start_with_windows":false,"start_in_background":null})", std::nullopt},
      {"[null,false]", std::nullopt},
      {"[false,null]", std::nullopt},
      {R"({"start_with_windows":1.0})", std::nullopt},
      {R"({"start_with_windows":[false]})", std::nullopt},
      {"true", std::nullopt},
      {deep, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Cuts the trace to 80 characters, so that the deeply nested rows do not flood the output.
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(parse_shared_preferences(c.text), c.expected);
  }
}

// The steps share one folder and build on each other: files written earlier stay in place until
// they are overwritten or removed, so their order matters.
TEST(SharedPreferencesReader, TheBackupStandsInOnlyForAMissingFile) {
  auto dir = platform::TempDir::create(fs::temp_directory_path(), "launcher-prefs-");
  ASSERT_TRUE(dir);
  const fs::path folder = dir->path();
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the next read. Opening it also truncates, so each write replaces the earlier content.
  auto write = [&](const char* name, const std::string& text) { std::ofstream(folder / name) << text; };
  // With neither file present both defaults apply.
  EXPECT_EQ(read_shared_preferences_in(folder), (SharedPreferences{true, true}));
  // Between the client's two renames only the backup is there: its values hold.
  write("preferences.json.bak", R"({"version":2,"start_with_windows":false,"start_in_background":false})");
  EXPECT_EQ(read_shared_preferences_in(folder), (SharedPreferences{false, false}));
  // A present file decides, even when it is unreadable as preferences.
  write("preferences.json", R"({"version":2,"start_in_background":false})");
  // The backup still says false for both. start_with_windows comes out true, so a member absent
  // from the main file takes its default and is not filled in from the backup.
  EXPECT_EQ(read_shared_preferences_in(folder), (SharedPreferences{true, false}));
  write("preferences.json", "{broken");
  // The backup is still readable and says false twice, so getting true twice shows that it was not
  // consulted.
  EXPECT_EQ(read_shared_preferences_in(folder), (SharedPreferences{true, true}));
  // A file the client refuses as a whole (here for its interface scale) gives the client's
  // defaults to the launcher too, whatever the two members say: both agree on start at login.
  for (const char* refused :
       {R"({"version":2,"interface_scale_percent":95,"start_with_windows":false,"start_in_background":false})",
        R"({"start_with_windows":false,"start_in_background":false})"}) {
    SCOPED_TRACE(refused);
    // The second text has no version. parse_shared_preferences accepts the same text in the table
    // above, so the folder reader checks more than the two members.
    write("preferences.json", refused);
    EXPECT_EQ(read_shared_preferences_in(folder), (SharedPreferences{true, true}));
  }
  // A version 1 file is read as the client reads it, and left as it is: the client migrates it.
  const std::string version_one = R"({"version":1,"start_with_windows":false})";
  write("preferences.json", version_one);
  EXPECT_EQ(read_shared_preferences_in(folder), (SharedPreferences{false, true}));
  std::ifstream kept(folder / "preferences.json");
  // Compares the file's bytes with what was written, so a reader that rewrote or migrated the file
  // would be caught.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), version_one);
  // A backup that is unreadable too gives the defaults.
  fs::remove(folder / "preferences.json");
  // Valid JSON whose first element is a number, not a boolean. The main file had to go first, or
  // the backup would not be looked at.
  write("preferences.json.bak", "[1]");
  EXPECT_EQ(read_shared_preferences_in(folder), (SharedPreferences{true, true}));
}

}  // namespace
}  // namespace brisel::launcher
