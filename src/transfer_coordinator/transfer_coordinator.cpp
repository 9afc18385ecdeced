#include "transfer_coordinator/transfer_coordinator.hpp"

#include "core/log.hpp"

#include <cstdio>
#include <exception>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/application.hpp"
#include "p2p_handoff/pass.hpp"
#include "remote_render/commands.hpp"
#include "session_broker/broker.hpp"

namespace brisel::transfer_coordinator {

namespace {

class SteadyClock final : public CoordinatorClock {
 public:
  std::chrono::nanoseconds now() const override { return std::chrono::steady_clock::now().time_since_epoch(); }
  void sleep_until(std::chrono::nanoseconds when) override {
    std::this_thread::sleep_until(
        std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(when)));
  }
};

}  // namespace

std::shared_ptr<CoordinatorClock> steady_clock() { return std::make_shared<SteadyClock>(); }

SkipInterval::SkipInterval(CoordinatorClock& clock, std::chrono::nanoseconds period)
    : clock_(clock), period_(period), next_(clock.now()) {}

std::chrono::nanoseconds SkipInterval::tick() {
  auto now = clock_.now();
  if (now < next_) {
    clock_.sleep_until(next_);
    now = clock_.now();
  }
  const auto fired = now;
  if (now - next_ < period_)
    next_ += period_;
  else
    next_ = now + (period_ - (now - next_) % period_);
  return fired;
}

void run_coordinator(const CoordinatorOptions& options) {
  SkipInterval interval(*options.clock, tick_period);
  // Each pass's and own task's count of runs in a row that failed (passes first, then the own
  // tasks); each count is written only by its own runs, which never overlap.
  std::vector<unsigned> in_a_row(options.passes.size() + options.own_tasks.size(), 0);
  // One run of a pass or an own task: a returned failure or an exception is reported with its
  // cause and ends only this run.
  auto guarded = [&](std::size_t i) {
    const Pass& task = i < options.passes.size() ? options.passes[i] : options.own_tasks[i - options.passes.size()];
    std::string cause;
    try {
      PassOutcome failed = task();
      if (!failed) {
        in_a_row[i] = 0;
        return;
      }
      cause = std::move(*failed);
    } catch (const std::exception& e) {
      cause = e.what();
    } catch (...) {
      cause = "an exception of an unknown type";
    }
    ++in_a_row[i];
    if (!options.failed) return;
    const std::string name = i < options.names.size() ? options.names[i] : "pass " + std::to_string(i + 1);
    try {
      options.failed(PassFailure{name, std::move(cause), in_a_row[i]});
    } catch (...) {  // NOLINT(bugprone-empty-catch): a failing report must not stop the passes
    }
  };
  // Declared after what its tasks use: leaving the loop waits for a running own task before the
  // counts it writes go.
  std::vector<std::future<void>> own(options.own_tasks.size());
  while (!options.keep_going || options.keep_going()) {
    interval.tick();
    if (!options.signed_in || !options.signed_in()) continue;
    for (std::size_t i = 0; i < own.size(); ++i)
      if (!own[i].valid() || own[i].wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        own[i] = std::async(std::launch::async, guarded, options.passes.size() + i);
    if (options.passes.empty()) continue;
    if (options.passes.size() == 1) {
      guarded(0);
      continue;
    }
    // The passes run together; the next tick waits until all have finished.
    std::vector<std::future<void>> running;
    for (std::size_t i = 0; i < options.passes.size(); ++i)
      running.push_back(std::async(std::launch::async, guarded, i));
    for (auto& r : running) r.wait();
  }
}

void spawn_transfer_coordinator(desktop::App& app) {
  CoordinatorOptions options;
  auto broker = app.state<session_broker::SessionBroker>();
  options.signed_in = [broker] { return broker && broker->current_session().has_value(); };
  options.passes.push_back(p2p_handoff::custody_coordinator_pass(app));
  // The sweep asks the service for one job after another: one reply that hangs must not hold
  // back the peer-to-peer pass.
  options.own_tasks.push_back(remote_render::sweep_coordinator_pass(app));
  options.names = {"p2p_custody", "remote_render_sweep"};
  desktop::App handle = app;
  options.failed = [handle](const PassFailure& f) {
    log::report(log::Level::warn, "transfer_coordinator",
                "the " + f.pass + " pass failed (" + std::to_string(f.in_a_row) + " in a row): " + f.cause);
    // A pass that keeps failing is shown once; the page lists it as a failed background task.
    if (f.in_a_row == shown_after_failures)
      handle.emit(std::string(background_pass_failed_event),
                  nlohmann::json{{"pass", f.pass}, {"failures", f.in_a_row}}.dump());
  };
  std::thread([options = std::move(options)] {
    try {
      run_coordinator(options);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "transfer coordinator: stopped: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "transfer coordinator: stopped by an exception of an unknown type\n");
    }
  }).detach();
}

}  // namespace brisel::transfer_coordinator
