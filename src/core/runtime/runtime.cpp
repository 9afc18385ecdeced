#include "core/runtime/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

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

namespace {

using Job = std::move_only_function<void()>;

// A pool of blocking threads that starts a thread whenever work arrives and no idle thread is
// waiting for it, up to `cap`; a thread idle for `idle` ends. Threads that ended are joined by
// the next post or by the shutdown.
class BlockingPool {
 public:
  BlockingPool(std::size_t cap, std::chrono::milliseconds idle) : cap_(std::max<std::size_t>(cap, 1)), idle_(idle) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() { shutdown(); }

  void post(Job job) {
    std::vector<std::thread> ended;
    Job dropped;
    {
      std::lock_guard lock(mutex_);
      ended.swap(ended_);
      if (stopped_) {
        dropped = std::move(job);  // destroyed outside the lock: it may deliver a cancellation
      } else {
        queue_.push_back(std::move(job));
        if (queue_.size() > waiting_ && alive_ < cap_) {
          ++alive_;
          std::thread thread([this] { run(); });
          const auto id = thread.get_id();
          threads_.emplace(id, std::move(thread));
        } else {
          work_ready_.notify_one();
        }
      }
    }
    for (std::thread& t : ended) t.join();
  }

  // Queued work is dropped; running work is waited for. Called from one of the pool's own
  // threads, that thread is left to end on its own.
  void shutdown() {
    std::deque<Job> dropped;
    std::vector<std::thread> to_join;
    std::optional<std::thread> self;
    {
      std::unique_lock lock(mutex_);
      stopped_ = true;
      dropped.swap(queue_);
      work_ready_.notify_all();
      const bool inside = current_ == this;
      thread_gone_.wait(lock, [&] { return alive_ == (inside ? 1u : 0u); });
      to_join.swap(ended_);
      for (auto& [id, thread] : threads_) {
        if (id == std::this_thread::get_id())
          self = std::move(thread);
        else
          to_join.push_back(std::move(thread));
      }
      threads_.clear();
    }
    if (self) self->detach();
    for (std::thread& t : to_join) t.join();
    dropped.clear();
  }

  std::size_t alive() const {
    std::lock_guard lock(mutex_);
    return alive_;
  }

 private:
  void run() {
    current_ = this;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!queue_.empty()) {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
          job();
        } catch (...) {
        }
        job = nullptr;  // what the job captured is released outside the lock
        lock.lock();
        continue;
      }
      if (stopped_) break;
      ++waiting_;
      const bool woken = work_ready_.wait_for(lock, idle_, [this] { return stopped_ || !queue_.empty(); });
      --waiting_;
      if (!woken) break;  // idle for the whole time: this thread ends
    }
    --alive_;
    if (!stopped_) {
      // Joined by the next post or the shutdown; the handle moves out of the live map.
      auto it = threads_.find(std::this_thread::get_id());
      if (it != threads_.end()) {
        ended_.push_back(std::move(it->second));
        threads_.erase(it);
      }
    }
    thread_gone_.notify_all();
  }

  static thread_local const BlockingPool* current_;

  const std::size_t cap_;
  const std::chrono::milliseconds idle_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable thread_gone_;
  std::deque<Job> queue_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> ended_;
  std::size_t alive_ = 0;
  std::size_t waiting_ = 0;
  bool stopped_ = false;
};

thread_local const BlockingPool* BlockingPool::current_ = nullptr;

}  // namespace

struct Runtime::Impl {
  explicit Impl(RuntimeOptions options)
      : io(static_cast<int>(std::max<std::size_t>(options.task_threads, 1))),
        pool(options.max_blocking_threads, options.blocking_idle),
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
  BlockingPool pool;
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

void Runtime::post_blocking(std::move_only_function<void()> fn) { impl_->pool.post(std::move(fn)); }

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
    impl.pool.shutdown();
  });
}

asio::io_context& Runtime::io_context() noexcept { return impl_->io; }
std::size_t Runtime::blocking_threads() const { return impl_->pool.alive(); }

}  // namespace brisel::runtime
