/*
 * Decides from window snapshots whether a render goes on, has failed, or waits at its final
 * prompt, which it then answers. The watchdog's check opens or reuses a window source and calls
 * answer_fl_studio_render_prompt, which looks for failures first and then lets try_answer match
 * the windows, verify the source hash and the WAV, and click last. RenderWatchdogState carries
 * facts between checks: rendering was seen, since when a dialog has been open, and the output
 * digest that marks the prompt as answered.
 */
#include "local_freeze/render_completion.hpp"

#include <algorithm>
#include <map>

#include "core/json/json.hpp"
#include "audio_sniffer/audio_sniffer.hpp"
#include "platform/hidden_desktop.hpp"

namespace brisel::render_completion {

namespace {

constexpr std::string_view missing_plugins_class = "TMissingPluginsForm";
constexpr std::string_view main_window_class = "TFruityLoopsMainForm";
constexpr std::string_view rendering_prefix = "Rendering: ";
// Joined to the source's file name and compared whole, so song.flp needs the title "song.flp - FL
// Studio 2024"; under another title the prompt stays unanswered.
constexpr std::string_view main_title_suffix = " - FL Studio 2024";
constexpr std::string_view confirm_text = "Confirm";
constexpr auto dialog_limit = std::chrono::seconds(10);

bool visible_and_enabled(const WindowSnapshot& w) { return w.visible && w.enabled; }

// The source project's file name as text; empty when there is none or it is not valid UTF-8.
std::string source_file_name(const std::filesystem::path& source) {
  std::string name = source.filename().string();
  if (json::to_valid_utf8(name) != name) return {};
  return name;
}

// A modal dialog disables its owner, so an enabled main window means the prompt is not up yet.
// hung comes last because asking it can send a ping.
bool is_project_main_window(const WindowSnapshot& w, const std::string& title, WindowSource& source) {
  return w.class_name == main_window_class && !title.empty() && w.title == title && w.visible && !w.enabled &&
         !source.hung(w);
}

// The children counted by class must be exactly this set.
bool confirm_children_complete(const std::vector<WindowSnapshot>& children) {
  std::map<std::string, int> counts;
  for (const WindowSnapshot& c : children) ++counts[c.class_name];
  // Comparing whole maps rejects an extra class as well as a missing or surplus child: these seven
  // pass, an eighth of whatever class does not.
  const std::map<std::string, int> expected{
      {"TNewCaption", 1}, {"TVectorPanel", 2}, {"TQuickFocusBtn", 3}, {"TQuickMemo", 1}};
  return counts == expected;
}

// The middle of three aligned, non-overlapping buttons, or nothing.
std::optional<WindowSnapshot> middle_button(const std::vector<WindowSnapshot>& children) {
  std::vector<WindowSnapshot> buttons;
  for (const WindowSnapshot& c : children)
    if (c.class_name == "TQuickFocusBtn") buttons.push_back(c);
  std::stable_sort(buttons.begin(), buttons.end(),
                   [](const WindowSnapshot& a, const WindowSnapshot& b) { return a.rect.left < b.rect.left; });
  if (buttons.size() < 2) return std::nullopt;
  const WindowRect& first = buttons.front().rect;
  if (first.right <= first.left || first.bottom <= first.top) return std::nullopt;
  // Widened to 64 bits so that extreme coordinates cannot overflow. The other buttons must share
  // this top, bottom and width, so they are non-empty too.
  const auto width = static_cast<std::int64_t>(first.right) - first.left;
  for (const WindowSnapshot& b : buttons)
    if (b.rect.top != first.top || b.rect.bottom != first.bottom ||
        static_cast<std::int64_t>(b.rect.right) - b.rect.left != width)
      return std::nullopt;
  // With width 80 and left edges 10, 100 and 190 the right edges are 90, 180 and 270, so nothing
  // touches and the button at 100 is returned.
  if (skip_overlapping_window_entries(buttons)) return std::nullopt;
  return buttons[1];
}

// Step 6 of a check: answer the prompt when everything is as a finished render shows it.
// Nothing: not (yet) the prompt; a finding ends the run.
struct PromptAttempt {
  bool answered = false;
  std::optional<BackgroundRenderFailure> finding;
};

// The caller must have checked that request.source_guard is set, because it is dereferenced here.
PromptAttempt try_answer(RenderWatchdogState& state, WindowSource& source, pid_t program,
                         const BackgroundRenderRequest& request, const std::vector<WindowSnapshot>& windows,
                         const std::vector<const WindowSnapshot*>& dialogs) {
  const std::string name = source_file_name(request.source_guard->source);
  const std::string title = name.empty() ? std::string() : name + std::string(main_title_suffix);
  std::vector<const WindowSnapshot*> mains;
  for (const WindowSnapshot& w : windows)
    if (is_project_main_window(w, title, source)) mains.push_back(&w);
  if (mains.size() != 1 || dialogs.size() != 1) return {};
  const WindowSnapshot& main = *mains.front();
  const WindowSnapshot& dialog = *dialogs.front();
  if (dialog.class_name != "TMsgForm" || dialog.title != confirm_text || source.hung(dialog) ||
      dialog.owner != main.handle || dialog.parent != main.handle)
    return {};

  // Hidden or disabled children are dropped before counting, so they neither complete nor spoil
  // the expected set.
  std::vector<WindowSnapshot> children;
  for (const WindowSnapshot& c : dialog.children)
    if (visible_and_enabled(c)) children.push_back(c);
  if (!confirm_children_complete(children) || !find_fl_confirm_button(children)) return {};
  const auto button = middle_button(children);
  if (!button) return {};

  // Hashing waits until the window checks have passed, which spares reading the file when no
  // prompt is up. A source that cannot be hashed ends the run like a changed one.
  const auto source_digest = background_render::sha256_file_hex(request.source_guard->source);
  if (!source_digest || *source_digest != request.source_guard->expected_sha256)
    return {false, BackgroundRenderFailure::project_changed};
  // An output that is not yet a valid WAV is no finding: the prompt stays open and is retried
  // until dialog_limit runs out.
  if (!local_freeze::is_valid_audio_output(request.output_path, local_freeze::AudioFormat::wav)) return {};
  // Taken before the click, so the digest describes the file as it stood while the prompt was
  // open.
  auto output_digest = background_render::sha256_file_hex(request.output_path);
  if (!output_digest) return {false, BackgroundRenderFailure::output_invalid};

  const std::int64_t width = static_cast<std::int64_t>(button->rect.right) - button->rect.left;
  const std::int64_t height = static_cast<std::int64_t>(button->rect.bottom) - button->rect.top;
  if (button->process != program || button->parent != dialog.handle || !visible_and_enabled(*button) || width <= 0 ||
      height <= 0)
    return {false, BackgroundRenderFailure::blocked};
  // Coordinates are relative to the button: one of 80 by 24 is clicked at (40, 12).
  if (!source.click(*button, static_cast<std::int32_t>(width / 2), static_cast<std::int32_t>(height / 2)))
    return {false, BackgroundRenderFailure::blocked};
  // Stored once the click was delivered; its presence keeps later checks from answering again.
  state.output_digest = std::move(*output_digest);
  return {true, std::nullopt};
}

}  // namespace

bool is_message_dialog(const WindowSnapshot& window) {
  return visible_and_enabled(window) && (window.class_name == "#32770" || window.class_name == "TMsgForm");
}

bool find_fl_confirm_button(const std::vector<WindowSnapshot>& children) {
  return std::any_of(children.begin(), children.end(),
                     [](const WindowSnapshot& c) { return c.class_name == "TNewCaption" && c.title == confirm_text; });
}

bool skip_overlapping_window_entries(const std::vector<WindowSnapshot>& buttons) {
  // Comparing neighbours is enough for sorted buttons of equal width. Writing i + 1 < size keeps
  // an empty list from wrapping around, and edges that merely meet count as overlapping.
  for (std::size_t i = 0; i + 1 < buttons.size(); ++i)
    if (buttons[i].rect.right >= buttons[i + 1].rect.left) return true;
  return false;
}

std::optional<BackgroundRenderFailure> answer_fl_studio_render_prompt(RenderWatchdogState& state, WindowSource& source,
                                                                      pid_t program,
                                                                      const BackgroundRenderRequest& request,
                                                                      Clock::time_point now) {
  auto windows = source.snapshot(program);
  if (!windows) return BackgroundRenderFailure::process_failed;
  // Must precede the collection of dialogs, which keeps pointers into this vector.
  if (windows->size() > max_top_level_windows) windows->resize(max_top_level_windows);

  for (const WindowSnapshot& w : *windows)
    if (w.class_name == missing_plugins_class && visible_and_enabled(w))
      return BackgroundRenderFailure::plugin_load_failed;
  // Stays set once seen, since the title has to change back to the project's before the prompt can
  // be matched.
  for (const WindowSnapshot& w : *windows)
    if (w.class_name == main_window_class && w.title.starts_with(rendering_prefix)) state.rendering_seen = true;

  std::vector<const WindowSnapshot*> dialogs;
  for (const WindowSnapshot& w : *windows)
    if (is_message_dialog(w)) dialogs.push_back(&w);
  if (dialogs.empty()) {
    state.dialog_first_seen.reset();
    return std::nullopt;
  }
  // Shared by whatever dialogs are open: one replaced by another between two checks keeps the
  // first one's start time.
  if (!state.dialog_first_seen) state.dialog_first_seen = now;

  if (!state.output_digest && state.rendering_seen && request.source_guard) {
    const PromptAttempt attempt = try_answer(state, source, program, request, *windows, dialogs);
    if (attempt.finding) return attempt.finding;
    if (attempt.answered) return std::nullopt;
  }
  // The click does not reset the timer: a prompt first seen at 0 s, answered at 3 s and still open
  // at 10 s is reported.
  if (now - *state.dialog_first_seen >= dialog_limit) return BackgroundRenderFailure::blocked;
  return std::nullopt;
}

FlStudioWindowWatchdog::FlStudioWindowWatchdog()
    : FlStudioWindowWatchdog(
          [](const platform::HiddenDisplay& display) {
            return make_x11_window_source(display.display(), display.xauthority());
          },
          [] { return Clock::now(); }) {}

FlStudioWindowWatchdog::FlStudioWindowWatchdog(SourceFactory factory, ClockFn clock)
    : factory_(std::move(factory)), clock_(std::move(clock)) {}

FlStudioWindowWatchdog::~FlStudioWindowWatchdog() = default;

std::optional<BackgroundRenderFailure> FlStudioWindowWatchdog::check(RenderWatchdogState& state,
                                                                     const platform::HiddenDisplay& display,
                                                                     pid_t program,
                                                                     const BackgroundRenderRequest& request) const {
  // Keeping the source between checks preserves its outstanding pings, without which a hung window
  // could not be recognised. A factory that returned nothing is asked again next time.
  if (!source_ || source_display_ != display.display()) {
    source_ = factory_(display);
    source_display_ = display.display();
  }
  if (!source_) return BackgroundRenderFailure::process_failed;
  return answer_fl_studio_render_prompt(state, *source_, program, request, clock_());
}

}  // namespace brisel::render_completion
