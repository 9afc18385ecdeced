/*
 * Ends remote render operations, in the journal and on disk, and converts output custody between
 * the journal's records and the p2p_handoff types. The endings share one order: write the final
 * state with a cleanup flag set, remove the operation's folders, then write again with the flag
 * cleared. If the removal fails or the process stops in between, the flag stays in the journal and
 * finish_pending_cleanup can take up the work later. Removal counts an absent folder as done,
 * which makes repeating it harmless.
 */
#include "remote_render/cleanup.hpp"

#include <limits>
#include <system_error>

#include "p2p_handoff/output_custody.hpp"
#include "platform/safe_fs.hpp"
#include "remote_render/completion.hpp"
#include "remote_render/journal.hpp"
#include "remote_render/runtime.hpp"

namespace brisel::remote_render {

namespace {

namespace fs = std::filesystem;
using Code = RemoteRenderFailureCode;

// Stays at the maximum instead of wrapping to 0, a revision that operation_valid refuses.
void raise_revision(PrivateRemoteRenderAuthority& a) {
  if (a.revision != std::numeric_limits<std::uint64_t>::max()) ++a.revision;
}

// Whether `child` has `parent` as its parent, component by component.
bool directly_inside(const fs::path& child, const fs::path& parent) {
  // Compares text, not files, so both paths must already be resolved. With parent "/w/o", "/w/o/x"
  // passes and "/w/o/x/y" does not.
  return child.has_parent_path() && child.parent_path() == parent;
}

}  // namespace

namespace {

// Removes `root`/`name` when it lies directly in `root` (after both are resolved); absent is
// removed.
RenderStatus remove_folder_in(fs_seam::FileSystem& files, const fs::path& root, const fs::path& folder) {
  auto unavailable = [] { return std::unexpected(failure(Code::private_workspace_unavailable, "cleanup")); };
  // Only "not found" is absence: a folder that cannot be examined is not taken for removed.
  if (auto status = files.status(folder); !status) {
    if (status.error().not_found()) return {};
    return unavailable();
  }
  std::error_code ec;
  // canonical follows symbolic links and needs an existing path, which is why absence was settled
  // above.
  const fs::path parent = fs::canonical(root, ec);
  if (ec) return unavailable();
  const fs::path resolved = fs::canonical(folder, ec);
  if (ec) return unavailable();
  // A link inside the root that points elsewhere resolves to a different parent and is refused
  // here, before anything is deleted.
  if (!directly_inside(resolved, parent)) return std::unexpected(failure(Code::authority_mismatch, "cleanup"));
  if (!platform::remove_directory_safely(parent, resolved)) return unavailable();
  return {};
}

}  // namespace

RenderStatus remove_remote_render_operation_dir(fs_seam::FileSystem& files, const fs::path& workspace,
                                                std::string_view operation_id) {
  // A folder still being prepared when an earlier run stopped goes with the operation.
  const fs::path preparing = remote_render_preparing_dir(workspace, operation_id);
  // If the folder that holds preparing folders does not exist, nothing was being prepared and the
  // step is skipped. Another error stops the removal, since it does not show absence.
  if (auto status = files.status(preparing.parent_path()); status) {
    if (status->type != fs_seam::EntryType::directory)
      return std::unexpected(failure(Code::private_workspace_unavailable, "cleanup"));
    // A failure here returns before the operation's own folder is touched. A later call goes
    // through both removals again.
    if (auto removed = remove_folder_in(files, preparing.parent_path(), preparing); !removed) return removed;
  } else if (!status.error().not_found()) {
    return std::unexpected(failure(Code::private_workspace_unavailable, "cleanup"));
  }
  return remove_folder_in(files, workspace / operations_folder_name,
                          remote_render_operation_dir(workspace, operation_id));
}

// Best effort: errors are dropped and the caller learns nothing of them. It finds the files
// through the recorded completion, so it has to run while the record still holds one.
void remove_completion_leftovers(const PrivateRemoteRenderAuthority& a) {
  // A completed operation's result is in place and nothing of it was left.
  if (!a.completion || a.local_state == RemoteRenderLocalState::completed) return;
  const fs::path destination(a.completion->destination);
  // Without an absolute destination and a parent, the names below would be looked up relative to
  // some other folder.
  if (!destination.is_absolute() || !destination.has_parent_path()) return;
  const fs::path parent = destination.parent_path();
  std::error_code ec;
  const fs::path temporary = parent / remote_export_temporary_name(a.operation_id);
  // symlink_status does not follow links, so a link under this name is left alone, as is anything
  // else but a regular file.
  if (fs::symlink_status(temporary, ec).type() == fs::file_type::regular) fs::remove(temporary, ec);
  const fs::path building = parent / (std::string(remote_portable_building_prefix) + a.operation_id);
  if (fs::symlink_status(building, ec).type() == fs::file_type::directory)
    (void)platform::remove_directory_safely(parent, building);
}

RenderResult<PrivateRemoteRenderAuthority> finish_pending_cleanup(fs_seam::FileSystem& files, const fs::path& workspace,
                                                                  PrivateRemoteRenderAuthority a) {
  // The flag has two homes: a completed operation keeps it in its completion, a cancelled or
  // terminal one in the operation itself. With neither set, the record is returned untouched and
  // nothing is written.
  const bool completed_pending =
      a.local_state == RemoteRenderLocalState::completed && a.completion && a.completion->cleanup_pending;
  const bool ended_pending =
      (a.local_state == RemoteRenderLocalState::cancelled || a.local_state == RemoteRenderLocalState::terminal) &&
      a.terminal_cleanup_pending;
  if (!completed_pending && !ended_pending) return a;
  // A failed removal is not an error for the caller: the record comes back with its flag still
  // set.
  if (!remove_remote_render_operation_dir(files, workspace, a.operation_id)) return a;  // retried later
  PrivateRemoteRenderAuthority cleared = a;
  raise_revision(cleared);
  if (completed_pending)
    cleared.completion->cleanup_pending = false;
  else
    cleared.terminal_cleanup_pending = false;
  // If this write fails, the folders are gone but the journal still has the flag. The next call
  // finds them absent and can clear it.
  if (auto written = update_remote_render_authority(files, workspace, cleared); !written)
    return std::unexpected(written.error());
  return cleared;
}

RenderResult<PrivateRemoteRenderAuthority> record_terminal_job(fs_seam::FileSystem& files, const fs::path& workspace,
                                                               PrivateRemoteRenderAuthority a, RemoteRenderJob job) {
  using S = RenderJobState;
  // A committed job is refused because it has an output, and its ending goes through
  // abandon_local_completion or record_output_failure.
  if (job.state != S::rejected && job.state != S::cancelled && job.state != S::failed && job.state != S::expired)
    return std::unexpected(failure(Code::authority_mismatch, "terminal"));
  raise_revision(a);
  a.local_state = job.state == S::cancelled ? RemoteRenderLocalState::cancelled : RemoteRenderLocalState::terminal;
  // operation_valid allows completion only beside a committed job and refuses custody once the job
  // has ended in another way. A local failure code would be refused on a cancelled operation.
  a.output_custody.reset();
  a.completion.reset();
  a.local_failure_code.reset();
  a.job = std::move(job);
  // Written before the removal, so a stop between the two leaves a record of what remains to be
  // deleted. A revision of 7 becomes 8 here and 9 when the flag is cleared.
  a.terminal_cleanup_pending = true;
  if (auto written = update_remote_render_authority(files, workspace, a); !written)
    return std::unexpected(written.error());
  if (!remove_remote_render_operation_dir(files, workspace, a.operation_id)) return a;
  raise_revision(a);
  a.terminal_cleanup_pending = false;
  // An error from this point does not undo the ending: the first write stands, with the flag set.
  if (auto written = update_remote_render_authority(files, workspace, a); !written)
    return std::unexpected(written.error());
  return a;
}

RenderResult<PrivateRemoteRenderAuthority> abandon_local_completion(fs_seam::FileSystem& files,
                                                                    const fs::path& workspace,
                                                                    PrivateRemoteRenderAuthority a,
                                                                    RemoteRenderJob job) {
  // Giving up a local result makes sense for a committed job whose result is not yet in place; a
  // completed operation is refused.
  if (job.state != RenderJobState::committed || a.local_state == RemoteRenderLocalState::completed)
    return std::unexpected(failure(Code::authority_mismatch, "local_abandon"));
  raise_revision(a);
  a.local_state = RemoteRenderLocalState::terminal;
  a.job = std::move(job);
  // operation_valid accepts a terminal operation with a committed job only if a local code is
  // present. Custody and completion are kept, unlike in record_terminal_job, and
  // remove_completion_leftovers needs the completion to find its destination.
  a.local_failure_code = "local_completion_abandoned";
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

namespace {

// The two-phase end shared by the output and job-contract failures: the failure code and the
// phases that replace the caller's failure when a write fails.
EndedWithFailure end_with_failure(fs_seam::FileSystem& files, const fs::path& workspace, PrivateRemoteRenderAuthority a,
                                  const RemoteRenderJob* job, std::string local_code, RemoteRenderFailure f,
                                  std::string_view first_phase, std::string_view second_phase) {
  // Works on a copy so that the caller's record can be handed back if the first write fails.
  PrivateRemoteRenderAuthority ended = a;
  raise_revision(ended);
  // Null means the received job is not to be stored, and the recorded one stays.
  if (job != nullptr) ended.job = *job;
  ended.local_state = RemoteRenderLocalState::terminal;
  ended.local_failure_code = std::move(local_code);
  ended.terminal_cleanup_pending = true;
  // After a failed write it is unclear what the journal holds, so outcome_unknown replaces the
  // caller's failure and the earlier record is returned.
  if (!update_remote_render_authority(files, workspace, ended))
    return {std::move(a), failure(Code::outcome_unknown, first_phase)};
  // A failed removal is not reported separately: the caller gets its own failure, and the set flag
  // marks the remaining work.
  if (!remove_remote_render_operation_dir(files, workspace, ended.operation_id))
    return {std::move(ended), std::move(f)};
  PrivateRemoteRenderAuthority cleared = ended;
  raise_revision(cleared);
  cleared.terminal_cleanup_pending = false;
  // Returns `ended`, the last record known to be written, instead of the one whose write failed.
  if (!update_remote_render_authority(files, workspace, cleared))
    return {std::move(ended), failure(Code::outcome_unknown, second_phase)};
  return {std::move(cleared), std::move(f)};
}

}  // namespace

EndedWithFailure record_output_failure(fs_seam::FileSystem& files, const fs::path& workspace,
                                       PrivateRemoteRenderAuthority a, const RemoteRenderJob& job,
                                       RemoteRenderFailure f) {
  std::string code;
  // Just these three codes end the operation. Another failure, such as
  // private_workspace_unavailable, leaves `code` empty, and the record is returned unchanged with
  // nothing written.
  if (f.code == Code::authority_mismatch || f.code == Code::authorization_unavailable)
    code = "output_authority_failed";
  else if (f.code == Code::contract_mismatch)
    code = "output_integrity_failed";
  if (code.empty() || job.state != RenderJobState::committed) return {std::move(a), std::move(f)};
  return end_with_failure(files, workspace, std::move(a), &job, std::move(code), std::move(f), "output_failure_journal",
                          "output_failure_cleanup_journal");
}

EndedWithFailure record_job_contract_failure(fs_seam::FileSystem& files, const fs::path& workspace,
                                             PrivateRemoteRenderAuthority a, RemoteRenderFailure f) {
  if (f.code != Code::authority_mismatch && f.code != Code::contract_mismatch) return {std::move(a), std::move(f)};
  // The null job keeps the recorded copy in place of the one that broke the contract.
  return end_with_failure(files, workspace, std::move(a), nullptr, "server_job_contract_failed", std::move(f),
                          "job_contract_journal", "job_contract_cleanup_journal");
}

namespace {

p2p_handoff::RemoteRenderAuthorityView custody_view(const PrivateRemoteRenderAuthority& a) {
  p2p_handoff::RemoteRenderAuthorityView view;
  view.operation_id = a.operation_id;
  if (a.job) view.job = p2p_transport::RenderJobReference{a.job->job_id, a.job->attempt};
  if (a.output_custody) {
    const PrivateOutputCustody& c = *a.output_custody;
    // Filled by position, so the order must follow OutputCustodyRecord. Several neighbours are
    // strings, and swapping two of them would still compile.
    view.output_custody =
        p2p_handoff::OutputCustodyRecord{c.job_id,  c.session_id,       c.generation,        c.artifact_id,
                                         c.attempt, c.ciphertext_bytes, c.ciphertext_sha256, c.transport};
  }
  return view;
}

RemoteRenderFailure step_failure(const p2p_handoff::RemoteRenderStepFailure& f) {
  // Two outcomes are kept apart: an authority mismatch stays one, and other codes become
  // private_workspace_unavailable. The phase is passed on.
  const Code code = f.code == "authority_mismatch" ? Code::authority_mismatch : Code::private_workspace_unavailable;
  return failure(code, f.phase);
}

}  // namespace

// The stored custody is retired first, and `a` changes only once that has worked, so on failure
// the record still describes what is held. The changed record is not written to the journal here;
// that is left to the caller. `runtime` may be null, and then no custody in memory is dropped.
RenderStatus retire_output_custody(fs_seam::FileSystem& files, const fs::path& workspace,
                                   PrivateRemoteRenderAuthority& a, RemoteRenderRuntime* runtime) {
  if (auto retired = p2p_handoff::retire_output_custody(files, workspace, custody_view(a)); !retired)
    return std::unexpected(step_failure(retired.error()));
  a.output_custody.reset();
  a.completion.reset();
  if (runtime != nullptr) runtime->drop_output_custody(a.operation_id);
  return {};
}

// The result is discarded on purpose: a failed removal does not hold up the caller.
void remove_abandoned_receives(fs_seam::FileSystem& files, const fs::path& workspace,
                               const PrivateRemoteRenderAuthority& a) {
  (void)p2p_handoff::remove_abandoned_receives(files, workspace, custody_view(a));
}

RenderResult<std::optional<RecoveredCustody>> recover_output_custody(fs_seam::FileSystem& files,
                                                                     const fs::path& workspace,
                                                                     const PrivateRemoteRenderAuthority& a,
                                                                     const RemoteRenderJob& job) {
  // The output is added to the view only when the job has one, so the search also works for a job
  // that has not committed.
  p2p_handoff::RemoteRenderJobView view{job.job_id, job.attempt, std::nullopt};
  if (job.output) view.output = p2p_handoff::RenderJobOutput{job.output->artifact_id, job.output->ciphertext_sha256};
  auto found = p2p_handoff::recover_output_custody(files, workspace, custody_view(a), view);
  if (!found) return std::unexpected(step_failure(found.error()));
  // Finding nothing is a success with an empty optional, distinct from the error above.
  if (!*found) return std::optional<RecoveredCustody>{};
  // The first star unwraps the result and the second the optional inside; both were tested above.
  const p2p_handoff::ReceivedInput& r = **found;
  RecoveredCustody c;
  c.artifact_id = r.transfer_id;
  c.ciphertext_path = r.ciphertext_path;
  c.ciphertext_bytes = r.declaration.ciphertext_bytes;
  c.ciphertext_sha256 = r.declaration.ciphertext_sha256;
  if (r.transport) c.transport = *r.transport == p2p_transport::P2pTransport::p2p_direct ? "p2p_direct" : "p2p_turn";
  // Job and attempt come from the received data, not from the `job` argument, and keep their
  // defaults when the data names no job.
  if (r.render_job) {
    c.job_id = r.render_job->job_id;
    c.attempt = r.render_job->attempt;
  }
  return std::optional<RecoveredCustody>{std::move(c)};
}

}  // namespace brisel::remote_render
