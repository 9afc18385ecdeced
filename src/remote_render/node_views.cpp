/*
 * Checks a job or a node registration against what this client expects, working on the given
 * records alone with no file or network access. A mismatch gives only an empty result or false,
 * without a reason.
 */
#include "remote_render/node_views.hpp"

#include "core/time.hpp"
#include "remote_render/checks.hpp"

namespace brisel::remote_render {

namespace {
bool is_time(std::string_view text) { return time::parse_rfc3339(text).has_value(); }
}  // namespace

std::optional<NodeJobSummary> node_job_summary_from_job(RemoteRenderJob job,
                                                        const node_runtime::ExecutionNodeRegistration& registration) {
  // The job must name both this registration's owner and its node; one matching alone is not
  // enough.
  if (job.owner_user_id != registration.owner_user_id || job.execution_node_id != registration.node_id)
    return std::nullopt;
  if (job.operation != "full_project_render" || job.engine_contract_version != "project-snapshot-v1")
    return std::nullopt;
  if (!is_safe_id(job.job_id) || !is_safe_id(job.requester_user_id) || !is_safe_id(job.project_id)) return std::nullopt;
  if (!is_time(job.requested_at) || !is_time(job.approval_expires_at)) return std::nullopt;
  // The strings are moved out of `job`, so the checks have to come first. The initializers are
  // positional and must follow the field order of `NodeJobSummary`.
  return NodeJobSummary{std::move(job.job_id),
                        std::move(job.requester_user_id),
                        std::move(job.project_id),
                        std::move(job.operation),
                        job.state,
                        job.attempt,
                        std::move(job.requested_at),
                        std::move(job.approval_expires_at),
                        std::move(job.lease_expires_at),
                        std::move(job.terminal_at),
                        std::move(job.safe_failure_code),
                        std::move(job.input_artifact_id)};
}

bool validate_node_registration(const node_runtime::ExecutionNodeRegistration& r,
                                std::string_view expected_capability_commitment) {
  // State and lease must agree: `available` without a lease end, or `busy` with one that parses as
  // a time. Another state fails.
  const bool lease_ok = (r.state == "available" && !r.lease_expires_at) ||
                        (r.state == "busy" && r.lease_expires_at && is_time(*r.lease_expires_at));
  return lease_ok && r.opt_in_version == 1 && r.capability_commitment == expected_capability_commitment &&
         r.engine_contract_version == "project-snapshot-v1" && is_safe_id(r.node_id) && is_safe_id(r.device_id) &&
         is_safe_id(r.owner_user_id) && is_time(r.last_seen_at);
}

}  // namespace brisel::remote_render
