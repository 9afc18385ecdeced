#pragma once
// The execution node's views of its own jobs and registration: a job listed for this node as
// the owner's job summary, and the check of the registration the service returns.

#include <string_view>

#include "node_records/registration.hpp"
#include "remote_render/records.hpp"

namespace brisel::remote_render {

// The summary of a job accepted for this node (its owner and node, the fixed contract, safe
// identifiers, readable times); nothing for any other job.
std::optional<NodeJobSummary> node_job_summary_from_job(RemoteRenderJob job,
                                                        const node_runtime::ExecutionNodeRegistration& registration);

// "available" without a lease or "busy" with one, opt-in version 1, the expected capability
// commitment, the fixed contract, safe identifiers and a readable last-seen time.
bool validate_node_registration(const node_runtime::ExecutionNodeRegistration& registration,
                                std::string_view expected_capability_commitment);

}  // namespace brisel::remote_render
