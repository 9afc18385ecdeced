/*
 * Brings one pending peer-to-peer session into its own folder and turns the ways this can end into
 * a single outcome value. The two public receive functions differ in how they recognise the
 * session and then share `receive_chosen`, which takes the permit, asks for the pending list,
 * prepares the folder and its binding, runs the driver and clears up after it. The service object
 * supplies the permit, while the list and the driver come in through the context. The folder
 * outlives a call when its binding is receipt-ready or the failure is one that a later call may
 * resume.
 */
#include "workspace_receive/workspace_receive.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/runtime/semaphore.hpp"
#include "core/tree_removal.hpp"
#include "custody_records/custody_records.hpp"
#include "p2p_signaling/client.hpp"
#include "session_broker/requests.hpp"

namespace brisel::node_runtime {

namespace fsys = std::filesystem;
using fs_seam::EntryType;

// Wraps the semaphore's own permit so that the header can do with a forward declaration. Holders
// share it through a `shared_ptr`, so the slot is given back when the last copy goes.
class NodeRuntimeService::Permit {
 public:
  explicit Permit(runtime::AsyncSemaphore::Permit p) : permit_(std::move(p)) {}

 private:
  runtime::AsyncSemaphore::Permit permit_;
};

NodeRuntimeService::NodeRuntimeService() : permit_(std::make_unique<runtime::AsyncSemaphore>()) {
#ifdef BRISEL_TEST_HOOKS
  // Test builds may shorten the presence and lease renewal interval.
  if (const char* ms = std::getenv("BRISEL_TEST_NODE_INTERVAL_MS")) {
    char* end = nullptr;
    const long value = std::strtol(ms, &end, 10);
    // Only a whole number above zero counts: "250" gives 250 ms, while "250ms", "0" and "-5" leave
    // the default of 20000 ms.
    if (end != ms && *end == '\0' && value > 0) presence_interval = std::chrono::milliseconds(value);
  }
#endif
}
// Defaulted here and not in the header, because destroying the `unique_ptr` needs the complete
// semaphore type.
NodeRuntimeService::~NodeRuntimeService() = default;

std::optional<std::shared_ptr<NodeRuntimeService::Permit>> NodeRuntimeService::try_take_permit() {
  auto p = permit_->try_acquire();
  if (!p) return std::nullopt;
  return std::make_shared<Permit>(std::move(*p));
}

// The same semaphore that `try_take_permit` draws on, so a permit held through this reference
// makes that call return nothing.
runtime::AsyncSemaphore& NodeRuntimeService::permit() { return *permit_; }

void NodeRuntimeService::set_receive_driver(std::shared_ptr<P2pReceiveDriver> driver) {
  std::lock_guard lock(driver_lock_);
  driver_ = std::move(driver);
}

// Hands out its own reference, so a caller's driver stays alive even if `set_receive_driver`
// replaces it in the meantime.
std::shared_ptr<P2pReceiveDriver> NodeRuntimeService::receive_driver() {
  std::lock_guard lock(driver_lock_);
  return driver_;
}

void NodeRuntimeService::set_output_p2p_sender(std::shared_ptr<node_output::NodeOutputP2pSender> sender) {
  std::lock_guard lock(driver_lock_);
  output_sender_ = std::move(sender);
}

std::shared_ptr<node_output::NodeOutputP2pSender> NodeRuntimeService::output_p2p_sender() {
  std::lock_guard lock(driver_lock_);
  return output_sender_;
}

namespace {

// A binding that cannot be read counts as not ready.
bool binding_receipt_ready(fs_seam::FileSystem& fs, const fsys::path& directory) {
  auto b = p2p_handoff::read_p2p_workspace_binding_file(fs, directory / p2p_handoff::binding_file_name);
  return b && b->receipt_ready;
}

}  // namespace

Status<NodeFailureCode> remove_directory_safely(fs_seam::FileSystem& fs, const fsys::path& root,
                                                const fsys::path& directory) {
  constexpr auto failed = NodeFailureCode::cleanup_failed;
  auto canonical_root = fs.canonical(root);
  if (!canonical_root) return fail(failed);
  // Compares path text, accepting the root as given or in canonical form. With root /r, the folder
  // /r/a passes and /r/a/b is refused.
  if (directory.parent_path() != root && directory.parent_path() != *canonical_root) return fail(failed);
  // By descriptors from the root down: a link swapped in during the walk is removed as a link,
  // another file system mounted inside stops it. The ciphertext goes first, so that a cut-off
  // removal never leaves a lone ciphertext behind.
  if (!fs_seam::remove_tree_at(fs, *canonical_root, directory.filename().string(), {"ciphertext.age"}))
    return fail(failed);
  (void)fs.sync_directory(*canonical_root);
  // The sync result is dropped on purpose: the tree is already removed, so a failed sync does not
  // become `cleanup_failed`.
  return {};
}

namespace {

WorkspaceReceiveOutcome receive_chosen(WorkspaceReceiveContext& context, const fsys::path& root,
                                       const std::function<bool(const PendingP2pSession&)>& chosen,
                                       std::shared_ptr<std::atomic<bool>> cancel, bool take_permit) {
  fs_seam::FileSystem& fs = *context.fs;
  // Declared at function level so that the permit is held through the listing, the driver's run
  // and the clean-up, until return.
  std::optional<std::shared_ptr<NodeRuntimeService::Permit>> permit;
  if (take_permit) {
    if (!context.service) return NodeFailureCode::unsupported_concurrency;
    permit = context.service->try_take_permit();
    if (!permit) return NodeFailureCode::unsupported_concurrency;
  }
  if (!context.list_pending) return NodeFailureCode::input_receive_failed;
  auto listed = context.list_pending();
  if (!listed)
    return listed.error() ? NodeFailureCode::input_receive_interrupted : NodeFailureCode::input_receive_failed;
  // The first match in listing order wins when several sessions fit.
  auto it = std::find_if(listed->begin(), listed->end(), chosen);
  if (it == listed->end()) return WorkspaceNotPending{};
  // A pending session this build cannot receive into a folder is a failed receipt.
  if (!context.driver) return NodeFailureCode::input_receive_failed;
  const PendingP2pSession pending = *it;
  const std::string& session_id = pending.session_id;
  auto canonical_root = fs.canonical(root);
  if (!canonical_root) return NodeFailureCode::reservation_invalid;
  // The id becomes part of a folder name, so it has to pass this check before a path is built from
  // it. Session s1 under /r gives /r/p2p-s1.
  if (!p2p_transport::is_safe_id_str(session_id)) return NodeFailureCode::input_receive_failed;
  const fsys::path directory = *canonical_root / ("p2p-" + session_id);
  // The directory must be a plain folder directly in the root: a link planted under its name
  // is never written through.
  if (auto st = fs.status(directory)) {
    // An existing folder is accepted, which is what lets an interrupted receive resume. Below,
    // only a "not found" error leads to creation; another status error ends the receive.
    if (st->type != EntryType::directory) return NodeFailureCode::reservation_invalid;
  } else if (!st.error().not_found() || !fs.create_directories(directory)) {
    return NodeFailureCode::reservation_invalid;
  }
  // Looked up again after creation, because what stands under the name now decides, not what the
  // first look saw.
  auto again = fs.status(directory);
  if (!again || again->type != EntryType::directory) return NodeFailureCode::reservation_invalid;
  const auto first = p2p_handoff::new_p2p_workspace_binding(pending, pending.generation,
                                                            pending.p2p_attempt.declaration, std::nullopt);
  const fsys::path binding_path = directory / p2p_handoff::binding_file_name;
  // A resumed receive keeps its stored binding when the first one is its earlier state.
  auto stored = p2p_handoff::peek_p2p_workspace_binding(fs, binding_path);
  // A missing, unreadable or incompatible binding is replaced by the first one. Overwriting a
  // compatible one would lose the progress it records. The driver relies on a binding being there,
  // so a failed write ends the receive with its own code.
  if (!(stored && p2p_handoff::is_compatible_binding_successor(first, *stored))) {
    if (auto written = p2p_handoff::store_p2p_workspace_binding(fs, binding_path, first); !written)
      return written.error();
  }
  WorkspaceReceiveOutcome outcome =
      context.driver->receive_p2p_ciphertext({pending, directory, *canonical_root, cancel});
  if (auto* relay = std::get_if<WorkspaceRelayFallback>(&outcome)) {
    // The transfer gave way to the relay: the folder goes, and a folder that cannot be removed
    // now is left to the start-up sort (it is not receipt-ready) rather than failing the fallback.
    (void)remove_directory_safely(fs, *canonical_root, directory);
    return *relay;
  }
  if (auto* code = std::get_if<NodeFailureCode>(&outcome)) {
    // Only these two codes remove the folder. Others, such as `input_receive_interrupted`, leave
    // folder and binding for a later call, and a receipt-ready folder stays even after a failure
    // or cancel.
    if ((*code == NodeFailureCode::input_receive_failed || *code == NodeFailureCode::cancelled) &&
        !binding_receipt_ready(fs, directory))
      (void)remove_directory_safely(fs, *canonical_root, directory);
  }
  return outcome;
}

}  // namespace

WorkspaceReceiveOutcome receive_p2p_into_workspace(WorkspaceReceiveContext& context, const fsys::path& root,
                                                   const std::string& session_id,
                                                   const std::optional<RenderJobReference>& render_job,
                                                   std::shared_ptr<std::atomic<bool>> cancel, bool take_permit) {
  // Both fields must match. An absent render job equals only another absent one, so a call without
  // a job never picks a session that belongs to one.
  auto chosen = [&](const PendingP2pSession& s) { return s.session_id == session_id && s.render_job == render_job; };
  return receive_chosen(context, root, chosen, std::move(cancel), take_permit);
}

WorkspaceReceiveOutcome receive_p2p_into_workspace_for_artifact(WorkspaceReceiveContext& context,
                                                                const fsys::path& root, const std::string& artifact_id,
                                                                const RenderJobReference& render_job,
                                                                std::shared_ptr<std::atomic<bool>> cancel) {
  auto chosen = [&](const PendingP2pSession& s) { return s.artifact_id == artifact_id && s.render_job == render_job; };
  // The permit is always required here, so a context without a service ends in
  // `unsupported_concurrency`.
  return receive_chosen(context, root, chosen, std::move(cancel), true);
}

// The returned function keeps a reference to the broker, which must therefore outlive it.
PendingListing broker_pending_listing(session_broker::SessionBroker& broker) {
  return [&broker]() -> Result<std::vector<PendingP2pSession>, bool> {
    auto reply = session_broker::authorized_request(broker, "GET", "/v1/p2p/sessions/pending", {}, std::nullopt);
    if (!reply) {
      // These two codes yield true, which `receive_chosen` reports as interrupted; other request
      // errors yield false and count as failed.
      const bool unavailable = reply.error().code == "server_unavailable" || reply.error().code == "turn_unavailable";
      return fail(unavailable);
    }
    auto list = p2p_signaling::read_pending_envelope(reply->body);
    // The reply is taken whole or not at all: 50 sessions pass, 51 fail, and one invalid session
    // below rejects the list even if the wanted one is valid.
    if (!list || list->schema_version != 1 || list->sessions.size() > 50) return fail(false);
    for (const auto& session : list->sessions)
      if (!p2p_transport::validate_pending_p2p_session(session)) return fail(false);
    return std::move(list->sessions);
  };
}

}  // namespace brisel::node_runtime
