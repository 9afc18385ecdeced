/*
 * Decides whether a change leads to a rescan by comparing generation numbers: `notify` stamps the
 * change and overwrites the pending one, and the worker rescans only while the shared counter
 * still equals that stamp. The mutex guards the pending change and the stop flag; the sleep and
 * the callbacks run outside it, so `notify` does not wait for them.
 */
#include "project_library/change_debouncer.hpp"

namespace brisel::project_library {

ChangeDebouncer::ChangeDebouncer(std::shared_ptr<std::atomic<std::uint64_t>> generation, LibraryClock& clock,
                                 Actions actions)
    : generation_(std::move(generation)), clock_(clock), actions_(std::move(actions)) {}

ChangeDebouncer::~ChangeDebouncer() { stop(); }

std::uint64_t ChangeDebouncer::notify(std::vector<std::filesystem::path> paths) {
  const auto now = clock_.now();
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mutex_);
    // Raised under the lock so that the change stored last carries the highest stamp. Otherwise
    // two concurrent calls could leave the older one pending, and neither would rescan.
    gen = generation_->fetch_add(1) + 1;
    pending_ = Change{gen, std::move(paths), now};
  }
  wake_.notify_one();
  return gen;
}

std::optional<ChangeDebouncer::Change> ChangeDebouncer::take_pending() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, std::nullopt);
}

bool ChangeDebouncer::run_pending() {
  std::optional<Change> change = take_pending();
  while (change) {
    // With changes at 0 and 300 ms, the first wakes at 450, finds the counter moved on, and the
    // second then sleeps until 750.
    clock_.sleep_until(change->at + debounce_delay);
    if (generation_->load() == change->generation) {
      if (actions_.settle) actions_.settle(change->paths);
      // Settling can take a while, so the counter is checked again.
      if (generation_->load() == change->generation) {
        if (actions_.rescan) actions_.rescan();
        return true;
      }
    }
    // Superseded: by a later change, which is pending now, or by a watcher restart, which
    // leaves nothing to do.
    change = take_pending();
  }
  return false;
}

void ChangeDebouncer::start() {
  std::lock_guard lock(mutex_);
  // `stopping_` is never reset, so a stopped debouncer cannot be restarted.
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { worker(); });
}

void ChangeDebouncer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A thread cannot join itself, hence the id check.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ChangeDebouncer::worker() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || pending_.has_value(); });
      if (stopping_) return;
    }
    try {
      run_pending();
    } catch (...) {
      // A failed rescan leaves the page with the view it had; the next change tries again.
    }
  }
}

}  // namespace brisel::project_library
