/*
 * The builders here share one set of ids and hashes, so their records fit together: input() feeds
 * operation(), requested() adds a job() to that, and completion() matches the output of a
 * committed job. Changing a literal in one builder therefore means changing its counterpart in the
 * others, or tests that expect a valid starting point will fail for the wrong reason.
 */
#pragma once
// Small valid remote render records for the tests to change one thing at a time.

#include <string>

#include "remote_render/checks.hpp"
#include "remote_render/records.hpp"

namespace brisel::remote_render::testing {

// Gives the length of a SHA-256 digest in hex. Pass a lower-case hex digit: the node list test
// shows 64 upper-case letters being refused.
inline std::string hex(char c) { return std::string(64, c); }

inline SessionIds session() { return {"user-a", "device-a"}; }

// The node, project, revision, artifact and hash here reappear in job(), and user-b is the job's
// owner.
inline RemoteRenderInputAuthority input() {
  return {"node-1",    "user-b", "device-b",    RemoteRenderAuthorization::friend_ground(),
          "project-1", "rev-1",  "artifact-in", hex('a')};
}

// A job that passes the job check with `input()` and `session()` in the given state.
inline RemoteRenderJob job(RenderJobState state = RenderJobState::awaiting_approval) {
  using S = RenderJobState;
  RemoteRenderJob j;
  j.job_id = "job-1";
  j.requester_user_id = "user-a";
  j.requester_device_id = "device-a";
  j.owner_user_id = "user-b";
  j.execution_node_id = "node-1";
  j.project_id = "project-1";
  j.input_revision_id = "rev-1";
  j.input_artifact_id = "artifact-in";
  j.operation = "full_project_render";
  j.engine_contract_version = "project-snapshot-v1";
  j.render_spec = {"wav", "source_project"};
  j.output_recipient_device_id = "device-a";
  j.output_artifact_intent = "project_snapshot_age";
  j.expected_envelope_version = "brisel-age-x25519-v1";
  j.expected_input_ciphertext_sha256 = hex('a');
  j.state = state;
  j.requested_at = "2026-01-01T00:00:00Z";
  j.approval_expires_at = "2026-01-01T01:00:00Z";
  // This range test depends on the declaration order of RenderJobState, so inserting or moving an
  // enumerator can change which jobs get an attempt and a lease.
  const bool claimed = state >= S::input_staging && state <= S::committed;
  // Approval time is left out for jobs still waiting and for those that ended without approval.
  // Cancelled and failed jobs do get one.
  if (state != S::requested && state != S::awaiting_approval && state != S::rejected && state != S::expired)
    j.approved_at = "2026-01-01T00:10:00Z";
  if (claimed || state == S::failed) j.attempt = 1;
  // A committed job keeps its attempt number but no longer has a lease.
  if (claimed && state != S::committed) j.lease_expires_at = "2026-01-01T00:20:00Z";
  if (is_terminal(state)) j.terminal_at = "2026-01-01T00:30:00Z";
  if (state == S::rejected) j.safe_failure_code = "owner_rejected";
  if (state == S::cancelled) j.safe_failure_code = "requester_cancelled";
  if (state == S::failed) j.safe_failure_code = "node_execution_failed";
  if (state == S::expired) j.safe_failure_code = "approval_expired";
  // The artifact id and both hashes come back in completion() as its artifact, ciphertext hash and
  // package manifest commitment.
  if (state == S::committed)
    j.output = RemoteRenderOutputAuthority{"artifact-out", "brisel-age-x25519-v1", hex('b'), hex('c')};
  return j;
}

// Pass an id when a test needs several operations, since the default is the same on each call.
inline PrivateRemoteRenderAuthority operation(std::string id = "3f1c2b7e-8d4a-4c1b-9e2f-0a1b2c3d4e5f") {
  PrivateRemoteRenderAuthority op;
  op.operation_id = std::move(id);
  op.actor_user_id = "user-a";
  op.actor_device_id = "device-a";
  op.local_state = RemoteRenderLocalState::prepared;
  op.local_intent = {RemoteRenderConsumerIntent::remote_full_export, std::nullopt, std::nullopt, std::nullopt};
  op.input = input();
  op.input_provenance = {hex('d'), hex('e'), 1024, 1};
  op.source_sha256 = hex('f');
  return op;
}

// Only the job follows the state argument; the local state stays requested even for a terminal
// job.
inline PrivateRemoteRenderAuthority requested(RenderJobState state = RenderJobState::awaiting_approval) {
  PrivateRemoteRenderAuthority op = operation();
  op.local_state = RemoteRenderLocalState::requested;
  op.job = job(state);
  return op;
}

// A completion fitting `job(committed)` at the stage given, for a full export.
inline PrivateCompletionAuthority completion(PrivateCompletionStage stage = PrivateCompletionStage::output_authorized) {
  PrivateCompletionAuthority c;
  c.stage = stage;
  c.artifact_id = "artifact-out";
  c.attempt = 1;
  c.output_revision_id = "rev-out";
  c.ciphertext_bytes = 2048;
  c.ciphertext_sha256 = hex('b');
  c.recipient_key_version = 1;
  c.committed_transport = "artifact_relay";
  c.package_manifest_commitment = hex('c');
  c.source_fingerprint_commitment = hex('d');
  // Stages are compared by declaration order. Before wav_verified the size and hash keep their
  // defaults, so an output_authorized completion carries no WAV facts.
  if (stage >= PrivateCompletionStage::wav_verified) {
    c.wav_bytes = 4096;
    c.wav_sha256 = hex('9');
  }
  c.result_kind = "verified_wav";
  c.destination = "/home/u/out.wav";
  // Of all the stages, only completed starts with cleanup still pending.
  c.cleanup_pending = stage == PrivateCompletionStage::completed;
  return c;
}

inline PrivateRemoteRenderJournal journal_of(std::vector<PrivateRemoteRenderAuthority> ops,
                                             std::uint64_t revision = 1) {
  return PrivateRemoteRenderJournal{1, revision, std::move(ops)};
}

}  // namespace brisel::remote_render::testing
