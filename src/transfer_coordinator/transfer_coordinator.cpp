#include "transfer_coordinator/transfer_coordinator.hpp"

#include <future>
#include <thread>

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
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(when)));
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
  if (now - next_ < period_) next_ += period_;
  else next_ = now + (period_ - (now - next_) % period_);
  return fired;
}

void run_coordinator(const CoordinatorOptions& options) {
  SkipInterval interval(*options.clock, tick_period);
  std::vector<std::future<void>> own(options.own_tasks.size());
  while (!options.keep_going || options.keep_going()) {
    interval.tick();
    if (!options.signed_in || !options.signed_in()) continue;
    for (std::size_t i = 0; i < own.size(); ++i)
      if (!own[i].valid() || own[i].wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        own[i] = std::async(std::launch::async, options.own_tasks[i]);
    if (options.passes.empty()) continue;
    if (options.passes.size() == 1) {
      options.passes.front()();
      continue;
    }
    // The passes run together; the next tick waits until all have finished.
    std::vector<std::future<void>> running;
    for (const auto& pass : options.passes) running.push_back(std::async(std::launch::async, pass));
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
  std::thread([options = std::move(options)] {
    try {
      run_coordinator(options);
    } catch (...) {
    }
  }).detach();
}

}  // namespace brisel::transfer_coordinator
