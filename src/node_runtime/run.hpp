#pragma once
// The run of a claimed, received attempt: the FL Studio search and the node agent under lease
// renewals, the resume of an attempt whose result was already produced, the reconciliation with
// the service before anything is rendered, the terminal transition and the release of the
// attempt. Blocking: the page command runs it on the blocking pool.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "node_agent/agent.hpp"
#include "node_runtime/flows.hpp"
#include "node_runtime/startup.hpp"

namespace brisel::node_runtime {

// What the output step needs to reserve and deliver the output under the lease.
struct NodeOutputLease {
  std::string job_id;
  std::string reservation_path;
  std::string approved_at;
  std::string lease_expires_at;
  std::string lease_token;
  std::uint32_t attempt = 0;
};
std::optional<NodeOutputLease> new_node_output_lease(std::string job_id, std::uint32_t attempt,
                                                     std::string reservation_path, std::string approved_at,
                                                     std::string lease_expires_at, std::string lease_token,
                                                     time::UtcTime now);

struct RunSeams {
  // The FL Studio search: the render of the installation found, or any failure.
  std::function<Result<node_agent::RenderProject, NodeFailureCode>()> discover;
  // The input step of this attempt, with the received input if there is one.
  std::function<node_agent::MaterializeInput(const NodeJobClaim& claim, const std::optional<ReceivedNodeInput>& input)>
      materializer;
  // The output step under the output lease.
  std::function<node_agent::SendNodeOutput(const NodeOutputLease& lease)> output_sender;
};

Result<NodeJobOutput, NodeFailureCode> run_approved_job(session_broker::SessionBroker& broker,
                                                        NodeRuntimeService& runtime, const NodeRuntimePaths& paths,
                                                        const NodeRunCommandRequest& request, const RunSeams& seams);

}  // namespace brisel::node_runtime
