/*
 * Builds the callable that the node agent runs to send one rendered output. Each call adapts the
 * agent's types to those of the delivery: requests go through the broker, the run's lease is
 * copied field by field, and the job's cancel flag is polled on a helper thread that cancels the
 * delivery's token. The manifest commitment comes back beside the output and reaches the agent's
 * slot only after a successful delivery.
 */
#include "node_runtime/output_step.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/poisonable_mutex.hpp"
#include "node_output/delivery.hpp"
#include "session_broker/broker.hpp"
#include "session_broker/requests.hpp"

namespace brisel::node_runtime {

namespace {

// Carries the job's cancel flag over to the delivery's token while the delivery runs: the flag
// is set by the page's cancel or by a refused lease renewal, from another thread.
class CancelBridge {
 public:
  // The watcher ends by itself after passing on one cancel; otherwise the jthread's destructor
  // requests the stop and joins. With a null flag it just waits for that stop.
  CancelBridge(node_agent::JobCancelFlag flag, runtime::CancellationToken token)
      : watcher_([flag = std::move(flag), token = std::move(token)](std::stop_token stop) {
          std::mutex m;
          std::condition_variable_any wake;
          std::unique_lock lock(m);
          while (!stop.stop_requested()) {
            if (flag && flag->load()) {
              token.cancel();
              return;
            }
            // Nothing notifies this condition and the predicate stays false, so the wait ends on
            // the timeout or on the stop request. A set flag is thus noticed within about 25 ms,
            // while the end of a delivery does not wait out the interval.
            wake.wait_for(lock, stop, std::chrono::milliseconds(25), [] { return false; });
          }
        }) {}

 private:
  std::jthread watcher_;
};

}  // namespace

node_agent::SendNodeOutput delivered_output_sender(session_broker::SessionBroker& broker, const NodeOutputLease& lease,
                                                   std::shared_ptr<node_output::NodeOutputP2pSender> p2p) {
  // The lease is copied and `p2p` is shared into the closure, but the broker is held by reference.
  return [&broker, lease, p2p = std::move(p2p)](
             const NodeJobRequest& request, const std::filesystem::path& rendered, NodeOutputKind kind,
             node_agent::CommitmentSlot& slot,
             const node_agent::JobCancelFlag& cancel) -> Result<NodeJobOutput, NodeFailureCode> {
    if (cancel && cancel->load()) return fail(NodeFailureCode::cancelled);
    runtime::PoisonableMutex<std::optional<std::string>> commitment;
    node_output::DeliveryContext ctx;
    ctx.call = [&broker](const std::string& method, const std::string& path, const session_broker::Headers& headers,
                         std::optional<std::string> body, std::optional<std::size_t> max_body) {
      return session_broker::authorized_request(broker, method, path, headers, std::move(body), max_body);
    };
    ctx.sender = p2p.get();
    ctx.output_commitment = &commitment;
    const node_output::LeaseContext delivery_lease{lease.job_id, lease.reservation_path, lease.approved_at,
                                                   lease.lease_token, lease.attempt};
    runtime::CancellationToken token;
    Result<NodeJobOutput, NodeFailureCode> output = fail(NodeFailureCode::output_send_failed);
    {
      // The inner scope joins the watcher before the result is looked at.
      const CancelBridge bridge(cancel, token);
      output = node_output::deliver_node_output(ctx, delivery_lease, request, {rendered, kind}, token);
    }
    if (!output) return output;
    auto taken = commitment.lock();
    // A delivery that succeeded without leaving a commitment counts as output_invalid, and the
    // slot stays untouched.
    if (taken.poisoned() || !taken->has_value()) return fail(NodeFailureCode::output_invalid);
    std::lock_guard lock(slot.lock);
    slot.value = std::exchange(*taken, std::nullopt);
    return output;
  };
}

}  // namespace brisel::node_runtime
