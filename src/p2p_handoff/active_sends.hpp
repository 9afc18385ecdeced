#pragma once
// The page's view of the peer-to-peer sends under way: the list of this user's and device's
// sends, and the cancel of one send, which sets its flag and tells how far its session settled.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "p2p_handoff/receive.hpp"
#include "p2p_handoff/runtime.hpp"

namespace brisel::p2p_handoff {

struct ActiveTransferSummary {
  std::string operation_id;
  std::optional<std::string> artifact_id;  // null while absent
  std::optional<std::string> session_id;   // null while no session is registered
  friend bool operator==(const ActiveTransferSummary&, const ActiveTransferSummary&) = default;
};

// The sends of the signed-in user and device, by operation id in byte order.
TResult<std::vector<ActiveTransferSummary>> list_active_p2p_handoff_transfers(HandoffP2pRuntime& runtime,
                                                                              CustodyService& service);

struct ActiveCancelOutcome {
  enum class State { cancellation_requested, cancelled, committed, not_active };
  State state = State::not_active;
  std::string operation_id;
  std::string artifact_id;  // cancelled and committed
  friend bool operator==(const ActiveCancelOutcome&, const ActiveCancelOutcome&) = default;
};
std::string write_active_cancel_outcome(const ActiveCancelOutcome& outcome);

// Sets the send's flag (for good) and reads how its session settled; an unknown id is
// "not_active" without a sign-in.
TResult<ActiveCancelOutcome> cancel_active_p2p_handoff_transfer(HandoffP2pRuntime& runtime,
                                                                const std::string& operation_id,
                                                                CustodyService& service);

}  // namespace brisel::p2p_handoff

// The list reply's element: absent members are written as null.
template <>
struct brisel::json::RecordTraits<brisel::p2p_handoff::ActiveTransferSummary> {
  using R = brisel::p2p_handoff::ActiveTransferSummary;
  static constexpr std::string_view name = "ActiveTransferSummary";
  static constexpr auto fields = std::tuple{field("operation_id", &R::operation_id),
                                            field("artifact_id", &R::artifact_id), field("session_id", &R::session_id)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};
