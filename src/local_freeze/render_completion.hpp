#pragma once
// The FL Studio window watchdog: once a second, during an FL Studio command-line render on the
// hidden display, it looks at FL Studio's windows, reports the missing-plug-ins form, answers
// the "Confirm" prompt that ends a render (after checking the source project and the rendered
// file) and reports any other message dialog that stays ten seconds.
//
// The decisions work over a `WindowSource` (the windows of one display) and a clock, so that
// they can be driven by scripted snapshots; `make_x11_window_source` is the source on a real
// X display.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "background_render/background_render.hpp"

namespace brisel::render_completion {

using background_render::BackgroundRenderFailure;
using background_render::BackgroundRenderRequest;
using background_render::Clock;
using background_render::RenderWatchdogState;

using WindowId = std::uint32_t;

struct WindowRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

// The facts of one window at one moment.
struct WindowSnapshot {
  WindowId handle = 0;
  std::string class_name;
  std::string title;
  pid_t process = -1;
  WindowId owner = 0;   // 0: none
  WindowId parent = 0;  // the owner for a top-level window, the containing window for a child
  WindowRect rect;      // screen coordinates
  bool visible = false;
  bool enabled = false;
  // Children, collected only for visible message dialogs (at most `max_dialog_children`).
  std::vector<WindowSnapshot> children;
};

inline constexpr std::size_t max_top_level_windows = 1024;
inline constexpr std::size_t max_dialog_children = 64;

// The windows of one display.
class WindowSource {
 public:
  virtual ~WindowSource() = default;
  // The top-level windows of `program` (at most max_top_level_windows), children filled in for
  // visible windows of the message dialog classes; nothing when the windows cannot be listed.
  virtual std::optional<std::vector<WindowSnapshot>> snapshot(pid_t program) = 0;
  // Whether the client of this window has stopped answering.
  virtual bool hung(const WindowSnapshot& window) = 0;
  // A left-button press and release at (x, y) of `button`'s own area; false when it could not
  // be delivered (the window went away, or its client is hung).
  virtual bool click(const WindowSnapshot& button, std::int32_t x, std::int32_t y) = 0;
};

// Routines over window lists.
// A visible and enabled "#32770" or "TMsgForm" window.
bool is_message_dialog(const WindowSnapshot& window);
// One of the children is a "TNewCaption" titled "Confirm".
bool find_fl_confirm_button(const std::vector<WindowSnapshot>& children);
// Buttons sorted by their left edge: some button's right edge reaches the next one's left edge.
bool skip_overlapping_window_entries(const std::vector<WindowSnapshot>& buttons);

// One check (the launcher calls it about once a second for a guarded request); `now` is the
// check's instant. Findings: process_failed (the windows cannot be listed), blocked,
// plugin_load_failed, output_invalid (the confirmed output cannot be hashed), project_changed.
std::optional<BackgroundRenderFailure> answer_fl_studio_render_prompt(RenderWatchdogState& state, WindowSource& source,
                                                                      pid_t program,
                                                                      const BackgroundRenderRequest& request,
                                                                      Clock::time_point now);

// The source on an X display, opened with the display's own cookie. Nothing when the display
// cannot be reached.
std::unique_ptr<WindowSource> make_x11_window_source(const std::string& display,
                                                     const std::filesystem::path& xauthority);

// The watchdog plugged into the launcher: one window source per display, opened at its first
// check and kept for the run (a window's hung state spans checks).
class FlStudioWindowWatchdog final : public background_render::RenderWatchdog {
 public:
  using SourceFactory = std::function<std::unique_ptr<WindowSource>(const platform::HiddenDisplay&)>;
  using ClockFn = std::function<Clock::time_point()>;

  FlStudioWindowWatchdog();  // the X source and the steady clock
  FlStudioWindowWatchdog(SourceFactory factory, ClockFn clock);
  ~FlStudioWindowWatchdog() override;

  std::optional<BackgroundRenderFailure> check(RenderWatchdogState& state, const platform::HiddenDisplay& display,
                                               pid_t program, const BackgroundRenderRequest& request) const override;

 private:
  SourceFactory factory_;
  ClockFn clock_;
  // The launcher's interface is const; the source is per-run state of this watchdog.
  mutable std::string source_display_;
  mutable std::unique_ptr<WindowSource> source_;
};

}  // namespace brisel::render_completion
