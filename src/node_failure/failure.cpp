/*
 * Gives each failure code its fixed text. The node agent stores this text in the job journal as
 * the record's failure code, so a changed spelling also changes what new records contain.
 */
#include "node_failure/failure.hpp"

namespace brisel::node_runtime {

std::string_view node_failure_code_name(NodeFailureCode code) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // code added without a text.
  switch (code) {
    case NodeFailureCode::disabled: return "disabled";
    case NodeFailureCode::unsupported_concurrency: return "unsupported_concurrency";
    case NodeFailureCode::invalid_request: return "invalid_request";
    case NodeFailureCode::device_mismatch: return "device_mismatch";
    case NodeFailureCode::approval_mismatch: return "approval_mismatch";
    case NodeFailureCode::reservation_invalid: return "reservation_invalid";
    case NodeFailureCode::journal_unavailable: return "journal_unavailable";
    case NodeFailureCode::input_receive_interrupted: return "input_receive_interrupted";
    case NodeFailureCode::input_receive_failed: return "input_receive_failed";
    case NodeFailureCode::invocation_failed: return "invocation_failed";
    case NodeFailureCode::output_invalid: return "output_invalid";
    case NodeFailureCode::output_send_failed: return "output_send_failed";
    case NodeFailureCode::cancelled: return "cancelled";
    case NodeFailureCode::cleanup_failed: return "cleanup_failed";
    case NodeFailureCode::unsupported_operation: return "unsupported_operation";
    case NodeFailureCode::claim_released: return "claim_released";
  }
  // Reached only by a value outside the enumerators, such as one cast from a number; it gets a
  // valid text instead of undefined behaviour.
  return "unsupported_operation";
}

}  // namespace brisel::node_runtime
