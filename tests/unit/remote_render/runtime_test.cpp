/*
 * These tests drive a RemoteRenderRuntime through admission and cancel signalling. The runtime has
 * a single slot: a successful admission returns a handle that occupies it, and destroying the
 * handle frees it. A cancel either reaches the token passed at admission or, with nothing running,
 * takes the slot itself. Each test builds its own runtime, so no held slot carries over.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "remote_render/runtime.hpp"

namespace rr = brisel::remote_render;
using Code = rr::RemoteRenderFailureCode;

namespace {

const rr::SessionIds me{"user-a", "device-a"};

TEST(RemoteRenderRuntimeAdmission, OneAtATimeAndReleasedByTheHandle) {
  rr::RemoteRenderRuntime runtime;
  {
    auto first = rr::admit_remote_render_operation(runtime, "op-1", me, {});
    ASSERT_TRUE(first);
    // Repeating the running id is refused with the same failure as a new id, so admission is not
    // idempotent while the handle lives.
    for (const char* id : {"op-1", "op-2"}) {
      auto second = rr::admit_remote_render_operation(runtime, id, me, {});
      ASSERT_FALSE(second) << id;
      EXPECT_EQ(second.error(), rr::failure(Code::outcome_unknown, "concurrency"));
    }
  }
  EXPECT_FALSE(runtime.holds("op-1"));
  EXPECT_TRUE(rr::admit_remote_render_operation(runtime, "op-2", me, {}));
}

TEST(RemoteRenderRuntimeAdmission, RacingAdmissionsLetExactlyOneIn) {
  for (int round = 0; round < 20; ++round) {
    rr::RemoteRenderRuntime runtime;
    std::atomic<int> admitted{0};
    std::atomic<bool> go{false};
    // Handles are parked outside the threads. If one died at the end of its lambda, the slot would
    // reopen and a later thread could be admitted too, pushing the count above 1. Each thread
    // writes only its own element, so the vector needs no lock.
    std::vector<std::optional<rr::RemoteRenderAdmission>> held(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        auto a = rr::admit_remote_render_operation(runtime, "op-" + std::to_string(i), me, {});
        if (a) {
          ++admitted;
          held[i].emplace(std::move(*a));
        }
      });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(admitted.load(), 1);
  }
}

TEST(RemoteRenderRuntimeCancel, SignalsOnlyTheSameActorsRunningOperation) {
  rr::RemoteRenderRuntime runtime;
  brisel::runtime::CancellationToken flag;
  auto running = rr::admit_remote_render_operation(runtime, "op-1", me, flag);
  ASSERT_TRUE(running);

  // The actor is the user and device pair: a matching user on another device must not touch the
  // flag.
  auto other_device = rr::signal_remote_render_cancel(runtime, "op-1", {"user-a", "device-b"});
  ASSERT_FALSE(other_device);
  EXPECT_EQ(other_device.error(), rr::failure(Code::authority_mismatch, "actor"));
  EXPECT_FALSE(flag.is_cancelled());

  auto other_op = rr::signal_remote_render_cancel(runtime, "op-2", me);
  ASSERT_FALSE(other_op);
  EXPECT_EQ(other_op.error(), rr::failure(Code::outcome_unknown, "concurrency"));

  auto signalled = rr::signal_remote_render_cancel(runtime, "op-1", me);
  ASSERT_TRUE(signalled);
  ASSERT_TRUE(std::holds_alternative<rr::CancelSignalled>(*signalled));
  EXPECT_TRUE(flag.is_cancelled());
}

TEST(RemoteRenderRuntimeCancel, NothingRunningRegistersTheCancel) {
  rr::RemoteRenderRuntime runtime;
  auto registered = rr::signal_remote_render_cancel(runtime, "op-1", me);
  ASSERT_TRUE(registered);
  ASSERT_TRUE(std::holds_alternative<rr::RemoteRenderAdmission>(*registered));
  EXPECT_FALSE(rr::admit_remote_render_operation(runtime, "op-1", me, {}));
  // Replacing the variant's value destroys the admission it held, which frees the slot for op-1.
  registered->emplace<rr::CancelSignalled>();
  EXPECT_TRUE(rr::admit_remote_render_operation(runtime, "op-1", me, {}));
}

}  // namespace
