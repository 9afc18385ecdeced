#pragma once
// The remote render runtime: lets one remote render operation run at a time in the process and
// carries a cancel request from the cancel command to the operation that runs.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/poisonable_mutex.hpp"
#include "remote_render/checks.hpp"
#include "remote_render/records.hpp"

namespace brisel::remote_render {

struct ActiveRemoteRender {
  std::string actor_user_id;
  std::string actor_device_id;
  runtime::CancellationToken cancel_requested;
};

class RemoteRenderRuntime;

// A received peer-to-peer output held for its operation until the completion takes it.
struct OutputCustodyEntry {
  std::string artifact_id;
  std::filesystem::path ciphertext_path;
  std::string transport;  // "p2p_direct" or "p2p_turn"
  // The render job and attempt the session named (none: it named none).
  std::optional<std::string> job_id;
  std::uint32_t attempt = 0;
  // The ciphertext the session declared.
  std::uint64_t ciphertext_bytes = 0;
  std::string ciphertext_sha256;
};

// The handle of a registration; dropping it releases the runtime.
class RemoteRenderAdmission {
 public:
  RemoteRenderAdmission(RemoteRenderAdmission&& other) noexcept;
  RemoteRenderAdmission& operator=(RemoteRenderAdmission&&) = delete;
  RemoteRenderAdmission(const RemoteRenderAdmission&) = delete;
  RemoteRenderAdmission& operator=(const RemoteRenderAdmission&) = delete;
  ~RemoteRenderAdmission();

  const std::string& operation_id() const { return operation_id_; }

 private:
  friend class RemoteRenderRuntime;
  RemoteRenderAdmission(RemoteRenderRuntime& runtime, std::string operation_id)
      : runtime_(&runtime), operation_id_(std::move(operation_id)) {}
  RemoteRenderRuntime* runtime_;
  std::string operation_id_;
};

// What a cancel found: the running operation signalled, or nothing running and the runtime now
// held by the cancel itself.
struct CancelSignalled {
  std::string actor_user_id;
  std::string actor_device_id;
  runtime::CancellationToken cancel_requested;
};
using CancelSignal = std::variant<CancelSignalled, RemoteRenderAdmission>;

class RemoteRenderRuntime {
 public:
  RemoteRenderRuntime() = default;
  RemoteRenderRuntime(const RemoteRenderRuntime&) = delete;
  RemoteRenderRuntime& operator=(const RemoteRenderRuntime&) = delete;

  // Refused with `outcome_unknown`, "concurrency" while any operation holds the runtime or after
  // the lock was poisoned.
  RenderResult<RemoteRenderAdmission> admit(std::string_view operation_id, const SessionIds& session,
                                            runtime::CancellationToken cancel_requested);
  // The running operation's flag set (same actor only: `authority_mismatch`, "actor"); another
  // operation running: `outcome_unknown`, "concurrency"; a poisoned lock: "cancel".
  RenderResult<CancelSignal> signal_cancel(std::string_view operation_id, const SessionIds& session);

  bool holds(std::string_view operation_id);
  // Whether the operation is still held with this very flag; none when the lock is poisoned.
  std::optional<bool> holds_with(std::string_view operation_id, const runtime::CancellationToken& flag);

  // The custody table of received outputs, one operation at a time under its own lock.
  void put_output_custody(const std::string& operation_id, OutputCustodyEntry entry);
  std::optional<OutputCustodyEntry> find_output_custody(std::string_view operation_id);
  void drop_output_custody(std::string_view operation_id);

  // The background sweep's last failure and the operation it worked on, kept while the sweep
  // retries so that the list can show it; a sweep that succeeds clears it.
  void note_sweep_failure(std::optional<std::pair<std::string, RemoteRenderFailure>> failure);
  std::optional<std::pair<std::string, RemoteRenderFailure>> sweep_failure();

 private:
  friend class RemoteRenderAdmission;
  void release(const std::string& operation_id) noexcept;

  runtime::PoisonableMutex<std::map<std::string, ActiveRemoteRender, std::less<>>> active_operations_;
  std::mutex custody_lock_;
  std::map<std::string, OutputCustodyEntry, std::less<>> output_custody_entries_;
  std::mutex sweep_lock_;
  std::optional<std::pair<std::string, RemoteRenderFailure>> sweep_failure_;
};

RenderResult<RemoteRenderAdmission> admit_remote_render_operation(RemoteRenderRuntime& runtime,
                                                                  std::string_view operation_id,
                                                                  const SessionIds& session,
                                                                  runtime::CancellationToken cancel_requested);
RenderResult<CancelSignal> signal_remote_render_cancel(RemoteRenderRuntime& runtime, std::string_view operation_id,
                                                       const SessionIds& session);

}  // namespace brisel::remote_render
