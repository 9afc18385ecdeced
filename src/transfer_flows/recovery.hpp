#pragma once
// The interrupted-transfer journal: "transfer-journal.json" in the client's local application
// data, its crash-safe load and save, the process-wide journal lock, the private folder of each
// operation under "private-transfer-temp", the start-up recovery, the marking of active
// operations at exit, and the operations that begin, claim, settle, cancel and list records.
//
// Every file step goes through a JournalContext's fs_seam::FileSystem, so that tests can cut
// any step off. Deleting a private folder never happens while the journal lock is held.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs_seam.hpp"
#include "core/json/json.hpp"
#include "core/runtime/poisonable_mutex.hpp"
#include "core/time.hpp"
#include "encrypted_transfer/failure.hpp"
#include "encrypted_transfer/records.hpp"

namespace brisel::desktop {
class App;
}

namespace brisel::encrypted_transfer {

inline constexpr std::string_view transfer_journal_file_name = "transfer-journal.json";
inline constexpr std::string_view private_transfer_temp_name = "private-transfer-temp";

enum class TransferState : std::uint8_t { in_progress, interrupted, completed, cancelled };

struct TransferRecord {
  std::string operation_id;
  TransferDirection direction = TransferDirection::outgoing;
  TransferState state = TransferState::in_progress;
  std::string actor_user_id;
  std::string actor_device_id;
  std::string project_display_name;
  std::string created_at;
  std::string updated_at;
  json::Value payload;
  friend bool operator==(const TransferRecord&, const TransferRecord&) = default;
};

struct TransferJournal {
  std::uint32_t version = 1;
  std::vector<TransferRecord> operations;
  friend bool operator==(const TransferJournal&, const TransferJournal&) = default;
};

inline bool is_terminal(TransferState state) {
  return state == TransferState::completed || state == TransferState::cancelled;
}

// What the journal of one process shares: the lock and the flag that refuses new transfers for
// the run. One instance serves the whole client; tests make their own.
struct JournalShared {
  runtime::PoisonableMutex<> lock;
  std::atomic<bool> disabled{false};
};
JournalShared& process_journal_shared();

// Where the journal lives and what it is reached through.
struct JournalContext {
  std::filesystem::path local_data;  // the client's local application-data folder
  fs_seam::FileSystem* fs = &fs_seam::real();
  JournalShared* shared = &process_journal_shared();
  const time::Clock* clock = &time::system_clock();
};

// The context of the running client: its local application-data folder, the real file system,
// the process-wide lock and flag.
TResult<JournalContext> journal_context(desktop::App& app);

namespace journal_failures {
TransferFailure unavailable();       // transfer_journal_unavailable
TransferFailure not_found();         // transfer_operation_not_found
TransferFailure session_mismatch();  // transfer_session_mismatch
TransferFailure not_restartable();   // transfer_operation_not_restartable
TransferFailure outgoing_pending();  // outgoing_transfer_pending
}  // namespace journal_failures

// ---- the store -----------------------------------------------------------------------------

using JournalGuard = runtime::PoisonableMutex<>::Guard;

std::filesystem::path transfer_journal_path(const JournalContext& ctx);
TResult<JournalGuard> lock_transfer_journal(const JournalContext& ctx);
std::optional<TransferJournal> parse_transfer_journal(std::string_view bytes);
// The journal as written: compact, records' members in declared order.
std::string write_transfer_journal(const TransferJournal& journal);
TResult<TransferJournal> load_transfer_journal(const JournalContext& ctx);
TStatus save_transfer_journal(const JournalContext& ctx, const TransferJournal& journal);
void set_transfer_record_state(TransferRecord& record, TransferState state, const std::string& now);
// The current time as the journal writes it.
std::string journal_now(const JournalContext& ctx);

// "top_" and ASCII letters, digits and "_" only.
bool valid_operation_folder_id(std::string_view operation_id);
TResult<std::filesystem::path> private_transfer_dir(const JournalContext& ctx, std::string_view operation_id);
TStatus remove_private_transfer_folder(const JournalContext& ctx, std::string_view operation_id);
TStatus prune_private_transfer_temp(const JournalContext& ctx, const std::vector<std::string>& live_ids);

// The start-up recovery (a setup step of the client).
TStatus recover_transfer_journal(const JournalContext& ctx);
// Marks every in_progress record interrupted; the number marked.
TResult<std::size_t> mark_transfers_interrupted(const JournalContext& ctx);
// The client shell's interrupter: the above on the running client, its result dropped.
void mark_transfers_interrupted_on_exit(desktop::App& app);

// ---- operations ----------------------------------------------------------------------------

struct InterruptedTransferSummary {
  std::string operation_id;
  TransferDirection direction = TransferDirection::outgoing;
  std::string state = "interrupted";
  std::string project_display_name;
  std::string created_at;
  std::string updated_at;
  bool can_restart = true;
  std::optional<std::string> restart_blocked_reason;
  std::optional<std::string> remote_render_operation_id;
  // Outgoing rows: the recipient that the retained package goes to, from the payload's
  // authorization (a restart sends to it), so that the page offers a resume only to it.
  std::optional<std::string> recipient_user_id;
  std::optional<std::string> recipient_device_id;
  // Outgoing rows: the authorization's kind ("friend" or "quick_handoff") and a quick handoff's
  // invite and claim, so that a resume is offered only for the same authorization.
  std::optional<std::string> authorization_kind;
  std::optional<std::string> invite_id;
  std::optional<std::string> claim_id;
  // Outgoing rows: the project the send was made for (when it named one) and the source
  // fingerprint of the retained package that a restart sends (when it can be read), so that the
  // page offers a resume only for the same project and the same version of it.
  std::optional<std::string> project_id;
  std::optional<std::string> source_fingerprint_sha256;
};

TResult<std::string> begin_transfer_operation(const JournalContext& ctx, TransferDirection direction,
                                              std::string_view actor_user_id, std::string_view actor_device_id,
                                              std::string_view project_display_name, const json::Value& payload);
TResult<TransferRecord> find_transfer_operation(const JournalContext& ctx, std::string_view operation_id);
TResult<TransferRecord> claim_transfer_for_restart(const JournalContext& ctx, std::string_view operation_id,
                                                   std::string_view user_id, std::string_view device_id);
TStatus mark_transfer_interrupted(const JournalContext& ctx, std::string_view operation_id);
TStatus complete_journal_operation(const JournalContext& ctx, std::string_view operation_id);
TStatus discard_transfer_operation(const JournalContext& ctx, std::string_view operation_id);
TStatus cancel_transfer_operation(const JournalContext& ctx, std::string_view operation_id);
TStatus remove_finished_transfer_record(const JournalContext& ctx, std::string_view operation_id);
TStatus purge_finished_transfer_operations(const JournalContext& ctx);
// The one-outgoing-transfer rule, per actor (user and device): an outgoing record of the actor,
// in any state, refuses a new outgoing operation of the same actor ("outgoing_transfer_pending").
TStatus ensure_no_pending_outgoing_transfer(const JournalContext& ctx, std::string_view user_id,
                                            std::string_view device_id);
TResult<std::vector<InterruptedTransferSummary>> collect_interrupted_transfers(const JournalContext& ctx,
                                                                               std::string_view user_id,
                                                                               std::string_view device_id);

// The journal step after a command's flow ended: a cancelled peer-to-peer send or receive is
// discarded, another failure marks the record interrupted, success completes it. A failing
// journal step replaces the command's result.
TStatus settle_transfer_operation(const JournalContext& ctx, std::string_view operation_id,
                                  const TransferFailure* failure);
template <class T>
TResult<T> settle_transfer_result(const JournalContext& ctx, std::string_view operation_id, TResult<T> result) {
  auto settled = settle_transfer_operation(ctx, operation_id, result ? nullptr : &result.error());
  if (!settled) return fail(std::move(settled).error());
  return result;
}

// ---- render input operations -----------------------------------------------------------------

struct RenderInputOperation {
  std::string operation_id;
  json::Value payload;
  TransferDirection direction = TransferDirection::outgoing;
  TransferState state = TransferState::in_progress;
};

struct RenderInputActor {
  std::string_view remote_render_operation_id;
  std::string_view user_id;
  std::string_view device_id;
};

TResult<std::optional<RenderInputOperation>> lookup_render_input_operation(const JournalContext& ctx,
                                                                           const RenderInputActor& actor);
// Removes the retained input package (`cleanup`, which may fail) before completing the record.
TStatus complete_render_input_operation(const JournalContext& ctx, const RenderInputActor& actor,
                                        const std::function<TStatus(const json::Value& payload)>& cleanup);
TStatus interrupt_render_input_operation(const JournalContext& ctx, const RenderInputActor& actor);
struct ClaimedRenderInput {
  std::string operation_id;
  json::Value payload;
};
TResult<std::optional<ClaimedRenderInput>> restart_render_input_operation(const JournalContext& ctx,
                                                                          const RenderInputActor& actor);

}  // namespace brisel::encrypted_transfer

namespace brisel::json {
template <>
struct EnumTraits<brisel::encrypted_transfer::TransferState> {
  using V = brisel::encrypted_transfer::TransferState;
  static constexpr std::array names = {EnumName{V::in_progress, "in_progress"}, EnumName{V::interrupted, "interrupted"},
                                       EnumName{V::completed, "completed"}, EnumName{V::cancelled, "cancelled"}};
};
template <>
struct RecordTraits<brisel::encrypted_transfer::TransferRecord> {
  using R = brisel::encrypted_transfer::TransferRecord;
  static constexpr std::string_view name = "TransferRecord";
  static constexpr auto fields = std::tuple{field("operation_id", &R::operation_id),
                                            field("direction", &R::direction),
                                            field("state", &R::state),
                                            field("actor_user_id", &R::actor_user_id),
                                            field("actor_device_id", &R::actor_device_id),
                                            field("project_display_name", &R::project_display_name),
                                            field("created_at", &R::created_at),
                                            field("updated_at", &R::updated_at),
                                            field("payload", &R::payload)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};
template <>
struct RecordTraits<brisel::encrypted_transfer::TransferJournal> {
  using R = brisel::encrypted_transfer::TransferJournal;
  static constexpr std::string_view name = "TransferJournal";
  static constexpr auto fields = std::tuple{field("version", &R::version), field("operations", &R::operations)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};
template <>
struct RecordTraits<brisel::encrypted_transfer::InterruptedTransferSummary> {
  using R = brisel::encrypted_transfer::InterruptedTransferSummary;
  static constexpr std::string_view name = "InterruptedTransferSummary";
  static constexpr auto fields =
      std::tuple{field("operation_id", &R::operation_id),
                 field("direction", &R::direction),
                 field("state", &R::state),
                 field("project_display_name", &R::project_display_name),
                 field("created_at", &R::created_at),
                 field("updated_at", &R::updated_at),
                 field("can_restart", &R::can_restart),
                 field("restart_blocked_reason", &R::restart_blocked_reason),
                 field("remote_render_operation_id", &R::remote_render_operation_id),
                 field("recipient_user_id", &R::recipient_user_id).omit_when_absent(),
                 field("recipient_device_id", &R::recipient_device_id).omit_when_absent(),
                 field("authorization_kind", &R::authorization_kind).omit_when_absent(),
                 field("invite_id", &R::invite_id).omit_when_absent(),
                 field("claim_id", &R::claim_id).omit_when_absent(),
                 field("project_id", &R::project_id).omit_when_absent(),
                 field("source_fingerprint_sha256", &R::source_fingerprint_sha256).omit_when_absent()};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};
}  // namespace brisel::json
