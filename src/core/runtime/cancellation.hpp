#pragma once
// A cancellation token: a copyable handle to one shared cancelled flag. Any copy can cancel;
// every copy sees it. Callbacks registered with on_cancel run once, on the thread that cancels
// (or at once, on the registering thread, when the token is already cancelled).

#include <functional>
#include <memory>
#include <stop_token>

namespace brisel::runtime {

// Keeps a cancellation callback registered; destroying it unregisters the callback. When the
// callback is running on another thread at that moment, the destructor waits for it to end,
// so whatever the callback touches may be destroyed right after the registration.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&&) noexcept = default;
  void reset() noexcept { callback_.reset(); }

 private:
  friend class CancellationToken;
  struct Invoke {
    std::function<void()> fn;
    void operator()() noexcept;
  };
  explicit CancelRegistration(std::unique_ptr<std::stop_callback<Invoke>> cb) : callback_(std::move(cb)) {}
  std::unique_ptr<std::stop_callback<Invoke>> callback_;
};

class CancellationToken {
 public:
  CancellationToken() = default;  // a fresh, not cancelled state

  // Sets the flag and runs the registered callbacks; later calls do nothing.
  void cancel() const noexcept { source_.request_stop(); }
  [[nodiscard]] bool is_cancelled() const noexcept { return source_.stop_requested(); }

  // An exception thrown by `fn` is caught and dropped.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept {
    return a.source_ == b.source_;
  }

 private:
  // stop_source's const request_stop is what lets a const token cancel the shared state.
  mutable std::stop_source source_;
};

}  // namespace brisel::runtime
