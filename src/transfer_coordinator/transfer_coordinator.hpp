#pragma once
// The transfer coordinator: the client's background heartbeat. Every 3 seconds (the first tick
// at once, missed ticks skipped, never two passes at a time) it runs the background passes of
// the transfer flows, only while a user is signed in. The passes are registered by the
// subsystems that own them; a pass blocks its tick until it has finished, while an own task
// runs beside the ticks.

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace brisel::desktop {
class App;
}

namespace brisel::transfer_coordinator {

inline constexpr std::chrono::seconds tick_period{3};

// The coordinator's time: a steady clock that can be waited on; tests move it by hand.
class CoordinatorClock {
 public:
  virtual ~CoordinatorClock() = default;
  virtual std::chrono::nanoseconds now() const = 0;
  virtual void sleep_until(std::chrono::nanoseconds when) = 0;
};
std::shared_ptr<CoordinatorClock> steady_clock();

// An interval whose first tick is due at once and which skips missed ticks: a tick that fell
// due while the caller was busy fires at once, and the next one keeps the grid counted from
// the first tick.
class SkipInterval {
 public:
  SkipInterval(CoordinatorClock& clock, std::chrono::nanoseconds period);
  // Waits for the next tick; returns the time it fired.
  std::chrono::nanoseconds tick();

 private:
  CoordinatorClock& clock_;
  std::chrono::nanoseconds period_;
  std::chrono::nanoseconds next_;
};

// One run of a pass: nothing when it did its work, or the cause of its failure. A pass that
// returns nothing at all counts as done when it returns; one that throws has failed too.
using PassOutcome = std::optional<std::string>;
class Pass {
 public:
  Pass() = default;
  template <class F>
  requires std::invocable<F&> &&(!std::same_as<std::remove_cvref_t<F>, Pass>)
      Pass(F f) {  // NOLINT(google-explicit-constructor): passes are written as plain lambdas
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>)
      run_ = [f = std::move(f)]() mutable -> PassOutcome {
        f();
        return std::nullopt;
      };
    else
      run_ = std::move(f);
  }
  PassOutcome operator()() const { return run_ ? run_() : std::nullopt; }

 private:
  std::function<PassOutcome()> run_;
};

// A pass that failed: its name, the cause (an exception's text or the cause it returned) and how
// many of its runs in a row failed.
struct PassFailure {
  std::string pass;
  std::string cause;
  unsigned in_a_row = 0;
};

// The number of runs in a row that a pass must fail before the failure is shown to the user.
inline constexpr unsigned shown_after_failures = 3;
// The event that tells the page that a background pass keeps failing: {"pass","failures"}.
inline constexpr std::string_view background_pass_failed_event = "brisel://background-pass-failed";

struct CoordinatorOptions {
  std::shared_ptr<CoordinatorClock> clock = steady_clock();
  std::function<bool()> signed_in;  // whether a session exists now
  std::vector<Pass> passes;         // run together, each tick, while signed in
  // Each on a task of its own, started at a tick while signed in unless its last run still
  // goes on; a tick never waits for one, so one that hangs holds back no other pass.
  std::vector<Pass> own_tasks;
  // The passes' names and then the own tasks', in the same order (missing: "pass N").
  std::vector<std::string> names;
  std::function<bool()> keep_going;  // empty: for ever
  // Called on the pass's thread each time a pass fails; the next tick runs every pass again.
  std::function<void(const PassFailure&)> failed;
};

// The coordinator's loop, on the calling thread; when it stops it waits for the own tasks.
void run_coordinator(const CoordinatorOptions& options);

// Starts the coordinator of the running client on a thread of its own, detached: a setup step.
void spawn_transfer_coordinator(desktop::App& app);

}  // namespace brisel::transfer_coordinator
