#include "p2p_handoff/commands.hpp"

#include "core/runtime/runtime.hpp"
#include "desktop/application.hpp"
#include "desktop/command_binding.hpp"
#include "encrypted_transfer/transfer_commands.hpp"
#include "p2p_handoff/runtime.hpp"
#include "session_broker/broker.hpp"

namespace brisel::p2p_handoff {
namespace {

struct RetainedCustodySummary {
  std::string session_id;
  std::string artifact_id;
  std::string transport;
  std::uint64_t ciphertext_bytes = 0;
  std::string created_at;
  std::string state;
};

struct DiscardArgs {
  std::string artifactId;  // NOLINT
};

}  // namespace
}  // namespace brisel::p2p_handoff

namespace brisel::json {
template <>
struct RecordTraits<brisel::p2p_handoff::RetainedCustodySummary> {
  using R = brisel::p2p_handoff::RetainedCustodySummary;
  static constexpr std::string_view name = "RetainedCustodySummary";
  static constexpr auto fields =
      std::tuple{field("session_id", &R::session_id), field("artifact_id", &R::artifact_id),
                 field("transport", &R::transport), field("ciphertext_bytes", &R::ciphertext_bytes),
                 field("created_at", &R::created_at), field("state", &R::state)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};
template <>
struct RecordTraits<brisel::p2p_handoff::DiscardArgs> {
  using R = brisel::p2p_handoff::DiscardArgs;
  static constexpr std::string_view name = "DiscardArgs";
  static constexpr auto fields = std::tuple{field("artifactId", &R::artifactId)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};
}  // namespace brisel::json

namespace brisel::p2p_handoff {
namespace {

using Broker = session_broker::SessionBroker;
using encrypted_transfer::TransferActor;

TResult<TransferActor> signed_in(desktop::App& app, Broker& broker) {
  auto actor = encrypted_transfer::client_flow_context(app, broker).current_actor();
  if (!actor) return fail(encrypted_transfer::wrap_transfer_outcome_unknown(actor.error()));
  return *actor;
}

TResult<std::vector<RetainedCustodySummary>> list_retained_command(desktop::App& app, Broker& broker,
                                                                   HandoffP2pRuntime& runtime) {
  BRISEL_TRY(TransferActor actor, signed_in(app, broker));
  BRISEL_TRY(auto entries, retained_custody_of(runtime.custody(), actor.user_id, actor.device_id));
  std::vector<RetainedCustodySummary> out;
  for (const auto& e : entries)
    out.push_back({e.session_id, e.artifact_id, std::string(committed_transport_name(e.transport)),
                   e.declaration.ciphertext_bytes, e.created_at,
                   e.authority_receipt_ready ? "committed" : "reconciliation_required"});
  return out;
}

TResult<bool> discard_command(desktop::App& app, Broker& broker, HandoffP2pRuntime& runtime, const DiscardArgs& a) {
  if (!p2p_transport::is_safe_id_str(a.artifactId)) return fail(p2p_outcome_unknown());
  BRISEL_TRY(TransferActor actor, signed_in(app, broker));
  return discard_retained_custody(runtime.custody(), fs_seam::real(), a.artifactId, actor.user_id, actor.device_id);
}

TransferFailure stopped(const runtime::TaskFailure&) { return p2p_outcome_unknown(); }

}  // namespace

const commands::CommandTable& custody_command_table() {
  using commands::row;
  using enum commands::Execution;
  // The discard removes a folder: both run on the blocking pool.
  static constexpr commands::CommandRow rows[] = {
      row<&list_retained_command>("list_retained_p2p_handoff_custody", task_blocking, {"broker", "p2p_handoff"}),
      row<&discard_command>("discard_retained_p2p_handoff_custody", task_blocking, {"broker", "p2p_handoff"}),
  };
  static constexpr commands::CommandTable table{"p2p_handoff", &commands::stopped<&stopped>, rows};
  return table;
}

}  // namespace brisel::p2p_handoff
