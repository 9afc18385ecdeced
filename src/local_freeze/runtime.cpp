/*
 * Admits one operation at a time by keeping a map that must be empty before a new entry goes in. A
 * caller passes begin, works with the flag it gets, and calls end under the same text, without
 * which the next begin is refused. Meanwhile cancel finds the entry by that text and raises its
 * flag.
 */
#include "local_freeze/runtime.hpp"

#include "core/ids.hpp"
#include "local_freeze/review.hpp"

namespace brisel::local_freeze {

using Code = LocalFreezeFailureCode;

LocalFreezeRuntime::LocalFreezeRuntime()
    : LocalFreezeRuntime(std::make_shared<const LocalFreezeHost>(client_local_freeze_host())) {}

LocalFreezeRuntime::LocalFreezeRuntime(std::shared_ptr<const LocalFreezeHost> host) : host_(std::move(host)) {}

Result<runtime::CancellationToken, LocalFreezeFailure> LocalFreezeRuntime::begin(std::string_view operation_id,
                                                                                 std::string_view phase) {
  runtime::CancellationToken flag;
  auto entries = entries_.lock();
  if (entries.poisoned()) return fail(failure(Code::private_workspace_unavailable, phase));
  if (!entries->empty()) return fail(failure(Code::invalid_input, phase));
  entries->emplace(std::string(operation_id), flag);
  return flag;
}

void LocalFreezeRuntime::end(std::string_view operation_id) {
  auto entries = entries_.lock();
  if (entries.poisoned()) return;
  if (auto it = entries->find(operation_id); it != entries->end()) entries->erase(it);
}

Result<bool, LocalFreezeFailure> LocalFreezeRuntime::cancel(std::string_view operation_id) {
  if (!ids::parse_uuid(operation_id)) return fail(failure(Code::invalid_input, "cancel"));
  auto entries = entries_.lock();
  if (entries.poisoned()) return fail(failure(Code::private_workspace_unavailable, "cancel"));
  // False means nothing runs under this text, for example once end has erased it. After a true
  // answer the entry stays until end is called.
  auto it = entries->find(operation_id);
  if (it == entries->end()) return false;
  it->second.cancel();
  return true;
}

}  // namespace brisel::local_freeze
