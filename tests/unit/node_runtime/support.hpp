/*
 * Builds records that agree with one another on one job: job-1, request req-1, artifact art-1,
 * attempt 1. Each call returns a fresh value, so a field changed in one test does not reach the
 * next. The pending result is built from a job record and the fixed output, so those two must
 * describe the same job.
 */
#pragma once
// Small valid node runtime records for the tests to change one thing at a time.

#include <string>

#include "node_records/records.hpp"

namespace brisel::node_runtime::testing {

// As long as a SHA-256 digest in hex; the letters a, b and c keep the digests below
// distinguishable.
inline std::string hex(char c) { return std::string(64, c); }

inline NodeJobRequest request() {
  return {1, "job-1", "req-1", "proj-1", "rev-1", "art-1", NodeJobOperation::render_full_project, "user-a", "device-b"};
}

inline NodeExecutionAuthority execution() {
  NodeExecutionAuthority e;
  e.attempt = 1;
  e.approved_at = "2026-01-01T00:00:00Z";
  e.expires_at = "2026-01-01T00:10:00Z";
  e.lease_expires_at = "2026-01-01T00:10:00Z";
  e.input_artifact = {"art-1", "brisel-age-x25519-v1", 1, 100, hex('a')};
  e.engine_contract_version = "project-snapshot-v1";
  e.output_reservation = {"device-a", "project_snapshot_age", "brisel-age-x25519-v1",
                          "/v1/render-jobs/job-1/output-artifact"};
  return e;
}

// Before the execution's lease ends.
inline time::UtcTime before_lease() { return *time::parse_rfc3339("2026-01-01T00:05:00Z"); }

inline NodeJobOutput output() {
  return {1, "job-1", "req-1", "rev-1", NodeOutputKind::full_project_render, "art-1", 10, hex('b')};
}

inline NodeJobRecord record(std::string job_id = "job-1", std::uint32_t attempt = 1,
                            NodeJobState state = NodeJobState::approved) {
  NodeJobRecord r;
  r.job_id = job_id;
  r.request_id = "req-1";
  r.attempt = attempt;
  r.approved_at = "2026-01-01T00:00:00Z";
  r.lease_expires_at = "2026-01-01T00:10:00Z";
  // Follows job_id, so a record for another job still carries its own path.
  r.reservation_path = "/v1/render-jobs/" + job_id + "/output-artifact";
  r.operation = NodeJobOperation::render_full_project;
  r.artifact_id = "art-1";
  r.state = state;
  return r;
}

inline PendingTerminalResult pending(const NodeJobRecord& r) {
  NodeJobOutput out = output();
  // Only the job id follows r; the request and artifact stay those of output().
  out.job_id = r.job_id;
  return {out, "brisel-age-x25519-v1", hex('c')};
}

}  // namespace brisel::node_runtime::testing
