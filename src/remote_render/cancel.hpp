#pragma once
// Cancelling and discarding a remote render. Cancel stops whatever the operation's running
// command is doing (raising its flag and waiting briefly for it to let go), then ends the
// operation with what the service reports; discard forgets an operation that has ended.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/fs_seam.hpp"
#include "remote_render/checks.hpp"
#include "remote_render/follow.hpp"
#include "remote_render/records.hpp"

namespace brisel::remote_render {

class RemoteRenderRuntime;

// How long a cancel waits for a running command to let go: this many looks, this far apart.
inline constexpr int cancel_wait_looks = 40;
inline constexpr std::chrono::milliseconds cancel_wait_interval{50};

struct CancelContext {
  fs_seam::FileSystem* files = nullptr;
  std::filesystem::path local_data;
  RemoteRenderRuntime* runtime = nullptr;
  RenderJobService* jobs = nullptr;
  std::function<RenderResult<SessionIds>()> session;
  // The pause between two looks (a plain sleep in the client; tests count instead).
  std::function<void(std::chrono::milliseconds)> sleep;
};

RenderResult<RemoteRenderSummary> cancel_remote_render(const CancelContext& ctx, std::string_view operation_id);

// Only an operation that has ended may be discarded: its folder, journal entry and custody
// entry are removed.
RenderStatus discard_remote_render(const CancelContext& ctx, std::string_view operation_id);

}  // namespace brisel::remote_render
