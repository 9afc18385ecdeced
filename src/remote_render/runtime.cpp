/*
 * Keeps at most one active operation in a map behind one lock and hands its holder a move-only
 * admission whose destructor takes the entry out again. Starting and cancelling both test the map
 * and insert into it under that same lock, so a start and a cancel that race cannot both register.
 * Received outputs and the last sweep failure sit beside it under locks of their own, and ending
 * an admission leaves them as they are. An admission points back at the runtime, so the runtime
 * must outlive it.
 */
#include "remote_render/runtime.hpp"

namespace brisel::remote_render {

// Nulling the source's pointer leaves one object that will release the entry. Otherwise the
// moved-from admission would call release too, with a string in an unspecified state.
RemoteRenderAdmission::RemoteRenderAdmission(RemoteRenderAdmission&& other) noexcept
    : runtime_(std::exchange(other.runtime_, nullptr)), operation_id_(std::move(other.operation_id_)) {}

RemoteRenderAdmission::~RemoteRenderAdmission() {
  if (runtime_ != nullptr) runtime_->release(operation_id_);
}

RenderResult<RemoteRenderAdmission> RemoteRenderRuntime::admit(std::string_view operation_id, const SessionIds& session,
                                                               runtime::CancellationToken cancel_requested) {
  auto guard = active_operations_.lock();
  // The test is for any entry, not for this id, so a second admit of the id that already runs is
  // refused as well.
  if (guard.poisoned() || !guard->empty())
    return std::unexpected(failure(RemoteRenderFailureCode::outcome_unknown, "concurrency"));
  guard->emplace(std::string(operation_id),
                 ActiveRemoteRender{session.user_id, session.device_id, std::move(cancel_requested)});
  return RemoteRenderAdmission(*this, std::string(operation_id));
}

// With an empty map, a cancel of "op-1" registers "op-1" itself and returns the admission; until
// the caller drops it, admit is refused and the operation cannot start behind the cancel. A second
// cancel by the same actor in that time finds the entry and gets CancelSignalled.
RenderResult<CancelSignal> RemoteRenderRuntime::signal_cancel(std::string_view operation_id,
                                                              const SessionIds& session) {
  auto guard = active_operations_.lock();
  if (guard.poisoned()) return std::unexpected(failure(RemoteRenderFailureCode::outcome_unknown, "cancel"));
  if (!guard->empty()) {
    auto it = guard->find(operation_id);
    if (it == guard->end()) return std::unexpected(failure(RemoteRenderFailureCode::outcome_unknown, "concurrency"));
    ActiveRemoteRender& entry = it->second;
    // Compared before the token is touched, so a refused actor leaves the running operation
    // undisturbed.
    if (entry.actor_user_id != session.user_id || entry.actor_device_id != session.device_id)
      return std::unexpected(failure(RemoteRenderFailureCode::authority_mismatch, "actor"));
    entry.cancel_requested.cancel();
    return CancelSignal{CancelSignalled{entry.actor_user_id, entry.actor_device_id, entry.cancel_requested}};
  }
  // Cancelled before it is registered, so that nobody finds this entry with an unset flag.
  runtime::CancellationToken already;
  already.cancel();
  guard->emplace(std::string(operation_id), ActiveRemoteRender{session.user_id, session.device_id, already});
  // The temporary admission is destroyed while the guard is still held. Its move into the result
  // has nulled its pointer, so its destructor does not call release, which would take the same
  // lock again.
  return CancelSignal{RemoteRenderAdmission(*this, std::string(operation_id))};
}

bool RemoteRenderRuntime::holds(std::string_view operation_id) {
  auto guard = active_operations_.lock();
  return guard->find(operation_id) != guard->end();
}

// The id alone could match a later registration under the same name; comparing the flag as well
// tells the two apart.
std::optional<bool> RemoteRenderRuntime::holds_with(std::string_view operation_id,
                                                    const runtime::CancellationToken& flag) {
  auto guard = active_operations_.lock();
  if (guard.poisoned()) return std::nullopt;
  auto it = guard->find(operation_id);
  return it != guard->end() && it->second.cancel_requested == flag;
}

void RemoteRenderRuntime::put_output_custody(const std::string& operation_id, OutputCustodyEntry entry) {
  std::lock_guard lock(custody_lock_);
  output_custody_entries_.insert_or_assign(operation_id, std::move(entry));
}

// Returns a copy, since a reference into the table could dangle once the lock is let go.
std::optional<OutputCustodyEntry> RemoteRenderRuntime::find_output_custody(std::string_view operation_id) {
  std::lock_guard lock(custody_lock_);
  auto it = output_custody_entries_.find(operation_id);
  if (it == output_custody_entries_.end()) return std::nullopt;
  return it->second;
}

void RemoteRenderRuntime::drop_output_custody(std::string_view operation_id) {
  std::lock_guard lock(custody_lock_);
  if (auto it = output_custody_entries_.find(operation_id); it != output_custody_entries_.end())
    output_custody_entries_.erase(it);
}

void RemoteRenderRuntime::release(const std::string& operation_id) noexcept {
  auto guard = active_operations_.lock();
  // A poisoned map keeps its entry, so that operations stay refused until a restart.
  if (guard.poisoned()) return;
  // Erasing an id that is not in the map does nothing.
  guard->erase(operation_id);
}

RenderResult<RemoteRenderAdmission> admit_remote_render_operation(RemoteRenderRuntime& runtime,
                                                                  std::string_view operation_id,
                                                                  const SessionIds& session,
                                                                  runtime::CancellationToken cancel_requested) {
  return runtime.admit(operation_id, session, std::move(cancel_requested));
}

RenderResult<CancelSignal> signal_remote_render_cancel(RemoteRenderRuntime& runtime, std::string_view operation_id,
                                                       const SessionIds& session) {
  return runtime.signal_cancel(operation_id, session);
}

void RemoteRenderRuntime::note_sweep_failure(std::optional<std::pair<std::string, RemoteRenderFailure>> failure) {
  std::lock_guard guard(sweep_lock_);
  sweep_failure_ = std::move(failure);
}

std::optional<std::pair<std::string, RemoteRenderFailure>> RemoteRenderRuntime::sweep_failure() {
  std::lock_guard guard(sweep_lock_);
  return sweep_failure_;
}

}  // namespace brisel::remote_render
