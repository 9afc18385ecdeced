/*
 * Keeps the operations journal as up to three file copies in a workspace folder and lets an
 * updated operation move only forward. Public functions take one process-wide lock, directly or
 * through the load they call, and hand over to the `_unlocked` helpers. Reading picks the usable
 * copy with the highest revision; writing validates, raises the revision, gives a newer leftover
 * `.tmp` its place and then replaces the journal. The recovery marker is looked at by
 * `load_unlocked`, not by the plain open or the plain write. Only `update_remote_render_authority`
 * compares an operation with its stored form, through `check_update`.
 */
#include "remote_render/journal.hpp"

#include <array>
#include <limits>
#include <mutex>

#include "core/ids.hpp"
#include "core/state_file.hpp"

namespace brisel::remote_render {

namespace {

using Code = RemoteRenderFailureCode;
namespace fs = std::filesystem;

// The mutex is not recursive, so code that holds it must call the `_unlocked` helpers; calling a
// public function that locks again would hang or worse. It orders the threads of this process, not
// other processes.
std::mutex& journal_lock() {
  static std::mutex lock;
  return lock;
}

// The returned `std::unexpected` converts to a `RenderStatus` as well as to a `RenderResult` of
// another type, so one helper serves both kinds of return.
template <class T = void>
std::unexpected<RemoteRenderFailure> refuse(Code code, std::string_view phase) {
  return std::unexpected(failure(code, phase));
}

// The copy's journal when it parses and passes validation. A copy at the largest revision is
// damaged: the writer never writes one.
std::optional<PrivateRemoteRenderJournal> usable_copy(std::string_view bytes) {
  auto journal = read_journal(bytes);
  if (!journal || !validate_remote_render_journal(*journal)) return std::nullopt;
  if (journal->revision == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return std::move(*journal);
}

// Whether the marker is there; an entry that cannot be examined is neither.
RenderResult<bool> marker_present(fs_seam::FileSystem& files, const fs::path& workspace) {
  auto status = files.status(workspace / recovery_marker_name);
  if (status) return true;
  // Only a definite not-found counts as absence. Another error, such as denied access, refuses the
  // load instead of passing a marker that may be there.
  if (status.error().not_found()) return false;
  return refuse(Code::private_workspace_unavailable, "workspace");
}

// Only a ".tmp" that does not parse: the first write of the journal stopped before its copy was
// complete. The writer creates ".tmp" beside an existing journal or backup in every other case
// (and moves a winning ".tmp" to the journal's name first), so the journal was still absent.
bool first_write_cut_short(fs_seam::FileSystem& files, const fs::path& workspace, const state_file::Loaded& loaded) {
  using C = state_file::Condition;
  // The indexes follow the candidate order in `open_unlocked`: 0 the journal, 1 the backup, 2 the
  // temporary. Reordering that array would break this test.
  if (loaded.copies.size() != 3 || loaded.copies[0].condition != C::missing ||
      loaded.copies[1].condition != C::missing || loaded.copies[2].condition != C::invalid)
    return false;
  // `usable_copy` also rejects a copy that parses but fails validation, so the bytes are parsed
  // once more here. Such a copy was written whole and must be reported as corrupt, not taken for
  // an empty start. A failed read gives false too.
  auto bytes = files.read_file(workspace / journal_temporary_name, journal_max_bytes);
  return bytes && !read_journal(*bytes);
}

RenderResult<PrivateRemoteRenderJournal> open_unlocked(fs_seam::FileSystem& files, const fs::path& workspace) {
  const std::array<state_file::Candidate, 3> candidates{
      state_file::Candidate{workspace / journal_file_name, state_file::Role::main},
      state_file::Candidate{workspace / journal_backup_name, state_file::Role::backup},
      state_file::Candidate{workspace / journal_temporary_name, state_file::Role::temporary}};
  // No revision means the copy is out of the running. With a journal at revision 7 that fails
  // validation and a valid backup at 6, the backup is the one to load.
  auto revision_of = [](std::string_view bytes) -> std::optional<std::uint64_t> {
    auto journal = usable_copy(bytes);
    if (!journal) return std::nullopt;
    return journal->revision;
  };
  // Copies of one revision are compared as records, not as bytes.
  auto same = [](std::string_view a, std::string_view b) { return usable_copy(a) == usable_copy(b); };
  state_file::Loaded loaded =
      state_file::load_highest_revision(files, candidates, revision_of, same, state_file::TieRule::chosen_and_previous,
                                        state_file::ReadLimit{journal_max_bytes});
  switch (loaded.outcome) {
    // The first write after this starts from the empty journal's revision 0 and stores 1.
    case state_file::Outcome::absent: return PrivateRemoteRenderJournal{};
    case state_file::Outcome::unusable:
      if (first_write_cut_short(files, workspace, loaded)) return PrivateRemoteRenderJournal{};
      return refuse(Code::private_workspace_unavailable, "journal_corrupt");
    case state_file::Outcome::conflict: return refuse(Code::authority_mismatch, "journal_conflict");
    case state_file::Outcome::loaded:
    // A recovered copy is handed out like a loaded one and nothing is repaired on disk here; a
    // winning `.tmp` gets the journal's name at the next write.
    case state_file::Outcome::recovered: break;
  }
  // The loader hands back bytes, so the chosen copy is parsed and validated again to get the
  // record.
  auto journal = usable_copy(loaded.bytes);
  if (!journal) return refuse(Code::private_workspace_unavailable, "journal_corrupt");
  return std::move(*journal);
}

// A leftover ".tmp" that is newer than the journal itself is the winning copy: it takes the
// journal's name (the journal moving to ".bak") before the writer clears the name for its own
// temporary file, so that a crash during the write never leaves the older copies alone.
RenderStatus promote_winning_temporary(fs_seam::FileSystem& files, const fs::path& workspace) {
  const fs::path main = workspace / journal_file_name;
  const fs::path backup = workspace / journal_backup_name;
  const fs::path temporary = workspace / journal_temporary_name;
  auto temporary_bytes = files.read_file(temporary, journal_max_bytes);
  // A `.tmp` that is missing, unreadable or unusable holds nothing worth keeping, and the writer
  // may clear it.
  if (!temporary_bytes) return {};
  auto newer = usable_copy(*temporary_bytes);
  if (!newer) return {};
  auto main_bytes = files.read_file(main, journal_max_bytes);
  if (main_bytes) {
    auto current = usable_copy(*main_bytes);
    // An equal revision is not newer: with the journal at 7, a `.tmp` at 7 stays and one at 8 is
    // promoted. If the journal cannot be read or used, a usable `.tmp` wins whatever its revision.
    if (current && current->revision >= newer->revision) return {};
  }
  auto fail = [] { return refuse(Code::private_workspace_unavailable, "journal"); };
  // Existence is asked separately from the read above, because a damaged or unreadable journal
  // still occupies the name and has to move aside.
  auto main_status = files.status(main);
  if (main_status) {
    // The old backup goes first to free its name. Until the last rename the winning copy still
    // lies in `.tmp`, so a stop between these steps leaves it under a name the reader looks at.
    if (auto removed = files.remove(backup); !removed && !removed.error().not_found()) return fail();
    if (!files.rename(main, backup)) return fail();
  } else if (!main_status.error().not_found()) {
    return fail();
  }
  if (!files.rename(temporary, main)) return fail();
  // The renames must reach the disk before the writer removes `.tmp` for its own use.
  if (!files.sync_directory(workspace)) return fail();
  return {};
}

// The new revision is counted from the journal passed in, not from the one on disk, so that
// journal must come from the latest load. It is taken by value: a caller's own object keeps the
// old revision after the write.
RenderStatus write_unlocked(fs_seam::FileSystem& files, const fs::path& workspace, PrivateRemoteRenderJournal journal) {
  if (auto valid = validate_remote_render_journal(journal); !valid) return valid;
  // The largest revision is never written: the reader takes a copy at it for damaged (no write
  // could follow it without two different copies claiming one revision). A journal one below it
  // is the last that can be written.
  if (journal.revision >= std::numeric_limits<std::uint64_t>::max() - 1)
    return refuse(Code::contract_mismatch, "journal");
  // A journal loaded at 5 is stored as 6, and the copy at 5 becomes the backup.
  journal.revision += 1;
  const std::string bytes = write_journal(journal);
  // This must come before the replacement, whose plan removes any existing `.tmp`.
  if (auto promoted = promote_winning_temporary(files, workspace); !promoted) return promoted;
  state_file::ReplacePlan plan;
  plan.temporary = workspace / journal_temporary_name;
  plan.backup = workspace / journal_backup_name;
  plan.open = state_file::TemporaryOpen::remove_then_create;
  plan.flush = true;
  plan.remove_backup_after = false;
  // A failed replacement is not rolled back. An error therefore does not prove that the old
  // revision still stands: a later load may find the new one complete in `.tmp` and choose it.
  plan.undo_on_failure = false;
  plan.strict_backup_removal = true;
  if (auto replaced = state_file::replace(files, workspace / journal_file_name, bytes, plan); !replaced)
    return refuse(Code::private_workspace_unavailable, "journal");
  return {};
}

RenderResult<PrivateRemoteRenderJournal> load_unlocked(fs_seam::FileSystem& files, const fs::path& workspace) {
  auto marker = marker_present(files, workspace);
  if (!marker) return std::unexpected(marker.error());
  if (*marker) return refuse(Code::private_workspace_unavailable, "journal_recovery");
  return open_unlocked(files, workspace);
}

using Stage = PrivateCompletionStage;

// Compares what is settled when the completion is first recorded. The stage, the WAV size and
// digest and the cleanup flag are left out because `check_update` has its own rules for them.
bool fixed_completion_fields_equal(const PrivateCompletionAuthority& a, const PrivateCompletionAuthority& b) {
  return a.artifact_id == b.artifact_id && a.attempt == b.attempt && a.output_revision_id == b.output_revision_id &&
         a.ciphertext_bytes == b.ciphertext_bytes && a.ciphertext_sha256 == b.ciphertext_sha256 &&
         a.recipient_key_version == b.recipient_key_version && a.committed_transport == b.committed_transport &&
         a.package_manifest_commitment == b.package_manifest_commitment &&
         a.source_fingerprint_commitment == b.source_fingerprint_commitment && a.result_kind == b.result_kind &&
         a.destination == b.destination && a.open_project == b.open_project && a.companion_audio == b.companion_audio;
}

// Checks the fixed fields first, then either the narrow rules of a finished operation or the
// completion and job rules of a running one. The revision here is the operation's own, not the
// journal's: against a stored 4, a change at 4 is stale and refused, while 5 or 9 passes.
RenderStatus check_update(const PrivateRemoteRenderAuthority& stored, const PrivateRemoteRenderAuthority& changed) {
  auto progress = [] { return refuse(Code::authority_mismatch, "journal_progress"); };
  if (stored.schema_version != changed.schema_version || stored.actor_user_id != changed.actor_user_id ||
      stored.actor_device_id != changed.actor_device_id || stored.local_intent != changed.local_intent ||
      stored.input != changed.input || stored.input_provenance != changed.input_provenance ||
      stored.source_sha256 != changed.source_sha256 || changed.revision <= stored.revision)
    return progress();

  if (is_final(stored.local_state)) {
    // A finished operation changes only its revision and, once, its cleanup flag.
    PrivateRemoteRenderAuthority expected = stored;
    // The permitted differences are copied into `expected` and the whole records compared, so a
    // change in another field is refused without being listed here. The flag can go from true to
    // false, not back.
    expected.revision = changed.revision;
    if (stored.local_state == RemoteRenderLocalState::completed) {
      if (stored.completion && stored.completion->cleanup_pending && changed.completion &&
          !changed.completion->cleanup_pending)
        expected.completion->cleanup_pending = false;
    } else if (stored.terminal_cleanup_pending && !changed.terminal_cleanup_pending) {
      expected.terminal_cleanup_pending = false;
    }
    if (expected != changed) return progress();
    return {};
  }

  // A completion may first appear only at `output_authorized` with a committed job. The job is
  // read from the changed record, so both may arrive in one update.
  if (!stored.completion) {
    if (changed.completion && !(changed.completion->stage == Stage::output_authorized && changed.job &&
                                changed.job->state == RenderJobState::committed))
      return progress();
  } else {
    // Once recorded, a completion cannot be dropped.
    if (!changed.completion) return progress();
    const PrivateCompletionAuthority& was = *stored.completion;
    const PrivateCompletionAuthority& now = *changed.completion;
    if (!fixed_completion_fields_equal(was, now)) return refuse(Code::authority_mismatch, "completion_authority");
    const auto was_stage = static_cast<int>(was.stage);
    const auto now_stage = static_cast<int>(now.stage);
    // Stages are compared by enum value, so the order of the enumerators matters. From value 2,
    // staying at 2 or going to 3 passes; 4 and 1 are refused.
    if (now_stage != was_stage && now_stage != was_stage + 1) return progress();
    const bool wav_same = was.wav_bytes == now.wav_bytes && was.wav_sha256 == now.wav_sha256;
    // The WAV size and digest are filled in together, on the step from `ciphertext_ready` to
    // `wav_verified`, and stay fixed afterwards.
    const bool wav_set = was.stage == Stage::ciphertext_ready && now.stage == Stage::wav_verified && !was.wav_bytes &&
                         !was.wav_sha256 && now.wav_bytes && *now.wav_bytes >= 1 && now.wav_sha256 &&
                         is_digest(*now.wav_sha256);
    if (!wav_same && !wav_set) return progress();
    // The completed stage must arrive with the cleanup flag set and the local state completed in
    // the same update. Clearing the flag takes a later update, through the finished branch above.
    if (now.stage == Stage::completed) {
      if (!now.cleanup_pending || changed.local_state != RemoteRenderLocalState::completed) return progress();
    } else if (now.cleanup_pending != was.cleanup_pending) {
      return progress();
    }
  }

  // A job may be added to an operation without one but not removed; its own steps are judged by
  // `check_job_progress`.
  if (stored.job) {
    if (!changed.job) return progress();
    if (!check_job_progress(*stored.job, *changed.job)) return progress();
  }
  return {};
}

}  // namespace

RenderResult<fs::path> remote_render_workspace(fs_seam::FileSystem& files, const fs::path& local_data_folder) {
  // An empty base would make the workspace a path relative to the current directory.
  if (local_data_folder.empty()) return refuse(Code::private_workspace_unavailable, "workspace");
  const fs::path workspace = local_data_folder / workspace_folder_name;
  if (!files.create_directories(workspace / operations_folder_name))
    return refuse(Code::private_workspace_unavailable, "workspace");
  auto marker = marker_present(files, workspace);
  if (!marker) return std::unexpected(marker.error());
  if (*marker) return refuse(Code::private_workspace_unavailable, "journal_recovery");
  return workspace;
}

// The last path part equals that of the operation folder, so a prepared folder keeps its name when
// it moves. The id goes into the path as given.
fs::path remote_render_preparing_dir(const fs::path& workspace, std::string_view operation_id) {
  return workspace / preparing_folder_name / ("remote-render-" + std::string(operation_id));
}

fs::path remote_render_operation_dir(const fs::path& workspace, std::string_view operation_id) {
  return workspace / operations_folder_name / ("remote-render-" + std::string(operation_id));
}

RenderResult<PrivateRemoteRenderJournal> load_remote_render_journal(fs_seam::FileSystem& files,
                                                                    const fs::path& workspace) {
  std::lock_guard guard(journal_lock());
  return load_unlocked(files, workspace);
}

RenderResult<PrivateRemoteRenderJournal> open_remote_render_journal(fs_seam::FileSystem& files,
                                                                    const fs::path& workspace) {
  std::lock_guard guard(journal_lock());
  return open_unlocked(files, workspace);
}

RenderStatus write_remote_render_journal(fs_seam::FileSystem& files, const fs::path& workspace,
                                         PrivateRemoteRenderJournal journal) {
  std::lock_guard guard(journal_lock());
  return write_unlocked(files, workspace, std::move(journal));
}

// `change` runs with the lock held, so it must not call the locking functions of this file. It
// edits a copy in memory, and its success always leads to a write attempt, even if it altered
// nothing.
RenderStatus change_remote_render_journal(fs_seam::FileSystem& files, const fs::path& workspace,
                                          const std::function<RenderStatus(PrivateRemoteRenderJournal&)>& change) {
  std::lock_guard guard(journal_lock());
  auto journal = load_unlocked(files, workspace);
  if (!journal) return std::unexpected(journal.error());
  if (auto changed = change(*journal); !changed) return changed;
  return write_unlocked(files, workspace, std::move(*journal));
}

RenderResult<PrivateRemoteRenderAuthority> find_remote_render_operation(fs_seam::FileSystem& files,
                                                                        const fs::path& workspace,
                                                                        std::string_view operation_id) {
  // A malformed id is refused before any file is read, with the same failure as an id the journal
  // does not hold.
  if (!is_operation_id(operation_id)) return refuse(Code::invalid_request, "operation");
  auto journal = load_remote_render_journal(files, workspace);
  if (!journal) return std::unexpected(journal.error());
  // The result is a snapshot taken out of a loaded journal, and the lock is already released.
  // Another writer may overtake it; the revision check in `check_update` then refuses an outdated
  // change.
  for (PrivateRemoteRenderAuthority& op : journal->operations)
    if (op.operation_id == operation_id) return std::move(op);
  return refuse(Code::invalid_request, "operation");
}

RenderResult<PrivateRemoteRenderAuthority> load_operation_for_actor(fs_seam::FileSystem& files,
                                                                    const fs::path& workspace,
                                                                    std::string_view operation_id,
                                                                    const SessionIds& session) {
  auto op = find_remote_render_operation(files, workspace, operation_id);
  if (!op) return op;
  // User and device must both match, so the same user on another device is refused.
  if (op->actor_user_id != session.user_id || op->actor_device_id != session.device_id)
    return refuse(Code::authority_mismatch, "actor");
  return op;
}

// The journal is loaded afresh under the lock and only the matching operation replaced, so changes
// made meanwhile to other operations survive.
RenderStatus update_remote_render_authority(fs_seam::FileSystem& files, const fs::path& workspace,
                                            const PrivateRemoteRenderAuthority& changed) {
  std::lock_guard guard(journal_lock());
  auto journal = load_unlocked(files, workspace);
  if (!journal) return std::unexpected(journal.error());
  PrivateRemoteRenderAuthority* stored = nullptr;
  for (PrivateRemoteRenderAuthority& op : journal->operations)
    if (op.operation_id == changed.operation_id) stored = &op;
  // An unknown operation is refused, not added.
  if (!stored) return refuse(Code::authority_mismatch, "journal");
  if (auto checked = check_update(*stored, changed); !checked) return checked;
  *stored = changed;
  return write_unlocked(files, workspace, std::move(*journal));
}

}  // namespace brisel::remote_render
