#pragma once
// The process's asynchronous run time: one io_context run by a small pool of task threads,
// and a separate pool of blocking threads for file, archive, Engine and HTTP work. Task threads
// never block on I/O; blocking work is handed to the blocking pool and its result comes back
// to a task thread. The blocking pool grows on demand: work never waits behind a long blocking
// wait (a browser sign-in poll, an Engine run) while the cap is not reached, and a thread that
// stays idle for `blocking_idle` ends. Waits that are naturally asynchronous (timers, sockets)
// stay on the task threads through the awaitables of async.hpp. Coroutine helpers (co_await on blocking work, timers,
// spawning) live in core/runtime/async.hpp, which brings in Asio; include it only from .cpp files.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/result.hpp"

namespace asio {
class io_context;
}  // namespace asio

namespace brisel::runtime {

struct RuntimeOptions {
  std::size_t task_threads = 2;
  // The most blocking threads alive at once; work beyond that many waits in a queue.
  std::size_t max_blocking_threads = 512;
  // How long an idle blocking thread waits for work before it ends.
  std::chrono::milliseconds blocking_idle{5000};
};

// How a task ended abnormally: its body threw, or it was dropped before it could run or
// deliver (the run time was shut down).
struct TaskFailure {
  enum class Kind { failed, cancelled };
  Kind kind = Kind::failed;
  std::string message;  // "task failed: <what>" or "task was cancelled"
  friend bool operator==(const TaskFailure&, const TaskFailure&) = default;
};

template <class T>
using TaskResult = Result<T, TaskFailure>;

// The text of a caught exception, for turning it into a value.
std::string describe_exception(std::exception_ptr e);

namespace detail {
template <class F>
auto invoke_catching(F& fn) -> TaskResult<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::string what;
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (...) {
    what = describe_exception(std::current_exception());
  }
  return fail(TaskFailure{TaskFailure::Kind::failed, "task failed: " + what});
}
}  // namespace detail

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `fn` on a task thread. An exception out of `fn` is caught and dropped; work whose
  // outcome matters goes through run_blocking or the coroutine helpers.
  void post(std::move_only_function<void()> fn);

  // Runs `fn` on the blocking pool, with the same exception rule as post(). When no idle
  // blocking thread is waiting for it, a new one is started (up to the cap).
  void post_blocking(std::move_only_function<void()> fn);

  // Runs `work` on the blocking pool and hands its result to `done` on a task thread. An
  // exception from `work` arrives as a TaskFailure of kind failed; work dropped by a shutdown
  // arrives as kind cancelled (then on the thread that shuts down). `done` runs exactly once.
  template <class Work, class Done>
  requires std::invocable<Work&> && std::invocable<Done&, TaskResult<std::invoke_result_t<Work&>>>
  void run_blocking(Work work, Done done);

  // Stops the task threads and the blocking pool and joins them. Blocking work that is
  // running is waited for; queued work and suspended tasks are dropped. Idempotent.
  void shutdown();

  asio::io_context& io_context() noexcept;

  // How many blocking threads are alive now (running work or idle).
  std::size_t blocking_threads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
// Delivers a result to its callback exactly once: when no result arrived by the time the last
// owner lets go, the callback gets the cancelled failure.
template <class T, class Done>
class Delivery {
 public:
  explicit Delivery(Done done) : done_(std::move(done)) {}
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  ~Delivery() {
    if (!delivered_) call(fail(TaskFailure{TaskFailure::Kind::cancelled, "task was cancelled"}));
  }
  void deliver(TaskResult<T> result) {
    delivered_ = true;
    call(std::move(result));
  }

 private:
  void call(TaskResult<T> result) noexcept {
    try {
      done_(std::move(result));
    } catch (...) {
      // The callback is the end of the line; nothing may escape a pool thread.
    }
  }
  Done done_;
  bool delivered_ = false;
};
}  // namespace detail

template <class Work, class Done>
requires std::invocable<Work&> && std::invocable<Done&, TaskResult<std::invoke_result_t<Work&>>>
void Runtime::run_blocking(Work work, Done done) {
  using T = std::invoke_result_t<Work&>;
  auto delivery = std::make_shared<detail::Delivery<T, Done>>(std::move(done));
  post_blocking([this, delivery, work = std::optional<Work>(std::move(work))]() mutable {
    auto result = detail::invoke_catching(*work);
    work.reset();  // what the work captured is released before `done` runs
    post([delivery, result = std::move(result)]() mutable { delivery->deliver(std::move(result)); });
  });
}

}  // namespace brisel::runtime
