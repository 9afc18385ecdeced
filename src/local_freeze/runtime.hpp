#pragma once
// `LocalFreezeRuntime`, the local freeze's managed state: the one running local freeze operation
// (a resolution review, later also a freeze) with its cancel flag, and the host through which the
// operations find the local data folder and the Engine.
//
// At most one operation runs at a time in the whole process, whatever its identifier. The
// identifier is kept as the text the page sent, so two spellings of one UUID are two keys. A
// holder of the lock that ends by an exception leaves the lock marked broken: from then on no
// operation is admitted and no cancel is answered.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/poisonable_mutex.hpp"
#include "local_freeze/records.hpp"

namespace brisel::local_freeze {

struct LocalFreezeHost;

class LocalFreezeRuntime {
 public:
  // The running client's host.
  LocalFreezeRuntime();
  explicit LocalFreezeRuntime(std::shared_ptr<const LocalFreezeHost> host);

  const LocalFreezeHost& host() const { return *host_; }

  // Admits the operation and gives its new cancel flag: a broken lock is
  // {private_workspace_unavailable, phase}, another running operation {invalid_input, phase}.
  Result<runtime::CancellationToken, LocalFreezeFailure> begin(std::string_view operation_id, std::string_view phase);
  // Removes the operation's entry; a broken lock leaves it.
  void end(std::string_view operation_id);
  // Sets the flag of the operation running under exactly this text: a malformed identifier is
  // {invalid_input, "cancel"}, a broken lock {private_workspace_unavailable, "cancel"}.
  Result<bool, LocalFreezeFailure> cancel(std::string_view operation_id);

#ifdef BRISEL_TEST_HOOKS
  // Runs `fn` while holding the lock, as a holder that may end by an exception.
  template <class F>
  void hold_lock(F&& fn) {
    auto guard = entries_.lock();
    fn();
  }
#endif

 private:
  std::shared_ptr<const LocalFreezeHost> host_;
  runtime::PoisonableMutex<std::map<std::string, runtime::CancellationToken, std::less<>>> entries_;
};

}  // namespace brisel::local_freeze
