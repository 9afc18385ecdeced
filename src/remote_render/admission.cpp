/*
 * Guards the journal's intake of remote renders and marks open ones as interrupted. Preflight and
 * registration share one admission test: preflight applies it to a loaded journal, and
 * registration repeats it inside the journal change, so an operation journaled between the two
 * calls is still noticed. The functions keep no state of their own; what they know comes from the
 * journal and from the operation folders on disk.
 */
#include "remote_render/admission.hpp"

#include <limits>
#include <system_error>

#include "remote_render/checks.hpp"
#include "remote_render/journal.hpp"

namespace brisel::remote_render {

namespace {

namespace fs = std::filesystem;
using Code = RemoteRenderFailureCode;

RemoteRenderFailure concurrency(std::optional<std::string> detail = std::nullopt) {
  return failure(Code::outcome_unknown, "concurrency", std::move(detail));
}

// Each refusal names its reason, so the page can tell a full journal, an open render and a
// repeated request apart from a runtime that is merely busy.
RenderStatus admissible(fs_seam::FileSystem& files, const fs::path& workspace,
                        const PrivateRemoteRenderJournal& journal, std::string_view operation_id) {
  // A journal of 15 still passes and grows to 16; one that already holds 16 is refused.
  if (journal.operations.size() > max_journaled_before_admission)
    return std::unexpected(concurrency("remote_render_limit"));
  for (const auto& op : journal.operations)
    if (operation_holds_runtime(files, workspace, op)) return std::unexpected(concurrency("remote_render_open"));
  // Reached only when nothing holds the runtime, so a repeated id that is still open is reported
  // as open, not as existing.
  for (const auto& op : journal.operations)
    if (op.operation_id == operation_id) return std::unexpected(concurrency("remote_render_exists"));
  return {};
}

}  // namespace

bool operation_holds_runtime(fs_seam::FileSystem&, const fs::path& workspace, const PrivateRemoteRenderAuthority& op) {
  const bool open = !is_final(op.local_state);
  std::error_code ec;
  // The folder's metadata read through links: present when the query succeeds.
  const bool present =
      fs::status(remote_render_operation_dir(workspace, op.operation_id), ec).type() != fs::file_type::not_found && !ec;
  if (!present || open) return open;
  // Ended, with its folder still there: without a failure code or pending removal, it holds only
  // if its completion left a cleanup pending. No completion means it does not hold.
  if (!op.local_failure_code && !op.terminal_cleanup_pending) return op.completion && op.completion->cleanup_pending;
  return true;
}

RenderStatus preflight_remote_render_operation(fs_seam::FileSystem& files, const fs::path& workspace,
                                               std::string_view operation_id) {
  if (!is_operation_id(operation_id)) return std::unexpected(failure(Code::invalid_request, "operation"));
  auto journal = load_remote_render_journal(files, workspace);
  if (!journal) return std::unexpected(journal.error());
  if (auto ok = admissible(files, workspace, *journal, operation_id); !ok) return ok;
  std::error_code ec;
  // The operations folder must already exist. A failed query counts as missing and gives the
  // failure without a detail.
  if (!fs::is_directory(workspace / operations_folder_name, ec)) return std::unexpected(concurrency());
  return {};
}

RenderStatus register_remote_render_operation(fs_seam::FileSystem& files, const fs::path& workspace,
                                              const PrivateRemoteRenderAuthority& authority) {
  return change_remote_render_journal(files, workspace, [&](PrivateRemoteRenderJournal& journal) -> RenderStatus {
    if (auto ok = admissible(files, workspace, journal, authority.operation_id); !ok) return ok;
    journal.operations.push_back(authority);
    return {};
  });
}

RenderStatus mark_remote_render_interrupted(fs_seam::FileSystem& files, const fs::path& workspace,
                                            std::string_view operation_id) {
  auto op = find_remote_render_operation(files, workspace, operation_id);
  if (!op) return std::unexpected(op.error());
  if (is_final(op->local_state)) return {};
  // The revision stays at its maximum, since an unsigned increment there would wrap to 0.
  if (op->revision != std::numeric_limits<std::uint64_t>::max()) ++op->revision;
  op->local_state = RemoteRenderLocalState::interrupted;
  return update_remote_render_authority(files, workspace, *op);
}

}  // namespace brisel::remote_render
