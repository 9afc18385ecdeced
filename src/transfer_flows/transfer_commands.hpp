#pragma once
// The page's transfer commands: the availability check, the send, the list of interrupted
// transfers, their cancel and restart, the incoming list and download, and the opening of a
// received workspace. The bodies take a FlowContext, so that tests run them as the commands do.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer_flows/incoming.hpp"
#include "transfer_flows/outgoing.hpp"

namespace brisel::desktop {
class App;
}
namespace brisel::session_broker {
class SessionBroker;
}
namespace brisel::commands {
struct CommandTable;
}

namespace brisel::encrypted_transfer {

struct CancelReply {
  std::string state;  // "cancelled" or "already_committed"
  std::optional<UploadProgress> progress;
};
struct RestartReply {
  std::string direction;  // "outgoing" or "incoming"
  std::optional<UploadProgress> progress;
  std::optional<IncomingTransferResult> result;
};

// The flows of the running client: its journal, the broker's requests and session, real waits,
// the progress event and the device key from the credential store.
FlowContext client_flow_context(desktop::App& app, session_broker::SessionBroker& broker);
// The same without an application (no progress events), for programs that run one flow. The
// context shares the broker with its caller.
FlowContext broker_flow_context(JournalContext journal, std::shared_ptr<session_broker::SessionBroker> broker);

TStatus ensure_outgoing_transfer_available(const FlowContext& ctx);
TResult<UploadProgress> send_encrypted_revision(const FlowContext& ctx, p2p_handoff::HandoffP2pRuntime& runtime,
                                                const SendRevisionRequest& request);
TResult<std::vector<InterruptedTransferSummary>> list_interrupted_transfers(const FlowContext& ctx);
TResult<CancelReply> cancel_interrupted_transfer(const FlowContext& ctx, std::string_view operation_id);
TResult<RestartReply> restart_interrupted_transfer(const FlowContext& ctx, p2p_handoff::HandoffP2pRuntime& runtime,
                                                   std::string_view operation_id);
TResult<IncomingTransferResult> download_incoming_handoff(const FlowContext& ctx,
                                                          p2p_handoff::HandoffP2pRuntime& runtime,
                                                          const IncomingHandoff& handoff,
                                                          const std::string& destination);

const commands::CommandTable& transfer_flow_command_table();

}  // namespace brisel::encrypted_transfer

namespace brisel::json {
template <>
struct RecordTraits<brisel::encrypted_transfer::CancelReply> {
  using R = brisel::encrypted_transfer::CancelReply;
  static constexpr std::string_view name = "CancelReply";
  static constexpr auto fields =
      std::tuple{field("state", &R::state), field("progress", &R::progress).omit_when_absent()};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};
template <>
struct RecordTraits<brisel::encrypted_transfer::RestartReply> {
  using R = brisel::encrypted_transfer::RestartReply;
  static constexpr std::string_view name = "RestartReply";
  static constexpr auto fields =
      std::tuple{field("direction", &R::direction), field("progress", &R::progress).omit_when_absent(),
                 field("result", &R::result).omit_when_absent()};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};
}  // namespace brisel::json
