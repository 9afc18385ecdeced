#pragma once
// A single-permit asynchronous semaphore. acquire() suspends the coroutine until the permit
// is free and gives it as a RAII Permit; waiters get the permit in the order they asked for
// it (FIFO), and a released permit goes straight to the first waiter, so try_acquire never
// overtakes a queued waiter. Brings in Asio: include from .cpp files only.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace brisel::runtime {

class AsyncSemaphore {
 public:
  class [[nodiscard]] Permit {
   public:
    Permit() = default;  // holds nothing
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    [[nodiscard]] bool held() const noexcept { return owner_ != nullptr; }
    void release() noexcept {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->hand_on();
    }

   private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* owner) noexcept : owner_(owner) {}
    AsyncSemaphore* owner_ = nullptr;
  };

  AsyncSemaphore() = default;
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for the permit. The coroutine resumes on its own executor.
  asio::awaitable<Permit> acquire() {
    // A named operation, not a temporary of the co_await expression (GCC 12 may destroy
    // those twice).
    auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(Permit)>(
        [this](auto handler) {
          // The handler is resumed through its own executor, never inside the releasing
          // caller. A permit whose delivery is dropped (its run time stopped) is released
          // again by the Permit's destructor.
          auto deliver = [handler = std::move(handler)](Permit permit) mutable {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [handler = std::move(handler), permit = std::move(permit)]() mutable {
              std::move(handler)(std::move(permit));
            });
          };
          std::unique_lock lock(mutex_);
          if (!held_) {
            held_ = true;
            lock.unlock();
            deliver(Permit(this));
            return;
          }
          waiters_.emplace_back(std::move(deliver));
        },
        asio::use_awaitable);
    co_return co_await std::move(operation);
  }

  // Takes the permit when it is free; never waits.
  std::optional<Permit> try_acquire() {
    std::lock_guard lock(mutex_);
    if (held_) return std::nullopt;
    held_ = true;
    return Permit(this);
  }

 private:
  // Passes the permit to the first waiter, or frees it.
  void hand_on() noexcept {
    std::move_only_function<void(Permit)> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next(Permit(this));
  }

  std::mutex mutex_;
  bool held_ = false;                                          // guarded by mutex_
  std::deque<std::move_only_function<void(Permit)>> waiters_;  // guarded by mutex_
};

}  // namespace brisel::runtime
