#pragma once
// Runs one function on a dedicated thread with a stack of a given size and waits for it. The
// application context is built this way: it is too large for the main thread's stack.

#include <pthread.h>

#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace brisel::desktop {

inline constexpr std::size_t context_stack_bytes = 8u * 1024u * 1024u;

// Fails with "unable to create thread with 8MiB stack" (for the default size) when the thread
// cannot be started.
template <class T>
Result<T, Error> run_on_large_stack(std::function<T()> fn, std::string thread_name,
                                    std::size_t stack_bytes = context_stack_bytes) {
  struct Job {
    std::function<T()> fn;
    std::optional<T> result;
    std::string name;
  } job{std::move(fn), std::nullopt, std::move(thread_name)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        pthread_setname_np(pthread_self(), j->name.substr(0, 15).c_str());
        j->result.emplace(j->fn());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::string mib = std::to_string(stack_bytes / (1024 * 1024));
    return fail(Error{"thread_unavailable", "unable to create thread with " + mib + "MiB stack"});
  }
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace brisel::desktop
