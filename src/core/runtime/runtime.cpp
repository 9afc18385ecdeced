#include "core/runtime/runtime.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace brisel::runtime {

std::string describe_exception(std::exception_ptr e) {
  if (!e) return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

struct Runtime::Impl {
  explicit Impl(RuntimeOptions options)
      : io(static_cast<int>(std::max<std::size_t>(options.task_threads, 1))),
        pool(std::max<std::size_t>(options.blocking_threads, 1)),
        work(io.get_executor()) {
    const std::size_t count = std::max<std::size_t>(options.task_threads, 1);
    threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) threads.emplace_back([this] { run_loop(); });
  }

  // A handler that throws ends io_context::run with that exception; the loop goes on so
  // that no exception ends a task thread.
  void run_loop() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
      }
    }
  }

  // Declared first so it is destroyed last: dropped blocking work may still touch it.
  asio::io_context io;
  asio::thread_pool pool;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::once_flag stopped;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::post(std::move_only_function<void()> fn) {
  asio::post(impl_->io, [fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (...) {
    }
  });
}

void Runtime::post_blocking(std::move_only_function<void()> fn) {
  asio::post(impl_->pool, [fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (...) {
    }
  });
}

void Runtime::shutdown() {
  std::call_once(impl_->stopped, [this] {
    Impl& impl = *impl_;
    impl.work.reset();
    impl.io.stop();
    for (std::thread& t : impl.threads) {
      if (!t.joinable()) continue;
      // Called from a task thread itself: that thread cannot join itself; it ends on its own
      // once the stopped io_context returns to it.
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else
        t.join();
    }
    impl.pool.stop();
    impl.pool.join();
  });
}

asio::io_context& Runtime::io_context() noexcept { return impl_->io; }
asio::thread_pool& Runtime::blocking_pool() noexcept { return impl_->pool; }

}  // namespace brisel::runtime
