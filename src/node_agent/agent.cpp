/*
 * Runs one claimed job from its checks to a finished journal record. The claim, its lease token
 * and the journal are checked first, and a refusal there leaves neither a record nor a workspace.
 * After that one record is carried through its states and written again at each change, while the
 * steps for input, render and output are functions supplied by the caller. Every failure inside
 * those steps comes back to a single place that records it, and the workspace is removed after
 * success and failure alike.
 */
#include "node_agent/agent.hpp"

#include <sys/stat.h>

#include <future>
#include <thread>

#include "core/time.hpp"
#include "node_records/journal.hpp"
#include "node_records/safe_removal.hpp"

namespace brisel::node_agent {

namespace fsys = std::filesystem;
using namespace node_runtime;

namespace {

// Checks the characters in pieces of at most 128, so a token of 200 is checked as 128 and 72. The
// length test comes first and bounds both pieces.
bool lease_token_form(std::string_view token) {
  return token.size() >= 32 && token.size() <= 256 && is_safe_id_str(token.substr(0, 128)) &&
         (token.size() <= 128 || is_safe_id_str(token.substr(128)));
}

// Compares whole components, not characters: /a/bc is not inside /a/b, while a folder counts as
// inside itself. Both paths should be canonical, since links and dots are not resolved here.
bool inside(const fsys::path& path, const fsys::path& folder) {
  auto p = path.begin();
  for (auto q = folder.begin(); q != folder.end(); ++q, ++p)
    if (p == path.end() || *p != *q) return false;
  return true;
}

// The render on its own thread, its cancel flag raised within 25 ms of the job's.
Result<std::pair<fsys::path, NodeOutputKind>, NodeFailureCode> run_watched_render(const NodeRenderSettings& settings,
                                                                                  NodeJobOperation operation,
                                                                                  const fsys::path& project,
                                                                                  const fsys::path& output_folder,
                                                                                  const JobCancelFlag& cancel) {
  if (operation != NodeJobOperation::render_full_project || !settings.wav)
    return fail(NodeFailureCode::unsupported_operation);
  if (!project.has_parent_path()) return fail(NodeFailureCode::reservation_invalid);
  BRISEL_TRY(auto source, node_file_sha256_hex(project));
  if (!settings.render) return fail(NodeFailureCode::invocation_failed);
  const std::string file_name = "render.wav";
  // The render takes a plain reference to a flag, but the job's flag may be null, so it gets one
  // of its own. It starts with the job's current value, so a cancel raised earlier is seen from
  // the start.
  auto render_cancel = std::make_shared<std::atomic<bool>>(cancel && cancel->load());
  // The settings are captured by reference, which holds because the thread is joined before this
  // function returns.
  std::packaged_task<bool()> task([&settings, project, source, output_folder, file_name, render_cancel] {
    try {
      return settings.render(project, source, output_folder, file_name, settings.time_limit, *render_cancel);
    } catch (...) {
      // An exception counts as a failed render, so done.get() below gives false instead of
      // throwing.
      return false;
    }
  });
  auto done = task.get_future();
  std::thread worker(std::move(task));
  // Raising the flag does not end the wait: the loop goes on until the render itself returns, so
  // no render is still writing when the workspace is removed.
  while (done.wait_for(std::chrono::milliseconds(25)) != std::future_status::ready)
    if (cancel && cancel->load()) render_cancel->exchange(true);
  worker.join();
  // A render that finished is kept even when the cancel flag rose as it ended; one that the
  // flag stopped, like every other failed render, is invocation_failed (the record of the
  // attempt still ends cancelled, since the flag is set).
  if (!done.get()) return fail(NodeFailureCode::invocation_failed);
  return std::pair{output_folder / file_name, NodeOutputKind::full_project_render};
}

}  // namespace

Status<NodeFailureCode> check_job_workspace_layout(const JobWorkspace& w) {
  constexpr auto invalid = NodeFailureCode::reservation_invalid;
  std::error_code ec;
  const fsys::path job = fsys::canonical(w.job_folder, ec);
  if (ec) return fail(invalid);
  const fsys::path encrypted = fsys::canonical(w.input_file.parent_path(), ec);
  if (ec) return fail(invalid);
  const fsys::path output = fsys::canonical(w.output_folder, ec);
  if (ec || !fsys::is_directory(output, ec)) return fail(invalid);
  // With job folder /r/j, the input folder /r/j/encrypted-input and the output /r/j/output pass.
  // An input folder at or below the output folder is refused, which keeps the input apart from the
  // results.
  if (!inside(encrypted, job) || !inside(output, job) || inside(encrypted, output)) return fail(invalid);
  if (!w.input_file.has_filename()) return fail(invalid);
  struct stat st {};
  // The input need not exist yet, as this check also runs before it is materialised. If something
  // is there, it must be a regular file; lstat shows a link as a link, so a link is refused.
  if (::lstat(w.input_file.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return fail(invalid);
    const fsys::path file = fsys::canonical(w.input_file, ec);
    if (ec || !inside(file, job)) return fail(invalid);
  }
  return {};
}

// The first failing test decides the code, so the order matters: form, then this node's state,
// then device and user, then the approval, and the file system last.
Status<NodeFailureCode> check_node_job_request(const NodeIdentity& identity, const NodeJobRequest& request,
                                               const NodeApproval& approval, const JobWorkspace& workspace) {
  if (request.schema_version != 1) return fail(NodeFailureCode::invalid_request);
  for (const std::string* id :
       {&request.job_id, &request.request_id, &request.project_id, &request.revision_id, &request.artifact_id})
    if (!is_safe_id_str(*id)) return fail(NodeFailureCode::invalid_request);
  if (!identity.enabled) return fail(NodeFailureCode::disabled);
  if (!identity.free_for_job) return fail(NodeFailureCode::unsupported_concurrency);
  if (request.target_device_id != identity.device_id || approval.approved_device_id != identity.device_id ||
      approval.approved_by_user_id != identity.user_id)
    return fail(NodeFailureCode::device_mismatch);
  if (approval.job_id != request.job_id) return fail(NodeFailureCode::approval_mismatch);
  // The digest ties the approval to the request's contents. Matching job identifiers alone would
  // let an approval serve a request that was changed afterwards.
  if (approval.request_digest_sha256 != node_job_request_digest(request))
    return fail(NodeFailureCode::approval_mismatch);
  return check_job_workspace_layout(workspace);
}

Result<NodeAgentOutcome, NodeFailureCode> run_node_agent(const NodeAgentInputs& in) {
  const NodeJobRequest& request = in.claim.node_job_request;
  const NodeExecutionAuthority& execution = in.claim.execution;
  if (!check_node_execution(request, execution, time::system_clock().now()))
    return fail(NodeFailureCode::invalid_request);
  if (!lease_token_form(in.claim.lease_token)) return fail(NodeFailureCode::invalid_request);
  BRISEL_TRY(auto records, load_node_journal(in.journal, in.journal_seams));
  // The same job may run again under a new attempt number: a record for attempt 1 refuses a second
  // attempt 1 but admits attempt 2.
  for (const auto& r : records)
    if (r.job_id == request.job_id && r.attempt == execution.attempt) return fail(NodeFailureCode::invalid_request);
  BRISEL_TRY(auto workspace, create_job_workspace(in.workspace_root, request.job_id));

  NodeJobRecord record;
  record.job_id = request.job_id;
  record.request_id = request.request_id;
  record.attempt = execution.attempt;
  record.approved_at = execution.approved_at;
  record.lease_expires_at = execution.lease_expires_at;
  record.reservation_path = execution.output_reservation.reservation_path;
  record.operation = request.operation;
  record.artifact_id = request.artifact_id;
  record.state = NodeJobState::awaiting_approval;

  auto cancelled = [&] { return in.cancel && in.cancel->load(); };
  auto progress = [&](int index) -> Status<NodeFailureCode> {
    if (!in.progress) return fail(NodeFailureCode::output_send_failed);
    return in.progress(index);
  };

  CommitmentSlot slot;
  std::optional<std::string> commitment;
  // The steps sit in a lambda so that each early return leads to the code below it, which records
  // the failure and removes the workspace. A return from the outer function here would skip both.
  auto work = [&]() -> Result<NodeJobOutput, NodeFailureCode> {
    if (auto checked = check_node_job_request(in.identity, request, in.claim.node_approval, workspace); !checked)
      return fail(checked.error());
    record.state = NodeJobState::approved;
    // The journal first hears of this attempt here, as approved; if the check above fails, its
    // first entry is the failure instead.
    BRISEL_TRY_VOID(upsert_journal_record(in.journal, records, record, in.journal_seams));
    if (cancelled()) return fail(NodeFailureCode::cancelled);
    BRISEL_TRY_VOID(progress(0));
    if (!in.materialize) return fail(NodeFailureCode::input_receive_failed);
    BRISEL_TRY(auto project, in.materialize(request, workspace.input_file, workspace.decrypted_folder, in.cancel));
    // The path comes from a supplied function, so it must prove to be a regular file below the
    // decrypted folder before it is rendered.
    BRISEL_TRY_VOID(check_file_within(workspace.decrypted_folder, project, true));
    if (record.state != NodeJobState::approved && record.state != NodeJobState::interrupted)
      return fail(NodeFailureCode::invalid_request);
    record.state = NodeJobState::running;
    // Written before the render starts, so a process that stops during the render leaves a running
    // record behind.
    BRISEL_TRY_VOID(upsert_journal_record(in.journal, records, record, in.journal_seams));
    BRISEL_TRY_VOID(progress(1));
    BRISEL_TRY(auto rendered,
               run_watched_render(in.render, request.operation, project, workspace.output_folder, in.cancel));
    BRISEL_TRY_VOID(progress(2));
    BRISEL_TRY_VOID(check_file_within(workspace.output_folder, rendered.first, true));
    if (rendered.second != output_kind_for(request.operation)) return fail(NodeFailureCode::output_invalid);
    BRISEL_TRY_VOID(progress(3));
    if (!in.send_output) return fail(NodeFailureCode::output_send_failed);
    BRISEL_TRY(auto output, in.send_output(request, rendered.first, rendered.second, slot, in.cancel));
    if (!check_output_matches_request(request, output)) return fail(NodeFailureCode::output_invalid);
    if (record.state != NodeJobState::running) return fail(NodeFailureCode::invalid_request);
    {
      std::lock_guard lock(slot.lock);
      // Takes the value under the lock and leaves the slot empty. A missing or empty commitment
      // fails the job, since the pending result stored below needs it.
      commitment = std::exchange(slot.value, std::nullopt);
    }
    if (!commitment || commitment->empty()) return fail(NodeFailureCode::output_invalid);
    // The succeeded state and the result to report reach the journal in one write, so that no
    // stop of the process leaves a succeeded record without its pending result (a record that
    // no later run could finish or run again).
    record.state = NodeJobState::succeeded;
    record.artifact_id = output.artifact_id;
    record.digest_commitment = output.artifact_sha256;
    record.pending_terminal = PendingTerminalResult{output, std::string(envelope_version_text), *commitment};
    if (!check_node_job_record(record)) {
      // The record is written once more below as failed or cancelled, and it must not carry a
      // result to report then.
      record.pending_terminal.reset();
      return fail(NodeFailureCode::journal_unavailable);
    }
    BRISEL_TRY_VOID(upsert_journal_record(in.journal, records, record, in.journal_seams));
    return output;
  };

  auto output = work();
  if (!output) {
    // The cancel flag outweighs the error: a render stopped by it returns invocation_failed, and
    // the record then has state cancelled with invocation_failed as its failure code.
    record.state =
        (cancelled() || output.error() == NodeFailureCode::cancelled) ? NodeJobState::cancelled : NodeJobState::failed;
    record.safe_failure_code = std::string(node_failure_code_name(output.error()));
    (void)upsert_journal_record(in.journal, records, record, in.journal_seams);
  }
  const bool removed = remove_job_workspace(workspace).has_value();
  if (!output) return fail(output.error());
  // Leftover files do not undo a delivered output: the state stays succeeded, and only the code
  // cleanup_pending marks the folder that remains.
  if (!removed) {
    record.safe_failure_code = "cleanup_pending";
    (void)upsert_journal_record(in.journal, records, record, in.journal_seams);
  }
  // Reading the commitment needs no test here, because work gives an output only after finding it
  // present and not empty.
  return NodeAgentOutcome{std::move(*output), std::move(*commitment)};
}

}  // namespace brisel::node_agent
