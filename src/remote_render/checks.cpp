/*
 * Decides whether a remote render record obeys its rules, answering with a bool or with a
 * RenderStatus that carries a failure code and a phase. Text predicates for identifiers, digests
 * and times are the base, and the checks of input, job, custody and completion combine them.
 * operation_valid then ties the parts of one operation to each other, and
 * validate_remote_render_journal runs it over the list. check_job_progress stands beside these: it
 * compares two copies of a job and does not test either copy's own fields, so a received job needs
 * validate_remote_render_job too. Nothing here changes a record or keeps state between calls.
 */
#include "remote_render/checks.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <unordered_set>

#include "core/ids.hpp"
#include "core/time.hpp"

namespace brisel::remote_render {

namespace {

using S = RenderJobState;

// A job must carry these texts byte for byte, so changing one makes jobs already stored with the
// former text fail validation. The envelope text is tested twice, on the job and on its output.
constexpr std::string_view kOperation = "full_project_render";
constexpr std::string_view kContract = "project-snapshot-v1";
constexpr std::string_view kEnvelope = "brisel-age-x25519-v1";
constexpr std::string_view kOutputIntent = "project_snapshot_age";
// The one failure code an approved job may carry: its lease ran out and the job waits to be
// claimed again.
constexpr std::string_view kLeaseLost = "lease_expired_recoverable";

RenderStatus refuse(RemoteRenderFailureCode code, std::string_view phase) {
  return std::unexpected(failure(code, phase));
}

// Tests that the text parses and nothing more; a time in the past passes, and no two times are put
// in order.
bool is_time(std::string_view text) { return time::parse_rfc3339(text).has_value(); }
bool is_optional_time(const std::optional<std::string>& text) { return !text || is_time(*text); }

// Direct successors in the job's transition table.
std::span<const S> successors(S state) {
  // These arrays are static because the function returns a span over them; a local array would be
  // gone by the time the caller reads it.
  static constexpr std::array<S, 1> from_requested{S::awaiting_approval};
  static constexpr std::array<S, 4> from_awaiting{S::approved, S::rejected, S::cancelled, S::expired};
  static constexpr std::array<S, 4> from_approved{S::input_staging, S::cancelled, S::failed, S::expired};
  static constexpr std::array<S, 3> from_staging{S::running, S::cancelled, S::failed};
  static constexpr std::array<S, 3> from_running{S::output_verifying, S::cancelled, S::failed};
  static constexpr std::array<S, 3> from_verifying{S::output_packaging, S::cancelled, S::failed};
  static constexpr std::array<S, 3> from_packaging{S::committed, S::cancelled, S::failed};
  switch (state) {
    case S::requested: return from_requested;
    case S::awaiting_approval: return from_awaiting;
    case S::approved: return from_approved;
    case S::input_staging: return from_staging;
    case S::running: return from_running;
    case S::output_verifying: return from_verifying;
    case S::output_packaging: return from_packaging;
    // Committed, rejected, cancelled, failed and expired have no successors, so a search that
    // reaches one of them stops there.
    default: return {};
  }
}

// These four states need a lease in check_job_state_fields, and from them a job can fall back to
// approved when that lease is lost.
bool is_claimed_work(S state) {
  return state == S::input_staging || state == S::running || state == S::output_verifying ||
         state == S::output_packaging;
}

// The rules of a plain relative name path: no root, no drive, no backslash, no ".." and no
// leading "." component; empty and inner "." components are passed over.
bool is_plain_relative_path(std::string_view path) {
  if (path.empty() || path.size() > 512) return false;
  if (path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos) return false;
  // A letter followed by a colon counts as a drive, so "C:x" is refused while "1:x" is not. The
  // size test comes first to keep path[1] in range.
  if (path.size() >= 2 && path[1] == ':' && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return false;
  bool first = true;
  bool any_name = false;
  std::size_t start = 0;
  // The bound is inclusive so that the empty part after a trailing slash is visited too. For "a/"
  // the parts are "a" and "", then start becomes 3 and the loop ends. For "a//./b" they are "a",
  // "", "." and "b", and the path passes.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") return false;
    if (part == ".") {
      // "./a" is refused here, while in "a/./b" the dot comes after a name and is passed over.
      if (first) return false;
    } else if (!part.empty()) {
      any_name = true;
    }
    if (!part.empty()) first = false;
    start = end + 1;
  }
  return any_name;
}

}  // namespace

bool is_safe_id(std::string_view text) {
  // Explicit ranges keep the answer independent of the locale and refuse bytes outside ASCII. Dots
  // and slashes fail as well.
  return !text.empty() && text.size() <= 128 && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool is_digest(std::string_view text) {
  // Upper case is refused so that one digest has one spelling; the checks below compare digests as
  // plain text.
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_safe_failure_code(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  // A leading digit is refused, so "a3" passes and "3a" does not. The empty text has already been
  // turned away, which makes reading text[0] valid.
  if (!((text[0] >= 'a' && text[0] <= 'z') || text[0] == '_')) return false;
  return std::ranges::all_of(text, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool is_operation_id(std::string_view text) { return ids::parse_uuid(text).has_value(); }

RenderStatus validate_input_authority(const RemoteRenderInputAuthority& input) {
  bool ok = is_safe_id(input.execution_node_id) && is_safe_id(input.target_user_id) &&
            is_safe_id(input.target_device_id) && is_safe_id(input.project_id) && is_safe_id(input.input_revision_id) &&
            is_safe_id(input.input_artifact_id) && is_digest(input.expected_input_ciphertext_sha256);
  // Invite and claim identifiers are examined just for a quick handoff; with another kind of
  // authorization their content has no effect on the result.
  if (ok && input.authorization.kind == RemoteRenderAuthorization::Kind::quick_handoff)
    ok = is_safe_id(input.authorization.invite_id) && is_safe_id(input.authorization.claim_id);
  if (!ok) return refuse(RemoteRenderFailureCode::invalid_request, "input_authority");
  return {};
}

bool validate_render_output_authority(const RemoteRenderOutputAuthority& output) {
  return is_safe_id(output.artifact_id) && output.envelope_version == kEnvelope &&
         is_digest(output.ciphertext_sha256) && is_digest(output.provenance_commitment);
}

bool check_job_state_fields(const RemoteRenderJob& job) {
  // Attempt 0 marks a job that has not been claimed. The working states, committed and failed need
  // at least 1, while requested, awaiting approval, rejected and expired need 0.
  const bool first = job.attempt == 0;
  const bool approved = job.approved_at.has_value();
  const bool lease = job.lease_expires_at.has_value();
  const bool terminal = job.terminal_at.has_value();
  const bool code = job.safe_failure_code.has_value();
  const bool output = job.output.has_value();
  switch (job.state) {
    case S::requested:
    case S::awaiting_approval: return first && !approved && !lease && !terminal && !code && !output;
    case S::approved:
      // An approved job has three accepted shapes: attempt 0 with no lease and no code, a later
      // attempt with a lease and no code, or a later attempt without a lease whose code is
      // lease_expired_recoverable. An absent code compares unequal to that text, so attempt 1 with
      // neither lease nor code is refused.
      if (!approved || terminal || output) return false;
      if (first) return !lease && !code;
      return (lease && !code) || (!lease && job.safe_failure_code == kLeaseLost);
    case S::input_staging:
    case S::running:
    case S::output_verifying:
    case S::output_packaging: return !first && approved && lease && !terminal && !code && !output;
    case S::committed: return !first && approved && !lease && terminal && !code && output;
    case S::rejected: return first && !approved && !lease && terminal && code && !output;
    // Cancelling is possible before approval, so attempt 0 needs no approval time. From attempt 1
    // on, the job was claimed and must show one.
    case S::cancelled: return (first || approved) && !lease && terminal && code && !output;
    case S::failed: return !first && approved && !lease && terminal && code && !output;
    // A job may expire from approved before any claim, so an approval time is allowed.
    case S::expired: return first && !lease && terminal && code && !output;
  }
  // Reached when the state holds a value outside the enumerators; such a job is refused.
  return false;
}

// Depth-first search over the successor table. From approved to output_verifying it goes through
// input_staging and running and answers true. Since the table has no cycle, a state is not
// reachable from itself, and callers must treat equal states separately.
bool job_state_reachable(RenderJobState from, RenderJobState to) {
  // A state's number is its index here, so the arrays need one slot for each of the 12 states. A
  // state is marked when pushed and so enters the stack at most once, which keeps depth within 12.
  // Adding a state means enlarging both.
  std::array<bool, 12> visited{};
  std::array<S, 12> stack{};
  std::size_t depth = 0;
  stack[depth++] = from;
  visited[static_cast<std::size_t>(from)] = true;
  while (depth > 0) {
    S current = stack[--depth];
    for (S next : successors(current)) {
      if (next == to) return true;
      if (!visited[static_cast<std::size_t>(next)]) {
        visited[static_cast<std::size_t>(next)] = true;
        stack[depth++] = next;
      }
    }
  }
  return false;
}

RenderStatus validate_remote_render_job(const RemoteRenderJob& job, const RemoteRenderInputAuthority& input,
                                        const SessionIds& session) {
  // The input is checked first and its failure is returned unchanged; the job comparisons below
  // rely on its identifiers being well formed.
  if (auto checked = validate_input_authority(input); !checked) return checked;
  // The requester and the output's recipient device must both be the session's, while the owner is
  // the input's target user. Optional times, failure code and output are tested for form when
  // present, and check_job_state_fields then decides whether they may be present in this state.
  const bool ok = is_safe_id(job.job_id) && job.requester_user_id == session.user_id &&
                  job.requester_device_id == session.device_id && job.execution_node_id == input.execution_node_id &&
                  job.project_id == input.project_id && job.input_revision_id == input.input_revision_id &&
                  job.input_artifact_id == input.input_artifact_id &&
                  job.expected_input_ciphertext_sha256 == input.expected_input_ciphertext_sha256 &&
                  job.owner_user_id == input.target_user_id && job.operation == kOperation &&
                  job.engine_contract_version == kContract && job.render_spec.output_format == "wav" &&
                  job.render_spec.settings_authority == "source_project" &&
                  job.output_recipient_device_id == session.device_id && job.output_artifact_intent == kOutputIntent &&
                  job.expected_envelope_version == kEnvelope && is_time(job.requested_at) &&
                  is_time(job.approval_expires_at) && is_optional_time(job.approved_at) &&
                  is_optional_time(job.lease_expires_at) && is_optional_time(job.terminal_at) &&
                  (!job.safe_failure_code || is_safe_failure_code(*job.safe_failure_code)) &&
                  (!job.output || validate_render_output_authority(*job.output)) && check_job_state_fields(job);
  if (!ok) return refuse(RemoteRenderFailureCode::authority_mismatch, "job");
  return {};
}

// Here r is the recorded job and n the received one. Identity has to match first, then a terminal
// record is frozen, and after that the attempt numbers decide which state changes count as
// progress.
RenderStatus check_job_progress(const RemoteRenderJob& r, const RemoteRenderJob& n) {
  auto fail = [] { return refuse(RemoteRenderFailureCode::authority_mismatch, "job_progress"); };
  const bool same_identity = n.job_id == r.job_id && n.requester_user_id == r.requester_user_id &&
                             n.requester_device_id == r.requester_device_id && n.owner_user_id == r.owner_user_id &&
                             n.execution_node_id == r.execution_node_id && n.project_id == r.project_id &&
                             n.input_revision_id == r.input_revision_id && n.input_artifact_id == r.input_artifact_id &&
                             n.operation == r.operation && n.engine_contract_version == r.engine_contract_version &&
                             n.render_spec == r.render_spec &&
                             n.output_recipient_device_id == r.output_recipient_device_id &&
                             n.output_artifact_intent == r.output_artifact_intent &&
                             n.expected_envelope_version == r.expected_envelope_version &&
                             n.expected_input_ciphertext_sha256 == r.expected_input_ciphertext_sha256 &&
                             n.requested_at == r.requested_at && n.approval_expires_at == r.approval_expires_at;
  if (!same_identity) return fail();
  if (is_terminal(r.state)) {
    // An ended job accepts an identical copy, so reading it again is harmless, but a single
    // differing field is refused.
    if (n == r) return {};
    return fail();
  }
  if (n.attempt == r.attempt) {
    // States may be skipped, because the job can move several steps between two reads: running to
    // committed passes. When the state is unchanged the remaining fields are not compared, so a
    // renewed lease time passes.
    if (n.state == r.state || job_state_reachable(r.state, n.state)) return {};
    // The one backward step within an attempt: claimed work returns to approved after its lease
    // was lost. The missing lease and the exact code are both required, otherwise a plain
    // regression would pass.
    if (is_claimed_work(r.state) && r.attempt >= 1 && n.state == S::approved && !n.lease_expires_at &&
        n.safe_failure_code == kLeaseLost)
      return {};
    return fail();
  }
  // A higher attempt means the job was claimed again, so its state may lie behind the recorded
  // one: running at attempt 1 may be followed by input_staging at attempt 2. The states left to
  // the default need attempt 0 and cannot belong to a later attempt.
  if (n.attempt > r.attempt) {
    switch (n.state) {
      case S::approved:
      case S::input_staging:
      case S::running:
      case S::output_verifying:
      case S::output_packaging:
      case S::committed:
      case S::cancelled:
      case S::failed: return {};
      default: return fail();
    }
  }
  // What remains is a lower attempt, an older view of the job than the one recorded.
  return fail();
}

RemoteRenderSummary remote_render_summary(const PrivateRemoteRenderAuthority& operation) {
  RemoteRenderSummary summary;
  summary.operation_id = operation.operation_id;
  summary.consumer_intent = operation.local_intent.consumer_intent;
  summary.state = operation.local_state;
  if (operation.job) {
    summary.job_id = operation.job->job_id;
    summary.job_state = operation.job->state;
  }
  // A local failure code takes precedence over the job's, since an operation can fail here
  // although its job was committed.
  if (operation.local_failure_code)
    summary.safe_failure_code = operation.local_failure_code;
  else if (operation.job)
    summary.safe_failure_code = operation.job->safe_failure_code;
  return summary;
}

RenderStatus validate_local_intent(const RemoteRenderLocalIntent& intent) {
  bool ok = false;
  // A full export must carry none of the three plan fields; another intent must carry all three,
  // each well formed. A partly filled set fails in both branches.
  if (intent.consumer_intent == RemoteRenderConsumerIntent::remote_full_export) {
    ok = !intent.plan_fingerprint && !intent.unit_id && !intent.unit_output_relative_path;
  } else {
    ok = intent.plan_fingerprint && is_digest(*intent.plan_fingerprint) && intent.unit_id &&
         is_safe_id(*intent.unit_id) && intent.unit_output_relative_path &&
         is_plain_relative_path(*intent.unit_output_relative_path);
  }
  if (!ok) return refuse(RemoteRenderFailureCode::invalid_request, "local_intent");
  return {};
}

bool validate_output_custody(const PrivateOutputCustody& c) {
  return is_safe_id(c.job_id) && is_safe_id(c.session_id) && c.generation >= 1 && is_safe_id(c.artifact_id) &&
         c.attempt >= 1 && c.ciphertext_bytes >= 1 && is_digest(c.ciphertext_sha256) &&
         (c.transport == "p2p_direct" || c.transport == "p2p_turn");
}

// Ties held ciphertext to the output the job committed: same job, artifact, attempt and digest.
// Custody from attempt 1 does not match a job committed at attempt 2.
bool custody_matches_committed_output(const RemoteRenderJob& job, const PrivateOutputCustody& custody) {
  return job.state == S::committed && job.output && custody.job_id == job.job_id &&
         custody.artifact_id == job.output->artifact_id && custody.attempt == job.attempt &&
         custody.ciphertext_sha256 == job.output->ciphertext_sha256;
}

// True means refused. A code is accepted just in the terminal state and from this list, so
// "output_integrity_failed" on a cancelled operation is refused.
bool local_failure_code_refused(RemoteRenderLocalState state, std::string_view code) {
  static constexpr std::array<std::string_view, 4> allowed{"local_completion_abandoned", "server_job_contract_failed",
                                                           "output_integrity_failed", "output_authority_failed"};
  return !(state == RemoteRenderLocalState::terminal && std::ranges::find(allowed, code) != allowed.end());
}

std::string destination_child_text(std::string_view destination, std::string_view relative) {
  // Joining with an absolute right-hand path would discard the destination, so `relative` has to
  // be relative. operation_valid checks the intent, and with it the unit's path, before the
  // completion check joins it.
  std::filesystem::path joined = std::filesystem::path(std::string(destination)) / std::string(relative);
  return json::to_valid_utf8(joined.native());
}

// Judges the completion against the operation's intent, not against its job; operation_valid makes
// that second comparison.
bool validate_completion_authority(const PrivateRemoteRenderAuthority& operation) {
  if (!operation.completion) return false;
  const PrivateCompletionAuthority& c = *operation.completion;
  if (!(is_safe_id(c.artifact_id) && c.attempt >= 1 && is_safe_id(c.output_revision_id) && c.ciphertext_bytes >= 1 &&
        is_digest(c.ciphertext_sha256) && c.recipient_key_version >= 1 &&
        (c.committed_transport == "p2p_turn" || c.committed_transport == "p2p_direct" ||
         c.committed_transport == "artifact_relay") &&
        is_digest(c.package_manifest_commitment) && is_digest(c.source_fingerprint_commitment)))
    return false;
  // In these two stages no WAV exists yet, so neither its size nor its digest may be recorded.
  // From the following stage on both are required.
  const bool early =
      c.stage == PrivateCompletionStage::output_authorized || c.stage == PrivateCompletionStage::ciphertext_ready;
  if (early) {
    if (c.wav_bytes || c.wav_sha256) return false;
  } else if (!(c.wav_bytes && *c.wav_bytes >= 1 && c.wav_sha256 && is_digest(*c.wav_sha256))) {
    return false;
  }
  const RemoteRenderLocalIntent& intent = operation.local_intent;
  if (intent.consumer_intent == RemoteRenderConsumerIntent::remote_full_export) {
    if (c.result_kind != "verified_wav" || c.open_project || c.companion_audio) return false;
  } else {
    if (c.result_kind != "full_render_companion") return false;
    // The stored path must equal the one derived from the destination: "/m/a" requires
    // "/m/a/Portable/project.brisel.flp". An absent open_project compares unequal and is refused.
    if (c.open_project != destination_child_text(c.destination, "Portable/project.brisel.flp")) return false;
    // Stays empty when the intent has no unit path, in which case companion_audio must be absent
    // as well.
    std::optional<std::string> companion;
    if (intent.unit_output_relative_path)
      companion = destination_child_text(c.destination, *intent.unit_output_relative_path);
    if (c.companion_audio != companion) return false;
  }
  // An absolute local path begins at the root.
  if (c.destination.empty() || c.destination.front() != '/') return false;
  if (c.cleanup_pending && c.stage != PrivateCompletionStage::completed) return false;
  return true;
}

namespace {

// Parts are checked alone first, then against each other. The order matters: the completion check
// uses the intent's path, and the later blocks rely on the job having passed validation.
bool operation_valid(const PrivateRemoteRenderAuthority& op) {
  using L = RemoteRenderLocalState;
  if (op.schema_version != 1 || op.revision < 1) return false;
  if (!is_operation_id(op.operation_id)) return false;
  if (!validate_local_intent(op.local_intent) || !validate_input_authority(op.input)) return false;
  if (!is_safe_id(op.actor_user_id) || !is_safe_id(op.actor_device_id) || !is_digest(op.source_sha256)) return false;
  const PrivateInputProvenance& p = op.input_provenance;
  if (!is_digest(p.source_fingerprint_commitment) || !is_digest(p.package_manifest_commitment) ||
      p.ciphertext_bytes < 1 || p.recipient_key_version < 1)
    return false;
  if (op.output_custody && !validate_output_custody(*op.output_custody)) return false;
  if (op.terminal_cleanup_pending && op.local_state != L::cancelled && op.local_state != L::terminal) return false;
  if (op.local_failure_code && local_failure_code_refused(op.local_state, *op.local_failure_code)) return false;

  // The local state and the completion's stage must agree both ways: a completed operation needs a
  // completed stage, and a completed stage is refused under another local state.
  const bool finished = op.completion && op.completion->stage == PrivateCompletionStage::completed;
  if (op.local_state == L::completed) {
    if (!finished || !op.job || op.job->state != S::committed || !validate_completion_authority(op)) return false;
  } else {
    if (finished) return false;
    if (op.completion && !validate_completion_authority(op)) return false;
  }
  // The session is built from the operation's own actor, so a stored job is judged against whoever
  // started the operation, not whoever is signed in when the journal is read.
  if (op.job && !validate_remote_render_job(*op.job, op.input, SessionIds{op.actor_user_id, op.actor_device_id}))
    return false;

  switch (op.local_state) {
    case L::prepared:
      if (op.job || op.output_custody || op.completion) return false;
      break;
    case L::requested:
      if (!op.job) return false;
      break;
    case L::interrupted: break;
    case L::completed: break;
    case L::cancelled:
      if (op.job && op.job->state != S::cancelled) return false;
      break;
    case L::terminal: {
      if (!op.job) return false;
      const S s = op.job->state;
      // A committed job ends in terminal only with a local failure code explaining why its result
      // was not used. With server_job_contract_failed the job may be in whatever state it had,
      // because record_job_contract_failure leaves the recorded job as it was.
      const bool ok = op.local_failure_code == "server_job_contract_failed" || s == S::failed || s == S::expired ||
                      s == S::rejected || (s == S::committed && op.local_failure_code);
      if (!ok) return false;
      break;
    }
  }

  if (op.output_custody) {
    if (!op.job) return false;
    const RemoteRenderJob& job = *op.job;
    const PrivateOutputCustody& c = *op.output_custody;
    // The comparison leans on the declaration order of RenderJobState: states before committed
    // count as unfinished. Moving an enumerator would change which jobs may have custody.
    const bool running = job.state < S::committed && job.attempt >= 1 && c.job_id == job.job_id &&
                         c.attempt == job.attempt && !job.output;
    const bool committed = job.output && custody_matches_committed_output(job, c);
    if (!running && !committed) return false;
  }

  if (op.completion) {
    if (!op.job || !op.job->output || op.job->state != S::committed) return false;
    const PrivateCompletionAuthority& c = *op.completion;
    const RemoteRenderOutputAuthority& out = *op.job->output;
    // The completion must describe the very output the job committed; its manifest commitment is
    // matched with the output's provenance commitment.
    if (c.artifact_id != out.artifact_id || c.attempt != op.job->attempt ||
        c.ciphertext_sha256 != out.ciphertext_sha256 || c.package_manifest_commitment != out.provenance_commitment)
      return false;
  }
  return true;
}

}  // namespace

RenderStatus validate_remote_render_journal(const PrivateRemoteRenderJournal& journal) {
  auto fail = [] { return refuse(RemoteRenderFailureCode::contract_mismatch, "journal"); };
  if (journal.schema_version != 1 || journal.operations.size() > 16) return fail();
  // The set holds views into the journal's own strings, which stay in place because the journal is
  // const and outlives the loop.
  std::unordered_set<std::string_view> seen;
  for (const PrivateRemoteRenderAuthority& op : journal.operations) {
    // insert reports false for an identifier already seen. One duplicate or one invalid operation
    // refuses the whole journal, not just that entry.
    if (!seen.insert(op.operation_id).second) return fail();
    if (!operation_valid(op)) return fail();
  }
  return {};
}

}  // namespace brisel::remote_render
