/*
 * Looks after the receive folders inside one remote render operation's directory: it finds the
 * finished receive of a job, removes the folders a job no longer needs, and moves a received input
 * on to the job's next attempt. The state lives on disk, in each folder's name and binding, and is
 * judged against the authority or claim passed in. Both removals share one order: rename the
 * folder out of the receive names, sync the parent, then delete, so that an interrupted removal
 * can be taken up again by a later call.
 */
#include "p2p_handoff/output_custody.hpp"

#include <algorithm>
#include <limits>

#include "core/state_file.hpp"
#include "workspace_receive/workspace_receive.hpp"

namespace brisel::p2p_handoff {

namespace {

namespace fsys = std::filesystem;
using fs_seam::EntryType;

RemoteRenderStepFailure step_failure(const char* code, const char* phase) { return {code, phase}; }

// No transport gives an empty string, which in agrees equals only a record whose transport is
// empty too.
std::string transport_name(const std::optional<P2pTransport>& t) {
  if (!t) return "";
  return std::string(p2p_transport::p2p_transport_name(*t));
}

// Compares the journal's custody record with a binding, job and attempt. The transfer id is
// optional: recover_output_custody passes false, having already held the binding's artifact id and
// transfer id to the same output artifact.
bool agrees(const OutputCustodyRecord& r, const P2pWorkspaceBinding& b, std::string_view job_id, std::uint32_t attempt,
            bool check_transfer_id) {
  return r.session_id == b.session_id && r.generation == b.generation && r.artifact_id == b.artifact_id &&
         (!check_transfer_id || r.artifact_id == b.declaration.transfer_id) &&
         r.ciphertext_bytes == b.declaration.ciphertext_bytes &&
         r.ciphertext_sha256 == b.declaration.ciphertext_sha256 &&
         r.transport == transport_name(b.selected_transport) && r.job_id == job_id && r.attempt == attempt;
}

// Whether the receive folder holds a binding or one of its side copies; none when that cannot be
// told.
std::optional<bool> holds_any_binding(fs_seam::FileSystem& fs, const fsys::path& folder) {
  // The side copies count as a binding because an interrupted replacement can leave one of them
  // without the main file. The first one found settles the answer; an error other than "not found"
  // met before that leaves it open.
  const fsys::path binding = folder / binding_file_name;
  const auto side = state_file::side_files_replacing_extension(binding);
  for (const fsys::path& p : {binding, side.temporary, side.backup}) {
    auto st = fs.status(p);
    if (st) return true;
    if (!st.error().not_found()) return std::nullopt;
  }
  return false;
}

bool is_receive_name(const std::string& name) { return name.size() >= 4 && name.rfind("p2p-", 0) == 0; }

// A receive folder being retired is first renamed out of the receive names, so that a removal
// stopped half-way (its binding already gone) leaves a name the next retire still removes.
constexpr std::string_view retired_prefix = ".retired-";
// For example, ".retired-p2p-7" is a retired name, while ".retired-" alone and ".retired-x" are
// not. A retired name never passes is_receive_name, since it does not begin with "p2p-", so
// recovery cannot pick up a half-removed folder.
bool is_retired_name(const std::string& name) {
  return name.size() > retired_prefix.size() && name.starts_with(retired_prefix) &&
         is_receive_name(name.substr(retired_prefix.size()));
}

// A fixed order makes the outcome, such as which bad folder is met first, independent of the order
// in which the file system lists entries.
std::vector<fs_seam::DirectoryEntry> by_name(std::vector<fs_seam::DirectoryEntry> v) {
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return v;
}

}  // namespace

fsys::path remote_render_operation_dir(const fsys::path& workspace, std::string_view operation_id) {
  return workspace / "operations" / ("remote-render-" + std::string(operation_id));
}

// Works in two passes. The first judges every entry and only collects folders, so a mismatch found
// there ends the call before any folder is renamed or removed; the second removes what was
// collected.
Status<RemoteRenderStepFailure> retire_output_custody(fs_seam::FileSystem& fs, const fsys::path& workspace,
                                                      const RemoteRenderAuthorityView& authority) {
  constexpr const char* phase = "custody_retire";
  auto mismatch = [&] { return fail(step_failure("authority_mismatch", phase)); };
  auto unavailable = [&] { return fail(step_failure("private_workspace_unavailable", phase)); };
  if (!authority.job) return mismatch();
  const fsys::path op = remote_render_operation_dir(workspace, authority.operation_id);
  auto st = fs.status(op);
  if (!st) return unavailable();
  if (st->type != EntryType::directory) return mismatch();
  auto canonical_op = fs.canonical(op);
  if (!canonical_op) return mismatch();
  auto entries = fs.list_directory(*canonical_op);
  if (!entries) return unavailable();
  // Every receive of the recorded job at the recorded attempt or an earlier one goes, ready or
  // not: the job has moved on, so none of them can be completed any more. A folder of a later
  // attempt (its journal write lost) is left to that attempt, and one killed before its first
  // binding holds nothing. Links, other entries, damaged bindings and other jobs' folders are
  // not this operation's to remove.
  const auto& job = *authority.job;
  std::vector<fsys::path> collected, leftovers;
  for (const auto& e : by_name(std::move(*entries))) {
    if (is_retired_name(e.name)) {
      auto lst = fs.status(*canonical_op / e.name);
      if (!lst || lst->type != EntryType::directory) return mismatch();
      leftovers.push_back(*canonical_op / e.name);
      continue;
    }
    if (!is_receive_name(e.name)) continue;
    const fsys::path folder = *canonical_op / e.name;
    auto est = fs.status(folder);
    if (!est || est->type != EntryType::directory) return mismatch();
    auto has_binding = holds_any_binding(fs, folder);
    if (!has_binding) return unavailable();
    if (!*has_binding) continue;
    auto binding = load_p2p_workspace_binding(fs, folder / binding_file_name);
    // One binding that cannot be loaded, has no render job or belongs to another job refuses the
    // whole retire, not just its own folder.
    if (!binding || !binding->render_job || binding->render_job->job_id != job.job_id) return mismatch();
    // With the job at attempt 3, folders of attempts 1, 2 and 3 are collected and one of attempt 4
    // stays.
    if (binding->render_job->attempt > job.attempt) continue;
    collected.push_back(folder);
  }
  // Leftovers go first: an old ".retired-p2p-7" would otherwise block the rename of a present
  // "p2p-7", which must not replace anything.
  for (const auto& folder : leftovers)
    if (!node_runtime::remove_directory_safely(fs, *canonical_op, folder)) return unavailable();
  for (const auto& folder : collected) {
    auto canonical = fs.canonical(folder);
    // The resolved path must still be a direct child of the operation folder, so nothing outside
    // it is renamed or deleted.
    if (!canonical || canonical->parent_path() != *canonical_op) return mismatch();
    const fsys::path retired = *canonical_op / (std::string(retired_prefix) + canonical->filename().string());
    // The sync comes before the deletion so that the new name is on disk first; otherwise a crash
    // could bring back the receive name on a folder already partly emptied. A failure returns at
    // once, and folders already removed stay removed.
    if (!fs.rename_no_replace(*canonical, retired) || !fs.sync_directory(*canonical_op)) return unavailable();
    if (!node_runtime::remove_directory_safely(fs, *canonical_op, retired)) return unavailable();
  }
  return {};
}

// Returns the one ready receive that fits the job's output and attempt, or an empty result as
// success when no folder fits. Folders of other attempts or artifacts are passed over, but a
// fitting folder that contradicts the journal or lacks its ciphertext is a mismatch.
Result<std::optional<ReceivedInput>, RemoteRenderStepFailure> recover_output_custody(
    fs_seam::FileSystem& fs, const fsys::path& workspace, const RemoteRenderAuthorityView& authority,
    const RemoteRenderJobView& job) {
  constexpr const char* phase = "custody_recovery";
  auto mismatch = [&] { return fail(step_failure("authority_mismatch", phase)); };
  auto unavailable = [&] { return fail(step_failure("private_workspace_unavailable", phase)); };
  if (!job.output) return mismatch();
  const fsys::path op = remote_render_operation_dir(workspace, authority.operation_id);
  auto st = fs.status(op);
  if (!st) return unavailable();
  if (st->type != EntryType::directory) return mismatch();
  auto canonical_op = fs.canonical(op);
  auto canonical_ops = fs.canonical(workspace / "operations");
  // The operation folder must resolve to a direct child of the workspace's "operations" folder,
  // which refuses one that leads elsewhere.
  if (!canonical_op || !canonical_ops || canonical_op->parent_path() != *canonical_ops) return mismatch();
  auto entries = fs.list_directory(*canonical_op);
  if (!entries) return unavailable();
  std::optional<ReceivedInput> found;
  for (const auto& e : by_name(std::move(*entries))) {
    if (!is_receive_name(e.name)) continue;
    const fsys::path folder = *canonical_op / e.name;
    auto est = fs.status(folder);
    if (!est) return mismatch();
    if (est->type != EntryType::directory) continue;
    auto canonical = fs.canonical(folder);
    if (!canonical || canonical->parent_path() != *canonical_op) return mismatch();
    auto has_binding = holds_any_binding(fs, *canonical);
    if (!has_binding) return unavailable();
    if (!*has_binding) continue;  // stopped before its first binding: nothing received there
    auto binding = load_p2p_workspace_binding(fs, *canonical / binding_file_name);
    if (!binding) return mismatch();
    const auto& b = *binding;
    const RenderJobReference wanted{job.job_id, job.attempt};
    if (!(b.receipt_ready && b.artifact_id == job.output->artifact_id &&
          b.declaration.transfer_id == job.output->artifact_id &&
          b.declaration.ciphertext_sha256 == job.output->artifact_sha256 && b.render_job && *b.render_job == wanted))
      continue;
    if (!b.selected_transport) return mismatch();
    // The journal's record may be absent; the binding then stands by itself. When present, it must
    // agree on session, generation, size, digest and transport as well.
    if (authority.output_custody && !agrees(*authority.output_custody, b, job.job_id, job.attempt, false))
      return mismatch();
    const fsys::path final_path = *canonical / "ciphertext.age";
    auto fst = fs.status(final_path);
    // A second fitting folder is refused rather than chosen between: if "p2p-a" already set found,
    // a fitting "p2p-b" ends in a mismatch.
    if (!fst || fst->type != EntryType::regular || fst->size != b.declaration.ciphertext_bytes || found)
      return mismatch();
    found = ReceivedInput{b.artifact_id, b.declaration, final_path, b.render_job, b.selected_transport};
  }
  return found;
}

// Clears the other receives of the current attempt once the journal names the session to keep.
// False means that the pass could not start or that some folder could not be judged or removed;
// the loop goes on after such a folder so the rest are still cleared.
bool remove_abandoned_receives(fs_seam::FileSystem& fs, const fsys::path& workspace,
                               const RemoteRenderAuthorityView& authority) {
  if (!authority.job || !authority.output_custody) return false;
  const auto& job = *authority.job;
  const OutputCustodyRecord& custody = *authority.output_custody;
  // A record from another job or attempt names the wrong session to keep, so nothing is removed on
  // its word.
  if (custody.job_id != job.job_id || custody.attempt != job.attempt) return false;
  const fsys::path op = remote_render_operation_dir(workspace, authority.operation_id);
  auto st = fs.status(op);
  if (!st || st->type != EntryType::directory) return false;
  auto canonical_op = fs.canonical(op);
  if (!canonical_op) return false;
  auto entries = fs.list_directory(*canonical_op);
  if (!entries) return false;
  const std::string kept = "p2p-" + custody.session_id;
  bool clean = true;
  for (const auto& e : by_name(std::move(*entries))) {
    const fsys::path folder = *canonical_op / e.name;
    auto est = fs.status(folder);
    if (!est || est->type != EntryType::directory) continue;
    if (is_retired_name(e.name)) {
      // The removal stands before clean in the expression so that it still runs after an earlier
      // failure has set clean to false.
      clean = node_runtime::remove_directory_safely(fs, *canonical_op, folder) && clean;
      continue;
    }
    if (!is_receive_name(e.name) || e.name == kept) continue;
    auto has_binding = holds_any_binding(fs, folder);
    if (!has_binding) {
      clean = false;
      continue;
    }
    if (*has_binding) {
      auto binding = peek_p2p_workspace_binding(fs, folder / binding_file_name);
      // A folder with a binding goes only when that binding is readable, not ready and of exactly
      // this job and attempt. A folder without any binding goes too, unlike in
      // retire_output_custody, which leaves it.
      if (!binding || binding->receipt_ready || !binding->render_job || binding->render_job->job_id != job.job_id ||
          binding->render_job->attempt != job.attempt)
        continue;
    }
    // Out of the receive names first, as the retire does, so a removal stopped half-way leaves a
    // name the next pass still removes.
    const fsys::path retired = *canonical_op / (std::string(retired_prefix) + e.name);
    // Each step runs only if the one before it succeeded, so nothing is deleted under its receive
    // name.
    if (!fs.rename_no_replace(folder, retired) || !fs.sync_directory(*canonical_op) ||
        !node_runtime::remove_directory_safely(fs, *canonical_op, retired))
      clean = false;
  }
  return clean;
}

// Moves a received input to the claim's attempt without receiving it again. The input, the claim
// and the binding on disk must all describe the same ciphertext, and the claim must be exactly one
// attempt ahead: from attempt 2, a claim for 3 is accepted and one for 4 refused.
Status<NodeFailureCode> rebind_workspace_to_new_attempt(fs_seam::FileSystem& fs, ReceivedInput& input,
                                                        const NodeClaimView& claim) {
  constexpr auto refused = NodeFailureCode::input_receive_failed;
  if (!input.render_job || input.render_job->job_id != claim.job_id) return fail(refused);
  // At 4294967295 the addition below would wrap to 0, so the largest attempt is refused first.
  if (input.render_job->attempt == std::numeric_limits<std::uint32_t>::max()) return fail(refused);
  const std::uint32_t next = input.render_job->attempt + 1;
  if (next != claim.attempt) return fail(refused);
  if (input.transfer_id != claim.input_artifact_id) return fail(refused);
  if (input.declaration != claim.expected) return fail(refused);
  const fsys::path folder = input.ciphertext_path.parent_path();
  if (folder.empty() || input.ciphertext_path.filename() != "ciphertext.age") return fail(refused);
  const fsys::path binding_path = folder / binding_file_name;
  auto loaded = load_p2p_workspace_binding(fs, binding_path);
  if (!loaded) return fail(refused);
  if (!input.transport) return fail(refused);
  const auto& b = *loaded;
  if (!validate_p2p_workspace_binding(b) || !b.receipt_ready || b.artifact_id != input.transfer_id || !b.render_job ||
      *b.render_job != *input.render_job || b.declaration != input.declaration ||
      b.selected_transport != input.transport)
    return fail(refused);
  // Copying the loaded binding keeps its session, receipt and declaration; only the render job
  // changes.
  P2pWorkspaceBinding rebound = b;
  rebound.render_job = RenderJobReference{claim.job_id, next};
  // One rename: the temporary replaces the binding directly, so no moment leaves a backup and a
  // temporary that no load would accept together.
  state_file::ReplacePlan plan;
  plan.temporary = state_file::side_files_replacing_extension(binding_path).temporary;
  plan.flush = true;
  if (!state_file::replace(fs, binding_path, write_p2p_workspace_binding_json(rebound), plan))
    return fail(NodeFailureCode::reservation_invalid);
  // The input in memory follows only after the binding is replaced; when the replacement reports
  // failure it keeps the old attempt.
  input.render_job = rebound.render_job;
  return {};
}

}  // namespace brisel::p2p_handoff
