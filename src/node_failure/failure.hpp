#pragma once
// The execution node runtime's failure codes (also the results of the peer-to-peer receive into
// a directory and of the binding-file operations).

#include <cstdint>
#include <string_view>

namespace brisel::node_runtime {

enum class NodeFailureCode : std::uint8_t {
  disabled,
  unsupported_concurrency,
  invalid_request,
  device_mismatch,
  approval_mismatch,
  reservation_invalid,
  journal_unavailable,
  input_receive_interrupted,
  input_receive_failed,
  invocation_failed,
  output_invalid,
  output_send_failed,
  cancelled,
  cleanup_failed,
  unsupported_operation,
  // The claim was released after a time without use (see NodeRuntimeService::idle_claim_limit).
  claim_released,
};

std::string_view node_failure_code_name(NodeFailureCode code);

}  // namespace brisel::node_runtime
