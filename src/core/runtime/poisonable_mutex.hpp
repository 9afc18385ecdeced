#pragma once
// A mutex that owns its data and remembers a holder that ended by exception.
//
// A guard taken with lock() records std::uncaught_exceptions() when it is taken; when it is
// released while more exceptions are in flight (its holder is being unwound), the mutex
// becomes poisoned. Later guards report poisoned() and still give access to the data: what a
// poisoned state means is the owner's decision (refuse, report, reset). A guard must not be
// held across a coroutine suspension.

#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace brisel::runtime {

template <class T = std::monostate>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          exceptions_at_lock_(other.exceptions_at_lock_),
          poisoned_(other.poisoned_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    // Whether the mutex was poisoned when this guard took it.
    [[nodiscard]] bool poisoned() const noexcept { return poisoned_; }

    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }
    T& get() const noexcept { return owner_->value_; }

    // Releases early; afterwards the guard gives no access.
    void release() noexcept {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_at_lock_) owner_->poisoned_ = true;
      std::exchange(owner_, nullptr)->mutex_.unlock();
    }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex& owner) noexcept
        : owner_(&owner), exceptions_at_lock_(std::uncaught_exceptions()), poisoned_(owner.poisoned_) {}
    PoisonableMutex* owner_;
    int exceptions_at_lock_;
    bool poisoned_;
  };

  PoisonableMutex() = default;
  template <class... Args>
  explicit PoisonableMutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit PoisonableMutex(T value) : value_(std::move(value)) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  [[nodiscard]] Guard lock() {
    mutex_.lock();
    return Guard(*this);
  }

  [[nodiscard]] std::optional<Guard> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return Guard(*this);
  }

  // Read under the lock, so that it is ordered with the holder that poisoned it.
  [[nodiscard]] bool poisoned() {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

  void clear_poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = false;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_{};
};

}  // namespace brisel::runtime
