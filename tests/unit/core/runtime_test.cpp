/*
 * Exercises the coroutine run time: blocking work moved to a pool and its result brought back,
 * sleeps that a token can end, a fair semaphore, and a mutex that remembers a holder's failure.
 * The test thread drives coroutines with block_on(), or spawns them detached and waits on a
 * promise. Lambdas capture locals by reference throughout, so a test has to wait for its work
 * before those locals go away. Failures of blocking work arrive as values in a TaskResult, while
 * an exception leaving a coroutine goes to the handler given with it.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/async.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/poisonable_mutex.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/semaphore.hpp"

namespace brisel::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

auto fallback(int value) {
  return [value](std::string_view) { return value; };
}

TEST(Runtime, BlockingWorkReturnsItsResultToTheCoroutine) {
  Runtime rt({.task_threads = 2, .max_blocking_threads = 2});
  struct Seen {
    std::thread::id before, blocking, after;
    TaskResult<int> value = 0;
    TaskResult<int> thrown = 0;
  };
  // The coroutine reads rt through this closure and not through a copy in its frame, so the
  // closure is a named local that outlives the block_on() below.
  auto flow = [&rt]() -> asio::awaitable<Seen> {
    Seen seen;
    seen.before = std::this_thread::get_id();
    auto work = [&seen] {
      seen.blocking = std::this_thread::get_id();
      return 42;
    };
    seen.value = co_await run_blocking(rt, std::move(work));
    seen.after = std::this_thread::get_id();
    auto burns = []() -> int { throw std::runtime_error("disk on fire"); };
    seen.thrown = co_await run_blocking(rt, std::move(burns));
    co_return seen;
  };
  // The handler runs only if the flow itself throws; the default Seen then holds 0 and fails the
  // check for 42.
  Seen seen = block_on(rt, flow(), [](std::string_view) { return Seen{}; });

  ASSERT_TRUE(seen.value);
  EXPECT_EQ(*seen.value, 42);
  EXPECT_NE(seen.blocking, seen.before);
  EXPECT_NE(seen.blocking, seen.after);  // resumed on a task thread, not left on the pool
  ASSERT_FALSE(seen.thrown);
  EXPECT_EQ(seen.thrown.error().kind, TaskFailure::Kind::failed);
  EXPECT_NE(seen.thrown.error().message.find("disk on fire"), std::string::npos);
}

TEST(Runtime, BlockingWorkOwnsWhatItCapturesExactlyOnce) {
  Runtime rt;
  auto shared = std::make_shared<int>(3);
  auto flow = [&rt](std::shared_ptr<int> p) -> asio::awaitable<long> {
    auto work = [p] { return *p * 2; };  // named: see the note at the top of async.hpp
    auto r = co_await run_blocking(rt, std::move(work));
    co_return r ? p.use_count() * 100 + *r : -1;
  };
  // The owners are shared here and the parameter p in the coroutine frame, so 2 * 100 + 6 = 206. A
  // copy of the closure still alive after the work would make it 306.
  EXPECT_EQ(block_on(rt, flow(shared), [](std::string_view) { return -1L; }), 206);  // 2 owners, value 6
  // Once block_on() returns, the coroutine frame must have given up its copy as well.
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(Runtime, BlockingWorkWithACallbackIsDeliveredOnceEvenWhenDropped) {
  Runtime rt;
  std::promise<TaskResult<std::string>> ok;
  rt.run_blocking([] { return std::string("done"); }, [&](TaskResult<std::string> r) { ok.set_value(std::move(r)); });
  auto got = ok.get_future().get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "done");

  std::promise<TaskResult<void>> thrown;
  // An int is no std::exception, so this covers the path where there is no what() to read.
  rt.run_blocking([] { throw 7; }, [&](TaskResult<void> r) { thrown.set_value(std::move(r)); });
  auto failure = thrown.get_future().get();
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().kind, TaskFailure::Kind::failed);

  // After a shutdown the work never runs, and the callback still hears about it.
  std::atomic<bool> ran = false;
  int calls = 0;
  std::optional<TaskResult<void>> dropped;
  {
    // The inner scope destroys the run time before the checks below read calls and dropped, which
    // are plain variables without a lock.
    Runtime stopped;
    stopped.shutdown();
    stopped.run_blocking([&] { ran = true; },
                         [&](TaskResult<void> r) {
                           ++calls;
                           dropped = std::move(r);
                         });
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(calls, 1);
  // Two layers: the optional tells that the callback came, the TaskResult inside it that the work
  // did not succeed.
  ASSERT_TRUE(dropped && !*dropped);
  EXPECT_EQ(dropped->error().kind, TaskFailure::Kind::cancelled);
}

TEST(Runtime, LongBlockingWaitsDoNotDelayShortBlockingWork) {
  Runtime rt;
  // Eight waits of up to ten seconds each, as abandoned sign-in polls or slow Engine runs are.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting = 0;
  std::vector<std::future<TaskResult<void>>> long_waits;
  for (int i = 0; i < 8; ++i) {
    // The callback shares ownership of its promise because it may run after this loop iteration
    // has ended.
    auto done = std::make_shared<std::promise<TaskResult<void>>>();
    long_waits.push_back(done->get_future());
    rt.run_blocking(
        [released, &waiting] {
          ++waiting;
          released.wait_for(10s);
        },
        [done](TaskResult<void> r) { done->set_value(std::move(r)); });
  }
  std::promise<TaskResult<int>> short_done;
  auto short_result = short_done.get_future();
  rt.run_blocking([] { return 7; }, [&](TaskResult<int> r) { short_done.set_value(std::move(r)); });

  // The short work finishes while every long wait is still waiting.
  const bool in_time = short_result.wait_for(5s) == std::future_status::ready;
  // The counter only rises, so 8 means that all the waits had started. That none had timed out
  // follows from the limits: the short work gets 5 s, the waits last 10 s. The asserts come after
  // the release so that an early return leaves no wait parked.
  const int still_waiting = waiting.load();
  release.set_value();
  for (auto& w : long_waits) EXPECT_TRUE(w.get());
  ASSERT_TRUE(in_time);
  EXPECT_EQ(still_waiting, 8);
  EXPECT_EQ(short_result.get(), 7);
}

TEST(Runtime, IdleBlockingThreadsEndAndTheCapQueuesTheRest) {
  // Five jobs against a cap of three: three start and hold their threads, two stay queued. The
  // short idle time lets the test watch the pool shrink to nothing.
  Runtime rt({.task_threads = 1, .max_blocking_threads = 3, .blocking_idle = 50ms});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started = 0;
  std::atomic<int> finished = 0;
  for (int i = 0; i < 5; ++i) {
    rt.post_blocking([released, &started, &finished] {
      ++started;
      released.wait();
      ++finished;
    });
  }
  const auto deadline = Clock::now() + 5s;
  while (started < 3 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Gives a fourth job time to start if the cap were not kept; without this pause the count of 3
  // could be read too early to show that.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started.load(), 3);  // two wait for a free thread
  EXPECT_EQ(rt.blocking_threads(), 3u);
  // Frees the three holders; the two queued jobs then find the future ready and pass straight
  // through, after which the threads run into their idle limit.
  release.set_value();
  while ((finished < 5 || rt.blocking_threads() > 0) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(finished.load(), 5);
  EXPECT_EQ(rt.blocking_threads(), 0u);

  // A pool whose threads all ended starts again on the next work.
  std::promise<int> again;
  rt.post_blocking([&again] { again.set_value(9); });
  EXPECT_EQ(again.get_future().get(), 9);
}

TEST(Runtime, AnExceptionOutOfATaskBecomesTheCallersValue) {
  Runtime rt;
  auto throws = []() -> asio::awaitable<int> {
    // The sleep suspends the task first, so the exception is thrown on a later resume and not
    // during the initial start.
    co_await sleep_for(1ms);
    throw std::logic_error("bad state");
  };
  std::string reported;
  // The handler's return value stands in for the result the task never produced.
  int value = block_on(rt, throws(), [&](std::string_view what) {
    reported = what;
    return -1;
  });
  EXPECT_EQ(value, -1);
  EXPECT_EQ(reported, "bad state");

  auto fine = []() -> asio::awaitable<int> { co_return 5; };
  EXPECT_EQ(block_on(rt, fine(), fallback(-1)), 5);

  // The task threads survive it: the run time still runs tasks afterwards.
  std::promise<void> after;
  auto throws_detached = []() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("detached");
  };
  spawn_detached(rt, throws_detached(), [&](std::string_view) { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(block_on(rt, fine(), fallback(-1)), 5);
}

TEST(Runtime, SleepEndsEarlyWhenItsTokenIsCancelled) {
  Runtime rt;
  CancellationToken token;
  auto sleeper = [](CancellationToken t) -> asio::awaitable<bool> { co_return co_await sleep_for(60s, t); };

  // The token is captured by value; cancelling this copy reaches the sleeper because copies share
  // one state.
  std::thread canceller([token] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  const auto start = Clock::now();
  // sleep_for() gives false when cancelled and true when the time has passed. The handler returns
  // the opposite of what is expected, so an exception cannot pass for the right answer.
  EXPECT_FALSE(block_on(rt, sleeper(token), [](std::string_view) { return true; }));
  canceller.join();
  EXPECT_LT(Clock::now() - start, 10s);

  EXPECT_FALSE(block_on(rt, sleeper(token), [](std::string_view) { return true; }));  // already cancelled
  auto short_sleep = []() -> asio::awaitable<bool> { co_return co_await sleep_for(5ms, CancellationToken{}); };
  EXPECT_TRUE(block_on(rt, short_sleep(), [](std::string_view) { return false; }));
}

TEST(Runtime, SemaphoreAdmitsOneHolderAtATimeInArrivalOrder) {
  Runtime rt({.task_threads = 4, .max_blocking_threads = 4});
  AsyncSemaphore semaphore;
  // The test takes the single permit first, so that the waiters have to queue and their order can
  // be fixed before any of them gets in.
  auto held_by_test = semaphore.try_acquire();
  ASSERT_TRUE(held_by_test);
  EXPECT_FALSE(semaphore.try_acquire());

  constexpr int waiters = 8;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> inside = 0, most_inside = 0, finished = 0;
  std::promise<void> all_done;

  auto waiter = [&](int index) -> asio::awaitable<void> {
    AsyncSemaphore::Permit permit = co_await semaphore.acquire();
    {
      std::lock_guard lock(mutex);
      order.push_back(index);
    }
    // The held section runs on the blocking pool, where nothing but the permit keeps two
    // holders apart.
    auto held_section = [&] {
      const int now = ++inside;
      int seen = most_inside.load();
      // Raises the recorded maximum without a lock. A failed exchange reloads seen, and the loop
      // ends once this thread stored its count or another stored one at least as high: with now =
      // 2 and seen = 1 it stores 2.
      while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(5ms);
      --inside;
    };
    co_await run_blocking(rt, std::move(held_section));
    // Released before the count goes up, so when all_done is set the last permit is already back
    // and the final try_acquire() can succeed.
    permit.release();
    if (++finished == waiters) all_done.set_value();
  };

  // Spawned in order on one strand: each one queues on the semaphore before the next starts.
  Strand strand = make_strand(rt);
  // The handler ignores errors, but a waiter that throws is never counted in finished and the 20 s
  // wait below fails.
  for (int i = 0; i < waiters; ++i) spawn_detached(strand, waiter(i), [](std::string_view) {});
  std::promise<void> queued;
  // A strand runs its handlers in the order posted, so this one runs after the eight starts, when
  // each waiter is already suspended in acquire().
  asio::post(strand, [&] { queued.set_value(); });
  queued.get_future().wait();
  EXPECT_FALSE(semaphore.try_acquire());  // a queued waiter is never overtaken

  held_by_test->release();
  ASSERT_EQ(all_done.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(most_inside.load(), 1);
  std::vector<int> expected(waiters);
  for (int i = 0; i < waiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(semaphore.try_acquire());
}

TEST(CancellationToken, CopiesShareOneStateAndCallbacksRunOnce) {
  CancellationToken token;
  CancellationToken copy = token;
  int first = 0, removed = 0, late = 0;
  auto registration = token.on_cancel([&] { ++first; });
  // cancel() has to swallow this exception: it must neither reach the caller nor keep the other
  // callback from running.
  auto throwing = token.on_cancel([] { throw std::runtime_error("ignored"); });
  {
    // The registration ends with this block, before the cancel, which takes its callback off the
    // list; removed therefore stays 0.
    auto gone = token.on_cancel([&] { ++removed; });
  }
  EXPECT_FALSE(copy.is_cancelled());

  copy.cancel();
  copy.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(removed, 0);

  auto after = token.on_cancel([&] { ++late; });  // already cancelled: runs at once
  EXPECT_EQ(late, 1);
  EXPECT_FALSE(CancellationToken{}.is_cancelled());
}

TEST(PoisonableMutex, AHolderEndingByExceptionPoisonsItAndTheDataStaysReachable) {
  PoisonableMutex<std::vector<int>> guarded;
  {
    auto g = guarded.lock();
    g->push_back(1);
  }
  EXPECT_FALSE(guarded.poisoned());

  // The guard is destroyed while the exception unwinds, which is what poisons the mutex. The
  // exception must be caught within the thread, since one leaving a thread function ends the
  // process.
  std::thread holder([&] {
    try {
      auto g = guarded.lock();
      g->push_back(2);
      throw std::runtime_error("failed inside");
    } catch (...) {
    }
  });
  holder.join();

  // Locking a poisoned mutex still succeeds; the guard reports the state and leaves it to the
  // caller whether to use the data.
  auto g = guarded.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, (std::vector<int>{1, 2}));
  EXPECT_FALSE(guarded.try_lock());
  g.release();

  guarded.clear_poison();
  EXPECT_FALSE(guarded.lock().poisoned());
}

TEST(PoisonableMutex, ALockTakenAndReleasedDuringUnwindingDoesNotPoison) {
  PoisonableMutex<int> guarded(0);
  struct UsesLockInDestructor {
    PoisonableMutex<int>& m;
    // An exception is in flight both when the lock is taken and when it is released. Only one that
    // begins while the lock is held may poison, so asking merely whether any exception is active
    // would give the wrong answer here.
    ~UsesLockInDestructor() {
      auto g = m.lock();  // taken while an exception is already in flight, released normally
      ++*g;
    }
  };
  try {
    UsesLockInDestructor cleanup{guarded};
    throw std::runtime_error("unrelated");
  } catch (...) {
  }
  auto g = guarded.lock();
  // The value 1 shows that the destructor really took the lock during unwinding.
  EXPECT_EQ(*g, 1);
  EXPECT_FALSE(g.poisoned());
}

}  // namespace
}  // namespace brisel::runtime
