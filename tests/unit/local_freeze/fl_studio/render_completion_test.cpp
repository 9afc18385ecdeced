// The window watchdog's decisions, driven by scripted window snapshots on a fake clock.

#include "local_freeze/render_completion.hpp"

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "unit/local_freeze/fl_studio/support.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::render_completion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fl_studio_testing::wav_bytes;
using fl_studio_testing::write_file;
using Failure = BackgroundRenderFailure;

constexpr pid_t fl_pid = 4242;
constexpr WindowId main_id = 1, dialog_id = 2;

// Stands in for the real window system. It hands out the same scene until a test replaces it. An
// empty list means there are no windows, while nullopt means they could not be listed.
class ScriptedSource final : public WindowSource {
 public:
  std::optional<std::vector<WindowSnapshot>> windows = std::vector<WindowSnapshot>{};
  std::set<WindowId> hung_windows;
  bool click_succeeds = true;
  struct Click {
    WindowId button;
    std::int32_t x, y;
  };
  std::vector<Click> clicks;

  std::optional<std::vector<WindowSnapshot>> snapshot(pid_t program) override {
    EXPECT_EQ(program, fl_pid);
    return windows;
  }
  bool hung(const WindowSnapshot& w) override { return hung_windows.count(w.handle) != 0; }
  bool click(const WindowSnapshot& button, std::int32_t x, std::int32_t y) override {
    // Recorded before the result is returned, so a click that fails also shows up in clicks.
    clicks.push_back({button.handle, x, y});
    return click_succeeds;
  }
};

WindowSnapshot window(WindowId id, std::string cls, std::string title, bool visible = true, bool enabled = true) {
  WindowSnapshot w;
  w.handle = id;
  w.class_name = std::move(cls);
  w.title = std::move(title);
  w.process = fl_pid;
  w.visible = visible;
  w.enabled = enabled;
  return w;
}

// Makes a control inside the dialog. Tests that care about geometry pass their own rectangle, and
// the others share the default one.
WindowSnapshot child(WindowId id, std::string cls, std::string title, WindowRect rect = {0, 0, 10, 10}) {
  WindowSnapshot w = window(id, std::move(cls), std::move(title));
  w.parent = dialog_id;
  w.rect = rect;
  return w;
}

// Disabled by default, as a modal dialog leaves its owner. The prompt is answered only in this
// state, which the "main window enabled" case below relies on.
WindowSnapshot main_window(std::string title = "song.flp - FL Studio 2024") {
  WindowSnapshot w = window(main_id, "TFruityLoopsMainForm", std::move(title), true, false);
  return w;
}

// The prompt as FL Studio shows it when a render is done.
WindowSnapshot confirm_dialog() {
  WindowSnapshot d = window(dialog_id, "TMsgForm", "Confirm");
  d.owner = d.parent = main_id;
  d.rect = {100, 100, 420, 340};
  // The order matters, since tests reach the caption as child 0 and the buttons as children 4 to
  // 6. The buttons are each 80 wide and 30 high, on one line with gaps of 20, and OK is in the
  // middle.
  d.children = {child(10, "TNewCaption", "Confirm"),
                child(11, "TVectorPanel", ""),
                child(12, "TVectorPanel", ""),
                child(13, "TQuickMemo", "Rendering is done."),
                child(14, "TQuickFocusBtn", "Open folder", {110, 300, 190, 330}),
                child(15, "TQuickFocusBtn", "OK", {210, 300, 290, 330}),
                child(16, "TQuickFocusBtn", "Cancel", {310, 300, 390, 330})};
  return d;
}

// Runs the decision function against a scripted scene, one call per simulated poll. What it
// remembers between polls lives in state_, so a test that loops over cases must reset it for each
// one.
class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::TempDir::create(fs::temp_directory_path(), "render-completion-test-");
    ASSERT_TRUE(dir);
    scratch_.emplace(std::move(*dir));
    write_file(project(), "FLhd project bytes");
    request_.program = "/opt/fl/FL64.exe";
    request_.output_path = scratch_->path() / "song.wav";
    // The project must already be on disk, since its digest is taken here and becomes the
    // reference for later change checks.
    request_.source_guard =
        background_render::RenderSourceGuard{project(), *background_render::sha256_file_hex(project())};
  }
  fs::path project() const { return scratch_->path() / "song.flp"; }
  void write_output() const { write_file(request_.output_path, wav_bytes()); }

  // The offset counts from t0_ and not from the previous call. An empty result means there is
  // nothing to report yet, which covers both a prompt just answered and one still being waited
  // for.
  std::optional<Failure> check_at(std::chrono::milliseconds at) {
    return answer_fl_studio_render_prompt(state_, source_, fl_pid, request_, t0_ + at);
  }
  // Rendering shown, then the given scene.
  void show_rendering() {
    // The "Rendering:" title is what sets rendering_seen, and no prompt is answered before that.
    // Tests that skip this helper set the flag themselves.
    source_.windows = std::vector{main_window("Rendering: song.flp")};
    ASSERT_EQ(check_at(0ms), std::nullopt);
    ASSERT_TRUE(state_.rendering_seen);
  }

  std::optional<platform::TempDir> scratch_;
  ScriptedSource source_;
  RenderWatchdogState state_;
  BackgroundRenderRequest request_;
  const Clock::time_point t0_ = Clock::time_point(1000h);
};

TEST_F(Watchdog, AnswersTheConfirmPromptWithItsMiddleButtonAndKeepsTheOutputDigest) {
  show_rendering();
  write_output();
  source_.windows = std::vector{main_window(), confirm_dialog()};
  EXPECT_EQ(check_at(1s), std::nullopt);
  ASSERT_EQ(source_.clicks.size(), 1u);
  EXPECT_EQ(source_.clicks[0].button, 15u);
  // The click lands in the middle of the button and is relative to its corner, not to the screen:
  // (290 - 210) / 2 = 40 and (330 - 300) / 2 = 15.
  EXPECT_EQ(source_.clicks[0].x, 40);
  EXPECT_EQ(source_.clicks[0].y, 15);
  // The digest is taken when the prompt is answered, and the check at exit compares the file with
  // it.
  EXPECT_EQ(state_.output_digest, background_render::sha256_file_hex(request_.output_path));
  EXPECT_EQ(background_render::check_render_output_unchanged(state_, request_), std::nullopt);

  // Once answered, never again; the output changing afterwards is caught at the exit.
  EXPECT_EQ(check_at(2s), std::nullopt);
  EXPECT_EQ(source_.clicks.size(), 1u);
  write_file(request_.output_path, wav_bytes(8));
  EXPECT_EQ(background_render::check_render_output_unchanged(state_, request_), Failure::output_invalid);
  // A dialog that stays after the answer is blocked at ten seconds.
  EXPECT_EQ(check_at(11s), Failure::blocked);
}

// Only a form that is both visible and enabled means that plugins are missing. The prompt beside
// it is ready to be answered, so the first case also shows that the form wins over the click.
TEST_F(Watchdog, MissingPluginsFormCountsWhenVisibleAndEnabled) {
  struct Case {
    bool visible, enabled;
    std::optional<Failure> expected;
  };
  for (const Case c : {Case{true, true, Failure::plugin_load_failed}, Case{false, true, std::nullopt},
                       Case{true, false, std::nullopt}}) {
    state_ = {};
    source_.windows =
        std::vector{main_window(), confirm_dialog(), window(3, "TMissingPluginsForm", "", c.visible, c.enabled)};
    state_.rendering_seen = true;
    write_output();
    source_.clicks.clear();
    const auto finding = check_at(0ms);
    EXPECT_EQ(finding, c.expected) << c.visible << c.enabled;
    if (c.expected) {
      EXPECT_TRUE(source_.clicks.empty());
    }
  }
}

// Prompt and output are both in order, and only the earlier rendering title is missing. The limit
// is inclusive: 9999 ms still waits and 10 s blocks.
TEST_F(Watchdog, DialogBeforeRenderingIsNeverAnsweredAndBlocksAtTenSeconds) {
  write_output();
  source_.windows = std::vector{main_window(), confirm_dialog()};
  EXPECT_EQ(check_at(0ms), std::nullopt);
  EXPECT_EQ(check_at(9999ms), std::nullopt);
  EXPECT_EQ(check_at(10s), Failure::blocked);
  EXPECT_TRUE(source_.clicks.empty());
}

// Each edit makes one departure from a scene that would be answered. The outcome is the same
// throughout: no click, no finding at first sight, and blocked once ten seconds have passed.
TEST_F(Watchdog, PromptsThatDoNotLookExactlyRightAreNotAnswered) {
  using Edit = std::function<void(std::vector<WindowSnapshot>&)>;
  auto dialog_of = [](std::vector<WindowSnapshot>& w) -> WindowSnapshot& { return w[1]; };
  // Counts buttons from 0, so n = 1 is OK, at child 5. This and dialog_of depend on the scene
  // holding the main window first and the dialog second.
  auto button = [&](std::vector<WindowSnapshot>& w, int n) -> WindowSnapshot& { return dialog_of(w).children[4 + n]; };
  struct Case {
    const char* name;
    Edit edit;
  };
  const std::vector<Case> cases{
      {"fourth button",
       [&](auto& w) {
         // Continues the row with the same width, gap and height, so nothing but the number of
         // buttons is wrong.
         dialog_of(w).children.push_back(child(17, "TQuickFocusBtn", "", {410, 300, 490, 330}));
       }},
      {"second memo", [&](auto& w) { dialog_of(w).children.push_back(child(17, "TQuickMemo", "")); }},
      {"an extra child of another class", [&](auto& w) { dialog_of(w).children.push_back(child(17, "TEdit", "")); }},
      {"two main windows",
       [&](auto& w) {
         auto second = main_window();
         second.handle = 5;
         w.push_back(second);
       }},
      {"main window of another project", [&](auto& w) { w[0].title = "other.flp - FL Studio 2024"; }},
      {"main title with a suffix", [&](auto& w) { w[0].title += " "; }},
      {"main window enabled", [&](auto& w) { w[0].enabled = true; }},
      {"main window hidden", [&](auto& w) { w[0].visible = false; }},
      {"dialog of class #32770", [&](auto& w) { dialog_of(w).class_name = "#32770"; }},
      {"dialog titled otherwise", [&](auto& w) { dialog_of(w).title = "Warning"; }},
      {"dialog owned by another window", [&](auto& w) { dialog_of(w).owner = 9; }},
      {"dialog parented elsewhere", [&](auto& w) { dialog_of(w).parent = 9; }},
      {"caption without Confirm", [&](auto& w) { dialog_of(w).children[0].title = "Rendering"; }},
      {"a hidden button", [&](auto& w) { button(w, 2).visible = false; }},
      {"buttons not on one line", [&](auto& w) { button(w, 2).rect.top += 1; }},
      {"buttons of different bottoms", [&](auto& w) { button(w, 0).rect.bottom += 1; }},
      {"buttons of different widths", [&](auto& w) { button(w, 2).rect.right += 1; }},
      {"touching buttons",
       [&](auto& w) {
         // Starts exactly where the first button ends, at 190, and keeps the width of 80. Sharing
         // an edge already counts as overlapping.
         button(w, 1).rect = {190, 300, 270, 330};
       }},
      {"empty first button",
       [&](auto& w) {
         // All three are collapsed together. Shrinking only one would fail for unequal widths and
         // never reach the test for empty buttons.
         for (int n = 0; n < 3; ++n) button(w, n).rect.right = button(w, n).rect.left;
       }},
      {"a second dialog",
       [&](auto& w) {
         auto other = window(6, "#32770", "Error");
         w.push_back(other);
       }},
  };
  for (const Case& c : cases) {
    // A fresh state forgets when the previous case's dialog was first seen. Without it, the ten
    // seconds would already be over when the next case starts.
    state_ = {};
    state_.rendering_seen = true;
    source_.clicks.clear();
    write_output();
    std::vector<WindowSnapshot> scene{main_window(), confirm_dialog()};
    c.edit(scene);
    source_.windows = scene;
    EXPECT_EQ(check_at(0ms), std::nullopt) << c.name;
    EXPECT_EQ(check_at(10s), Failure::blocked) << c.name;
    EXPECT_TRUE(source_.clicks.empty()) << c.name;
  }
}

TEST_F(Watchdog, HungWindowsAreNotAnswered) {
  // Either window being hung is enough to hold back the click, even though the scene is otherwise
  // right. The wait still ends in blocked.
  for (const WindowId hung : {main_id, dialog_id}) {
    state_ = {};
    state_.rendering_seen = true;
    write_output();
    source_.clicks.clear();
    source_.hung_windows = {hung};
    source_.windows = std::vector{main_window(), confirm_dialog()};
    EXPECT_EQ(check_at(0ms), std::nullopt);
    EXPECT_EQ(check_at(10s), Failure::blocked);
    EXPECT_TRUE(source_.clicks.empty());
  }
}

TEST_F(Watchdog, ChangedSourceProjectIsReportedWithoutAClick) {
  show_rendering();
  write_output();
  // The rendering has finished and the output is valid, yet the project no longer matches its
  // guard digest. That is reported at once, without waiting out the ten seconds.
  write_file(project(), "FLhd changed");
  source_.windows = std::vector{main_window(), confirm_dialog()};
  EXPECT_EQ(check_at(1s), Failure::project_changed);
  EXPECT_TRUE(source_.clicks.empty());

  // A project that cannot be read counts as changed.
  state_ = {};
  state_.rendering_seen = true;
  fs::remove(project());
  EXPECT_EQ(check_at(1s), Failure::project_changed);
}

TEST_F(Watchdog, OutputNotYetValidIsRetriedUntilTheTenSecondsAreOver) {
  show_rendering();
  source_.windows = std::vector{main_window(), confirm_dialog()};
  // Thirty bytes cannot hold a WAV's 12-byte RIFF header and 24-byte format chunk, so the file
  // looks like one still being written.
  write_file(request_.output_path, wav_bytes().substr(0, 30));
  EXPECT_EQ(check_at(1s), std::nullopt);
  EXPECT_TRUE(source_.clicks.empty());
  write_output();
  // The earlier poll did not use up the prompt: with the output now complete, the same dialog gets
  // its click.
  EXPECT_EQ(check_at(2s), std::nullopt);
  EXPECT_EQ(source_.clicks.size(), 1u);

  // Never valid: blocked ten seconds after the dialog came.
  state_ = {};
  state_.rendering_seen = true;
  source_.clicks.clear();
  fs::remove(request_.output_path);
  EXPECT_EQ(check_at(1s), std::nullopt);
  // The state was reset, so the dialog counts as first seen at 1 s. Nine seconds have passed here,
  // and the tenth is reached at 11 s.
  EXPECT_EQ(check_at(10s), std::nullopt);
  EXPECT_EQ(check_at(11s), Failure::blocked);
  EXPECT_TRUE(source_.clicks.empty());
}

// The wait belongs to one unbroken appearance. The dialog returns at 6 s, so 15 s is only nine
// seconds in and 16 s blocks. Counted from the first sighting at 0 s, it would already have
// blocked at 15 s.
TEST_F(Watchdog, ADialogThatGoesAndComesBackCountsAgain) {
  source_.windows = std::vector{main_window(), window(7, "#32770", "Error")};
  EXPECT_EQ(check_at(0ms), std::nullopt);
  source_.windows = std::vector{main_window()};
  EXPECT_EQ(check_at(5s), std::nullopt);
  EXPECT_EQ(state_.dialog_first_seen, std::nullopt);
  source_.windows = std::vector{main_window(), window(7, "#32770", "Error")};
  EXPECT_EQ(check_at(6s), std::nullopt);
  EXPECT_EQ(check_at(15s), std::nullopt);
  EXPECT_EQ(check_at(16s), Failure::blocked);
}

// Both cases block on the first poll without a retry, and no output digest is kept, so the prompt
// does not count as answered.
TEST_F(Watchdog, ClickThatCannotBeDeliveredOrAButtonOfAnotherProcessBlocks) {
  struct Case {
    const char* name;
    bool click_succeeds;
    pid_t button_process;
  };
  for (const Case c : {Case{"click fails", false, fl_pid}, Case{"another process", true, fl_pid + 1}}) {
    state_ = {};
    state_.rendering_seen = true;
    write_output();
    source_.click_succeeds = c.click_succeeds;
    auto scene = std::vector{main_window(), confirm_dialog()};
    // Child 5 is the OK button, the one that would be clicked. The rest of the dialog still
    // belongs to the expected process.
    scene[1].children[5].process = c.button_process;
    source_.windows = scene;
    EXPECT_EQ(check_at(0ms), Failure::blocked) << c.name;
    EXPECT_EQ(state_.output_digest, std::nullopt) << c.name;
  }
}

TEST_F(Watchdog, WindowsThatCannotBeListedAreAProcessFailure) {
  // No list at all is a failure straight away. It differs from an empty list, which is what the
  // scripted source starts with.
  source_.windows = std::nullopt;
  EXPECT_EQ(check_at(0ms), Failure::process_failed);
}

TEST_F(Watchdog, TheMainWindowTitleIsTheProjectFileNameExactly) {
  // The guard now points to a copy with the same bytes, so its recorded digest still holds and
  // only the file name differs.
  request_.source_guard->source = scratch_->path() / "Song.flp";
  fs::copy_file(project(), request_.source_guard->source);
  // The helper's title says "song.flp" and still sets rendering_seen, so the strict match on the
  // name applies to the prompt's main window and not to this title.
  show_rendering();
  write_output();
  source_.windows = std::vector{main_window(), confirm_dialog()};
  EXPECT_EQ(check_at(1s), std::nullopt);
  EXPECT_TRUE(source_.clicks.empty());  // "song.flp" is not "Song.flp"
  source_.windows = std::vector{main_window("Song.flp - FL Studio 2024"), confirm_dialog()};
  // Only a second has passed since the dialog appeared, so the wait is still running and the
  // corrected title is enough to get the click.
  EXPECT_EQ(check_at(2s), std::nullopt);
  EXPECT_EQ(source_.clicks.size(), 1u);
}

TEST(WindowLists, ConfirmCaptionAndOverlap) {
  EXPECT_TRUE(find_fl_confirm_button({child(1, "TNewCaption", "Confirm")}));
  // Class and title must fit on the same child, with exact case. Here one child has the right
  // class and the other the right title, and neither counts.
  EXPECT_FALSE(find_fl_confirm_button({child(1, "TNewCaption", "confirm"), child(2, "TQuickMemo", "Confirm")}));
  EXPECT_FALSE(skip_overlapping_window_entries({child(1, "B", "", {0, 0, 10, 10})}));
  EXPECT_FALSE(
      skip_overlapping_window_entries({child(1, "B", "", {0, 0, 10, 10}), child(2, "B", "", {11, 0, 21, 10})}));
  // The second rectangle starts at 10, where the first ends, and that counts as overlap. Starting
  // at 11, as above, leaves a gap and does not.
  EXPECT_TRUE(skip_overlapping_window_entries({child(1, "B", "", {0, 0, 10, 10}), child(2, "B", "", {10, 0, 20, 10})}));
}

}  // namespace
}  // namespace brisel::render_completion
