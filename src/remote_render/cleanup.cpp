#include "remote_render/cleanup.hpp"

#include <limits>
#include <system_error>

#include "platform/safe_fs.hpp"
#include "remote_render/journal.hpp"

namespace brisel::remote_render {

namespace {

namespace fs = std::filesystem;
using Code = RemoteRenderFailureCode;

void raise_revision(PrivateRemoteRenderAuthority& a) {
  if (a.revision != std::numeric_limits<std::uint64_t>::max()) ++a.revision;
}

// Whether `child` has `parent` as its parent, component by component.
bool directly_inside(const fs::path& child, const fs::path& parent) {
  return child.has_parent_path() && child.parent_path() == parent;
}

}  // namespace

RenderStatus remove_remote_render_operation_dir(fs_seam::FileSystem& files, const fs::path& workspace,
                                                std::string_view operation_id) {
  auto unavailable = [] { return std::unexpected(failure(Code::private_workspace_unavailable, "cleanup")); };
  std::error_code ec;
  const fs::path operations = fs::canonical(workspace / operations_folder_name, ec);
  if (ec) return unavailable();
  const fs::path folder = remote_render_operation_dir(workspace, operation_id);
  // Only "not found" is absence: a folder that cannot be examined is not taken for removed.
  if (auto status = files.status(folder); !status) {
    if (status.error().not_found()) return {};
    return unavailable();
  }
  const fs::path resolved = fs::canonical(folder, ec);
  if (ec) return unavailable();
  if (!directly_inside(resolved, operations)) return std::unexpected(failure(Code::authority_mismatch, "cleanup"));
  if (!platform::remove_directory_safely(operations, resolved)) return unavailable();
  return {};
}

RenderResult<PrivateRemoteRenderAuthority> finish_pending_cleanup(fs_seam::FileSystem& files, const fs::path& workspace,
                                                                  PrivateRemoteRenderAuthority a) {
  const bool completed_pending =
      a.local_state == RemoteRenderLocalState::completed && a.completion && a.completion->cleanup_pending;
  const bool ended_pending = (a.local_state == RemoteRenderLocalState::cancelled ||
                              a.local_state == RemoteRenderLocalState::terminal) &&
                             a.terminal_cleanup_pending;
  if (!completed_pending && !ended_pending) return a;
  if (!remove_remote_render_operation_dir(files, workspace, a.operation_id)) return a;  // retried later
  PrivateRemoteRenderAuthority cleared = a;
  raise_revision(cleared);
  if (completed_pending) cleared.completion->cleanup_pending = false;
  else cleared.terminal_cleanup_pending = false;
  if (auto written = update_remote_render_authority(files, workspace, cleared); !written)
    return std::unexpected(written.error());
  return cleared;
}

RenderResult<PrivateRemoteRenderAuthority> record_terminal_job(fs_seam::FileSystem& files, const fs::path& workspace,
                                                               PrivateRemoteRenderAuthority a, RemoteRenderJob job) {
  using S = RenderJobState;
  if (job.state != S::rejected && job.state != S::cancelled && job.state != S::failed && job.state != S::expired)
    return std::unexpected(failure(Code::authority_mismatch, "terminal"));
  raise_revision(a);
  a.local_state = job.state == S::cancelled ? RemoteRenderLocalState::cancelled : RemoteRenderLocalState::terminal;
  a.output_custody.reset();
  a.completion.reset();
  a.local_failure_code.reset();
  a.job = std::move(job);
  a.terminal_cleanup_pending = true;
  if (auto written = update_remote_render_authority(files, workspace, a); !written)
    return std::unexpected(written.error());
  if (!remove_remote_render_operation_dir(files, workspace, a.operation_id)) return a;
  raise_revision(a);
  a.terminal_cleanup_pending = false;
  if (auto written = update_remote_render_authority(files, workspace, a); !written)
    return std::unexpected(written.error());
  return a;
}

}  // namespace brisel::remote_render
