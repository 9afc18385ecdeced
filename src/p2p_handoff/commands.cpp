/*
 * Binds the page's custody commands to the functions that do the work. A command makes its own
 * service on the broker for the one call and returns a plain value, a record or a tagged reply.
 * The traits in the middle tell the JSON layer how arguments are read and replies written; they
 * stand between the two unnamed namespaces because they need the types above and must be declared
 * before the table's rows first use them. The table at the end ties each command name to its
 * function.
 */
#include "p2p_handoff/commands.hpp"

#include <nlohmann/json.hpp>

#include "core/runtime/runtime.hpp"
#include "desktop/application.hpp"
#include "desktop/command_binding.hpp"
#include "p2p_handoff/active_sends.hpp"
#include "p2p_handoff/app_service.hpp"
#include "p2p_handoff/runtime.hpp"
#include "session_broker/broker.hpp"

namespace brisel::p2p_handoff {
namespace {

// One element of the retained list. The transport and the state are texts here because
// list_retained_command has already turned the enum and the receipt flag into the page's words.
struct RetainedCustodySummary {
  std::string session_id;
  std::string artifact_id;
  std::string transport;
  std::uint64_t ciphertext_bytes = 0;
  std::string created_at;
  std::string state;
};

// One session that waits for this device. The byte count is the size declared for the ciphertext,
// not what has arrived.
struct PendingP2pHandoff {
  std::string session_id;
  std::string artifact_id;
  std::string initiator_device_id;
  std::uint32_t generation = 0;
  std::uint64_t ciphertext_bytes = 0;
  std::string expires_at;
};

// The argument structs keep the camel case of the page's argument keys, while the replies use
// snake case; the member names and the field strings in the traits are kept alike.
struct DiscardArgs {
  std::string artifactId;  // NOLINT
};
struct SessionArgs {
  std::string sessionId;  // NOLINT
};
struct OperationArgs {
  std::string operationId;  // NOLINT
};

// The tagged replies are written by their own writers (the tag first, then the variant's
// members); the page never sends them back.
template <class T, std::string (*Write)(const T&)>
struct WrittenReply {
  static std::expected<T, std::string> read(const json::Value&) { return std::unexpected("a reply is never read"); }
  // Parses the writer's own text, so both forms come from one source. The text must be valid JSON,
  // because the parse throws otherwise. nlohmann::json sorts object keys, so the order with the
  // tag first holds only in write_text.
  static json::Value write(const T& reply) { return json::Value(nlohmann::json::parse(Write(reply))); }
  static void write_text(const T& reply, std::string& out) { out += Write(reply); }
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
                 field("transport", &R::transport),   field("ciphertext_bytes", &R::ciphertext_bytes),
                 field("created_at", &R::created_at), field("state", &R::state)};
  // Replies take refuse for unknown members, whereas the argument records below take skip.
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};
template <>
struct RecordTraits<brisel::p2p_handoff::PendingP2pHandoff> {
  using R = brisel::p2p_handoff::PendingP2pHandoff;
  static constexpr std::string_view name = "PendingP2pHandoff";
  static constexpr auto fields = std::tuple{field("session_id", &R::session_id),
                                            field("artifact_id", &R::artifact_id),
                                            field("initiator_device_id", &R::initiator_device_id),
                                            field("generation", &R::generation),
                                            field("ciphertext_bytes", &R::ciphertext_bytes),
                                            field("expires_at", &R::expires_at)};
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
template <>
struct RecordTraits<brisel::p2p_handoff::SessionArgs> {
  using R = brisel::p2p_handoff::SessionArgs;
  static constexpr std::string_view name = "SessionArgs";
  static constexpr auto fields = std::tuple{field("sessionId", &R::sessionId)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};
template <>
struct RecordTraits<brisel::p2p_handoff::OperationArgs> {
  using R = brisel::p2p_handoff::OperationArgs;
  static constexpr std::string_view name = "OperationArgs";
  static constexpr auto fields = std::tuple{field("operationId", &R::operationId)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};
// The three tagged outcomes bypass the field lists: which members appear depends on the state, and
// a fixed list of fields cannot say that.
template <>
struct CustomTraits<brisel::p2p_handoff::PendingReceiveOutcome>
    : brisel::p2p_handoff::WrittenReply<brisel::p2p_handoff::PendingReceiveOutcome,
                                        &brisel::p2p_handoff::write_pending_receive_outcome> {};
template <>
struct CustomTraits<brisel::p2p_handoff::PendingCancelOutcome>
    : brisel::p2p_handoff::WrittenReply<brisel::p2p_handoff::PendingCancelOutcome,
                                        &brisel::p2p_handoff::write_pending_cancel_outcome> {};
template <>
struct CustomTraits<brisel::p2p_handoff::ActiveCancelOutcome>
    : brisel::p2p_handoff::WrittenReply<brisel::p2p_handoff::ActiveCancelOutcome,
                                        &brisel::p2p_handoff::write_active_cancel_outcome> {};
}  // namespace brisel::json

namespace brisel::p2p_handoff {
namespace {

using Broker = session_broker::SessionBroker;

// Lists from the table in memory, without a look at the disk. The actor comes first, since the
// entries are filtered by both user and device.
TResult<std::vector<RetainedCustodySummary>> list_retained_command(Broker& broker, HandoffP2pRuntime& runtime) {
  BRISEL_TRY(CustodyActor actor, broker_custody_actor(broker));
  BRISEL_TRY(auto entries, retained_custody_of(runtime.custody(), actor.user_id, actor.device_id));
  std::vector<RetainedCustodySummary> out;
  // An entry whose receipt is ready only in the workspace binding, not in the authority, shows as
  // "reconciliation_required". Its ciphertext is complete, but the authority has not recorded the
  // commit.
  for (const auto& e : entries)
    out.push_back({e.session_id, e.artifact_id, std::string(committed_transport_name(e.transport)),
                   e.declaration.ciphertext_bytes, e.created_at,
                   e.authority_receipt_ready ? "committed" : "reconciliation_required"});
  return out;
}

// Answers false, not an error, when the artifact is not retained or belongs to another user or
// device, so the page cannot tell these cases apart.
TResult<bool> discard_command(Broker& broker, HandoffP2pRuntime& runtime, const DiscardArgs& a) {
  // Checked here as well as in discard_retained_custody, so that a malformed id is refused before
  // the broker is asked for the session.
  if (!p2p_transport::is_safe_id_str(a.artifactId)) return fail(p2p_outcome_unknown());
  BRISEL_TRY(CustodyActor actor, broker_custody_actor(broker));
  return discard_retained_custody(runtime.custody(), fs_seam::real(), a.artifactId, actor.user_id, actor.device_id);
}

// Runs the whole receive inside the call. The order matters: the id is checked first, then the
// root is made or resolved, then the driver is required, and only after that is a service built.
TResult<PendingReceiveOutcome> receive_command(desktop::App& app, Broker& broker, HandoffP2pRuntime& runtime,
                                               const SessionArgs& a) {
  if (!p2p_transport::is_safe_id_str(a.sessionId)) return fail(p2p_outcome_unknown());
  BRISEL_TRY(CustodyDisk disk, client_custody_disk(app));
  BRISEL_TRY(std::filesystem::path root, p2p_custody_root(disk));
  // Without a receive driver nothing could arrive: refused before a folder is made.
  auto driver = runtime.receive_driver();
  if (!driver) return fail(p2p_outcome_unknown());
  auto service = broker_custody_service(broker);
  // The receive is built from a reference to the service and a bare driver pointer, so both locals
  // must live until this call has returned.
  return receive_pending_p2p_into_custody(runtime.custody(), disk, root, a.sessionId, *service,
                                          custody_receive_on(*service, driver.get(), runtime.node_service(), *disk.fs));
}

TResult<std::vector<PendingP2pHandoff>> list_pending_command(Broker& broker) {
  auto listed = broker_custody_service(broker)->list_pending_p2p_sessions();
  // The service's own reason is dropped; the page sees one unknown outcome for every failed
  // listing.
  if (!listed) return fail(p2p_outcome_unknown());
  std::vector<PendingP2pHandoff> out;
  // Sessions of a render job are left out. This agrees with the custody scan, which does not take
  // a binding with a render job for a handoff.
  for (const auto& s : *listed)
    if (!s.render_job)
      out.push_back({s.session_id, s.artifact_id, s.initiator_device_id, s.generation,
                     s.p2p_attempt.declaration.ciphertext_bytes, s.expires_at});
  return out;
}

// Passes on the disk rather than a resolved root, unlike receive_command, which needs the root for
// the receive itself.
TResult<PendingCancelOutcome> cancel_pending_command(desktop::App& app, Broker& broker, HandoffP2pRuntime& runtime,
                                                     const SessionArgs& a) {
  if (!p2p_transport::is_safe_id_str(a.sessionId)) return fail(p2p_outcome_unknown());
  BRISEL_TRY(CustodyDisk disk, client_custody_disk(app));
  return cancel_pending_p2p_handoff(runtime.custody(), disk, a.sessionId, *broker_custody_service(broker));
}

TResult<std::vector<ActiveTransferSummary>> list_active_command(Broker& broker, HandoffP2pRuntime& runtime) {
  // The temporary service lives to the end of the full expression, which covers the whole call.
  return list_active_p2p_handoff_transfers(runtime, *broker_custody_service(broker));
}

// The operation id serves as a table key and is echoed in the reply. An unknown one ends as
// "not_active" before the service is used.
TResult<ActiveCancelOutcome> cancel_active_command(Broker& broker, HandoffP2pRuntime& runtime, const OperationArgs& a) {
  return cancel_active_p2p_handoff_transfer(runtime, a.operationId, *broker_custody_service(broker));
}

// The reply when the task itself failed. How far the command had come is not known here, so the
// outcome is told as unknown and not as a refusal.
TransferFailure stopped(const runtime::TaskFailure&) { return p2p_outcome_unknown(); }

}  // namespace

// The names in braces stand for the broker and runtime parameters in their order; the application
// and the argument struct have no name there. A new state parameter needs its name added to the
// row.
const commands::CommandTable& custody_command_table() {
  using commands::row;
  using enum commands::Execution;
  // Every row reads the service or the disk: all run on the blocking pool. The receive replies
  // when the whole receive has ended.
  static constexpr commands::CommandRow rows[] = {
      row<&list_retained_command>("list_retained_p2p_handoff_custody", task_blocking, {"broker", "p2p_handoff"}),
      row<&discard_command>("discard_retained_p2p_handoff_custody", task_blocking, {"broker", "p2p_handoff"}),
      row<&receive_command>("receive_pending_p2p_handoff", task_blocking, {"broker", "p2p_handoff"}),
      row<&list_pending_command>("list_pending_p2p_handoffs", task_blocking, {"broker"}),
      row<&cancel_pending_command>("cancel_pending_p2p_handoff", task_blocking, {"broker", "p2p_handoff"}),
      row<&list_active_command>("list_active_p2p_handoff_transfers", task_blocking, {"broker", "p2p_handoff"}),
      row<&cancel_active_command>("cancel_active_p2p_handoff_transfer", task_blocking, {"broker", "p2p_handoff"}),
  };
  // The table and its rows are static, so the reference handed out stays valid for the life of the
  // program.
  static constexpr commands::CommandTable table{"p2p_handoff", &commands::stopped<&stopped>, rows};
  return table;
}

}  // namespace brisel::p2p_handoff
