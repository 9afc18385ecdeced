#pragma once
// Coroutine helpers on the run time (Asio C++20 coroutines). This header brings in Asio:
// include it from .cpp files only.
//
// GCC 12 miscompiles a lambda with captures written inside a co_await expression of a
// coroutine (the captures are built at the wrong address, then destroyed twice). Inside a
// coroutine, name such a lambda first, or make the awaitable in a statement of its own:
//
//   auto work = [path] { return read_size(path); };        // not: co_await run_blocking(rt, [path] {...})
//   auto size = co_await run_blocking(rt, std::move(work));
//
//   asio::awaitable<int> work(Runtime& rt) {
//     auto size = co_await run_blocking(rt, &read_size);                    // TaskResult<int>
//     co_await sleep_for(std::chrono::milliseconds(100));
//     co_return size ? *size : -1;
//   }
//   spawn_task(rt, work(rt), [](std::string_view what) { return -1; }, [](int v) { ... });

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"

namespace brisel::runtime {

using Executor = asio::io_context::executor_type;
using Strand = asio::strand<Executor>;

// A strand on the task threads: handlers and coroutines spawned on it never run at once.
inline Strand make_strand(Runtime& rt) { return asio::make_strand(rt.io_context().get_executor()); }

// Runs `work` on the blocking pool while the calling coroutine is suspended; the coroutine
// resumes on its own executor with the result, or a TaskFailure when `work` threw.
template <class Work>
requires std::invocable < std::decay_t<Work>
& > asio::awaitable<TaskResult<std::invoke_result_t<std::decay_t<Work>&>>> run_blocking(Runtime& rt, Work&& work) {
  using Fn = std::decay_t<Work>;
  using Out = TaskResult<std::invoke_result_t<Fn&>>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Out)>(
      [&rt](auto handler, Fn fn) {
        auto home = asio::get_associated_executor(handler);
        rt.post_blocking([handler = std::move(handler), fn = std::optional<Fn>(std::move(fn)), home]() mutable {
          Out out = detail::invoke_catching(*fn);
          fn.reset();  // what the work captured is released before the caller resumes
          asio::post(home, [handler = std::move(handler), out = std::move(out)]() mutable {
            std::move(handler)(std::move(out));
          });
        });
      },
      asio::use_awaitable, Fn(std::forward<Work>(work)));
}

namespace detail {
struct SleepState {
  explicit SleepState(const asio::any_io_executor& ex) : timer(ex) {}
  std::mutex mutex;  // serialises the timer's wait and cancel across threads
  asio::steady_timer timer;
  bool cancelled = false;
};
}  // namespace detail

// Suspends the coroutine for `duration`.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Suspends for `duration` or until `token` is cancelled; true when the full time passed.
inline asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration, CancellationToken token) {
  if (token.is_cancelled()) co_return false;
  auto state = std::make_shared<detail::SleepState>(co_await asio::this_coro::executor);
  state->timer.expires_after(duration);
  CancelRegistration registration = token.on_cancel([state] {
    std::lock_guard lock(state->mutex);
    state->cancelled = true;
    state->timer.cancel();
  });
  auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [state](auto handler) {
        std::lock_guard lock(state->mutex);
        if (state->cancelled) {
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [handler = std::move(handler)]() mutable { std::move(handler)(false); });
          return;
        }
        state->timer.async_wait(
            [handler = std::move(handler)](std::error_code ec) mutable { std::move(handler)(!ec); });
      },
      asio::use_awaitable);
  const bool elapsed = co_await std::move(operation);
  co_return elapsed && !token.is_cancelled();
}

namespace detail {
// Awaits `task`; an exception out of it becomes the caller's value through `on_error`.
template <class T, class OnError>
asio::awaitable<T> guarded(asio::awaitable<T> task, OnError on_error) {
  std::string what;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return;
    } else {
      co_return co_await std::move(task);
    }
  } catch (...) {
    what = describe_exception(std::current_exception());
  }
  if constexpr (std::is_void_v<T>) {
    on_error(std::string_view(what));
  } else {
    co_return on_error(std::string_view(what));
  }
}

template <class T, class OnError, class Done>
asio::awaitable<void> guarded_then(asio::awaitable<T> task, OnError on_error, Done done) {
  if constexpr (std::is_void_v<T>) {
    co_await guarded(std::move(task), std::move(on_error));
    try {
      done();
    } catch (...) {
    }
  } else {
    T value = co_await guarded(std::move(task), std::move(on_error));
    try {
      done(std::move(value));
    } catch (...) {
    }
  }
}
}  // namespace detail

// Starts `task` on `ex` (an io executor or a strand). Its value, or `on_error(what)` when it
// threw, goes to `done`. Nothing escapes: `on_error` must not throw, and an exception out of
// `done` is dropped. For a task of void, `on_error` and `done` take no value.
template <class Ex, class T, class OnError, class Done>
requires(!std::is_same_v<std::decay_t<Ex>, Runtime>) void spawn_task(const Ex& ex, asio::awaitable<T> task,
                                                                     OnError on_error, Done done) {
  asio::co_spawn(ex, detail::guarded_then(std::move(task), std::move(on_error), std::move(done)), asio::detached);
}

template <class T, class OnError, class Done>
void spawn_task(Runtime& rt, asio::awaitable<T> task, OnError on_error, Done done) {
  spawn_task(rt.io_context().get_executor(), std::move(task), std::move(on_error), std::move(done));
}

// Starts a task whose result nobody waits for (periodic and background tasks).
template <class Ex, class OnError>
void spawn_detached(const Ex& ex, asio::awaitable<void> task, OnError on_error) {
  spawn_task(ex, std::move(task), std::move(on_error), [] {});
}

template <class OnError>
void spawn_detached(Runtime& rt, asio::awaitable<void> task, OnError on_error) {
  spawn_detached(rt.io_context().get_executor(), std::move(task), std::move(on_error));
}

// Runs `task` on the run time and blocks the calling thread until it ends. For threads
// outside the run time only (the main thread before its event loop, tests): called from a
// task thread it can deadlock.
template <class T, class OnError>
T block_on(Runtime& rt, asio::awaitable<T> task, OnError on_error) {
  std::promise<T> promise;
  auto future = promise.get_future();
  if constexpr (std::is_void_v<T>) {
    spawn_task(rt, std::move(task), std::move(on_error), [&promise] { promise.set_value(); });
  } else {
    spawn_task(rt, std::move(task), std::move(on_error), [&promise](T v) { promise.set_value(std::move(v)); });
  }
  return future.get();
}

}  // namespace brisel::runtime
