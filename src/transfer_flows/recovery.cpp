/*
 * Keeps a journal of transfers on disk so that one cut short can be restarted or cancelled later,
 * and keeps each transfer's private folder in step with its record. An operation takes the journal
 * lock, loads, changes the records in memory and saves, all under one guard; load and save do not
 * lock, so their caller must. Functions that lock for themselves are called only after the guard
 * is gone. Loading also repairs: it picks between main, backup and temporary copies left by a
 * stopped save. Startup recovery must run before new transfers begin, because it treats running
 * records as interrupted.
 */
#include "transfer_flows/recovery.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/state_file.hpp"
#include "desktop/application.hpp"
#include "platform/known_folders.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::encrypted_transfer {

namespace fs = std::filesystem;

// A function-local static is built once, on the first call, even when threads race for it, so
// callers share one lock and one disabled flag.
JournalShared& process_journal_shared() {
  static JournalShared shared;
  return shared;
}

// Only the data folder is set here; the file system, clock and shared state keep the defaults of
// JournalContext.
TResult<JournalContext> journal_context(desktop::App& app) {
  auto local = platform::local_data_dir(app.context().identifier);
  if (!local) return fail(journal_failures::unavailable());
  JournalContext ctx;
  ctx.local_data = *local;
  return ctx;
}

namespace journal_failures {
TransferFailure unavailable() {
  return transfer_failure("transfer_journal_unavailable",
                          "Interrupted transfer state is unavailable. Start a new transfer.");
}
TransferFailure not_found() {
  return transfer_failure("transfer_operation_not_found", "This interrupted transfer is no longer available.");
}
TransferFailure session_mismatch() {
  return transfer_failure("transfer_session_mismatch",
                          "Sign in on the original Brisel account and device to restart this transfer.");
}
// Serves both ways of being in the wrong state: a restart of a record that is not interrupted, and
// a cancel of one still in progress.
TransferFailure not_restartable() {
  return transfer_failure("transfer_operation_not_restartable",
                          "This transfer is already active or terminal and cannot be restarted.");
}
TransferFailure outgoing_pending() {
  return transfer_failure("outgoing_transfer_pending",
                          "Restart or cancel the existing encrypted Handoff before starting another one.");
}
}  // namespace journal_failures

namespace {

using journal_failures::unavailable;

// The three copies lie in one folder, so a save or repair can swap them by rename and one flush of
// that folder covers them.
struct Paths {
  fs::path main;
  fs::path backup;
  fs::path temporary;
  fs::path folder;
};

Paths journal_paths(const JournalContext& ctx) {
  Paths p;
  p.main = transfer_journal_path(ctx);
  p.backup = state_file::replace_extension(p.main, "json.bak");
  p.temporary = state_file::replace_extension(p.main, "json.tmp");
  p.folder = p.main.parent_path();
  return p;
}

fs::path private_root(const JournalContext& ctx) { return ctx.local_data / private_transfer_temp_name; }

// One copy of the journal as found on disk.
struct Copy {
  bool exists = false;
  bool newer_version = false;  // a journal a later client wrote: never touched
  std::optional<TransferJournal> journal;
  bool usable() const { return journal.has_value(); }
};

// Asked only about bytes that did not parse as a version 1 journal. An object with version 2 is
// newer; version 1 with damaged records, a version written as text, or bytes that are not JSON are
// not, and count as a broken copy.
bool is_newer_version(std::string_view bytes) {
  auto value = json::read<json::Value>(bytes);
  if (!value) return false;
  const auto& tree = value->tree();
  if (!tree.is_object()) return false;
  auto it = tree.find("version");
  return it != tree.end() && it->is_number_unsigned() && it->get<std::uint64_t>() > 1;
}

Copy read_copy(fs_seam::FileSystem& files, const fs::path& path) {
  Copy copy;
  auto bytes = files.read_file(path);
  if (!bytes) {
    // Only "not found" means absent. A file that is there but cannot be read counts as existing,
    // so that the load reports the journal as unavailable instead of starting an empty one over
    // it.
    copy.exists = !bytes.error().not_found();
    return copy;
  }
  copy.exists = true;
  copy.journal = parse_transfer_journal(*bytes);
  if (!copy.journal) copy.newer_version = is_newer_version(*bytes);
  return copy;
}

// A failed flush is ignored: the renames or writes before it have already taken effect, and only
// their durability is in question.
void flush_folder(fs_seam::FileSystem& files, const fs::path& folder) { (void)files.sync_directory(folder); }

// Compares what stays fixed after a record is created. State and updated_at are left out because
// they change during a transfer; the id is left out because the caller has matched it.
bool same_identity(const TransferRecord& a, const TransferRecord& b) {
  return a.direction == b.direction && a.actor_user_id == b.actor_user_id && a.actor_device_id == b.actor_device_id &&
         a.project_display_name == b.project_display_name && a.created_at == b.created_at && a.payload == b.payload;
}

const TransferRecord* first_with_id(const TransferJournal& journal, std::string_view id) {
  for (const auto& record : journal.operations)
    if (record.operation_id == id) return &record;
  return nullptr;
}

// Tells whether t can be a later save of r. Say r holds A in progress and B completed: a t with A
// interrupted, B gone and a new C in progress is a successor, while a t where B is interrupted
// again is not.
bool is_successor(const TransferJournal& t, const TransferJournal& r) {
  if (t.version != r.version) return false;
  for (const auto& old : r.operations) {
    const TransferRecord* now = first_with_id(t, old.operation_id);
    // A record missing from t is accepted, since finished records are removed from the journal.
    if (now == nullptr) continue;
    if (!same_identity(old, *now)) return false;
    // Completed and cancelled are final, so a copy that leaves either state is older than r or
    // unrelated to it.
    if (old.state == TransferState::completed && now->state != TransferState::completed) return false;
    if (old.state == TransferState::cancelled && now->state != TransferState::cancelled) return false;
  }
  // New records enter the journal in progress, so an unknown record in another state cannot come
  // from the next save.
  for (const auto& record : t.operations)
    if (first_with_id(r, record.operation_id) == nullptr && record.state != TransferState::in_progress) return false;
  return true;
}

// Makes the temporary the main copy in two renames. If the process stops between them, main is
// missing but the old main is the backup and the temporary is still there, so the next load can
// finish the step. The backup goes last, once the new main is in place.
TStatus promote_temporary(fs_seam::FileSystem& files, const Paths& p) {
  if (files.exists(p.main)) {
    (void)files.remove(p.backup);
    if (!files.rename(p.main, p.backup)) return fail(unavailable());
  }
  if (!files.rename(p.temporary, p.main)) return fail(unavailable());
  flush_folder(files, p.folder);
  (void)files.remove(p.backup);
  return {};
}

// A temporary copy that contradicts the journal, or one cut off while it was written.
void set_temporary_aside(fs_seam::FileSystem& files, const Paths& p) {
  if (state_file::move_aside(files, p.temporary, "corrupt-")) flush_folder(files, p.folder);
}

// The backup's bytes over the main file. The backup stays until the next save removes it, so a
// copy cut off here is repeated by the next load.
TStatus copy_backup_over_main(fs_seam::FileSystem& files, const Paths& p, const TransferJournal& backup) {
  const std::string bytes = write_transfer_journal(backup);
  auto opened = files.open(p.main, fs_seam::OpenMode::create_or_truncate);
  if (!opened) return fail(unavailable());
  fs_seam::File file = std::move(*opened);
  // The order matters: the bytes must be written before the sync, and main counts as restored only
  // if the close succeeds too. On failure the backup is still untouched.
  if (!files.write(file, bytes) || !files.sync(file) || !files.close(file)) return fail(unavailable());
  flush_folder(files, p.folder);
  return {};
}

// A temporary that does not read is an unfinished save: it is set aside and counts as absent.
// A later client's journal is left where it is.
void skip_unfinished_temporary(fs_seam::FileSystem& files, const Paths& p, Copy& t) {
  if (!t.exists || t.usable() || t.newer_version) return;
  set_temporary_aside(files, p);
  // Cleared even if the move failed. With exists now false, a lone unfinished temporary gives an
  // empty journal instead of the unavailable failure.
  t = Copy{};
}

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The guard ends with this function, so the caller can go on to removals that take the lock again.
TResult<std::vector<std::string>> terminal_ids(const JournalContext& ctx) {
  BRISEL_TRY(auto guard, lock_transfer_journal(ctx));
  BRISEL_TRY(auto journal, load_transfer_journal(ctx));
  std::vector<std::string> ids;
  for (const auto& record : journal.operations)
    if (is_terminal(record.state)) ids.push_back(record.operation_id);
  return ids;
}

// The folder goes before its record. If the folder cannot be removed the record stays, and the
// next purge finds the id and tries again.
void remove_terminal_records(const JournalContext& ctx, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (remove_private_transfer_folder(ctx, id)) (void)remove_finished_transfer_record(ctx, id);
  }
}

std::vector<std::string> all_ids(const TransferJournal& journal) {
  std::vector<std::string> ids;
  for (const auto& record : journal.operations) ids.push_back(record.operation_id);
  return ids;
}

// Moves the unusable journal copies and the private folders aside under new names, so that the
// client can start with an empty journal; nothing is deleted.
bool move_unusable_journal_aside(const JournalContext& ctx, const Paths& p) {
  fs_seam::FileSystem& files = *ctx.fs;
  for (const fs::path& path : {p.main, p.backup, p.temporary}) {
    if (!files.exists(path)) continue;
    // The fresh UUID gives each copy its own name, and the rename refuses to replace, so copies
    // set aside earlier are kept.
    fs::path target = p.folder / (std::string(transfer_journal_file_name) + ".corrupt-" + ids::uuid_v4_simple());
    if (!files.rename_no_replace(path, target)) return false;
  }
  const fs::path root = private_root(ctx);
  // The private folders must move too: the journal starts empty after this, and the prune at the
  // end of recovery would delete each folder that no record names.
  if (files.exists(root) && !state_file::move_aside(files, root, "corrupt-")) return false;
  flush_folder(files, p.folder);
  return true;
}

}  // namespace

// ---- the store -----------------------------------------------------------------------------

fs::path transfer_journal_path(const JournalContext& ctx) { return ctx.local_data / transfer_journal_file_name; }

// The caller owns the returned guard and holds the lock for as long as it lives. An empty data
// folder is refused first, as the paths would otherwise be relative to the working directory.
TResult<JournalGuard> lock_transfer_journal(const JournalContext& ctx) {
  if (ctx.local_data.empty()) return fail(unavailable());
  auto guard = ctx.shared->lock.lock();
  if (guard.poisoned()) return fail(unavailable());
  return guard;
}

// Only version 1 is accepted, even if another version happens to have fields that read correctly.
// An empty result covers bad JSON and a wrong version alike.
std::optional<TransferJournal> parse_transfer_journal(std::string_view bytes) {
  auto journal = json::read<TransferJournal>(bytes);
  if (!journal || journal->version != 1) return std::nullopt;
  return std::move(*journal);
}

std::string write_transfer_journal(const TransferJournal& journal) { return json::write_compact(journal); }

std::string journal_now(const JournalContext& ctx) { return time::format_rfc3339(ctx.clock->now()); }

// The caller must hold the lock, since this can rename and rewrite files. Main is preferred, then
// the backup, then the temporary, but a temporary that is a successor of the chosen copy wins over
// it, being a save that was written in full and not yet swapped in.
TResult<TransferJournal> load_transfer_journal(const JournalContext& ctx) {
  if (ctx.local_data.empty()) return fail(unavailable());
  fs_seam::FileSystem& files = *ctx.fs;
  const Paths p = journal_paths(ctx);
  Copy main = read_copy(files, p.main);
  Copy backup = read_copy(files, p.backup);
  Copy temporary = read_copy(files, p.temporary);
  skip_unfinished_temporary(files, p, temporary);

  if (main.usable()) {
    // The common case after a complete save: nothing on disk needs repair.
    if (!temporary.usable()) return std::move(*main.journal);
    if (is_successor(*temporary.journal, *main.journal)) {
      BRISEL_TRY_VOID(promote_temporary(files, p));
      return std::move(*temporary.journal);
    }
    // The temporary contradicts main, so main is kept and the other is moved out of the way of the
    // next save.
    set_temporary_aside(files, p);
    return std::move(*main.journal);
  }
  if (backup.usable()) {
    if (temporary.usable()) {
      if (is_successor(*temporary.journal, *backup.journal)) {
        BRISEL_TRY_VOID(promote_temporary(files, p));
        return std::move(*temporary.journal);
      }
      set_temporary_aside(files, p);
    }
    // Main was missing or unusable. Writing it anew from the backup lets later loads take the
    // short path again.
    BRISEL_TRY_VOID(copy_backup_over_main(files, p, *backup.journal));
    return std::move(*backup.journal);
  }
  // With no other usable copy there is nothing to compare the temporary with, so being readable is
  // enough.
  if (temporary.usable()) {
    BRISEL_TRY_VOID(promote_temporary(files, p));
    return std::move(*temporary.journal);
  }
  // A copy exists but none could be used. Returning an empty journal here would let the next save
  // write over it; only when all three are absent is this a first start.
  if (main.exists || backup.exists || temporary.exists) return fail(unavailable());
  return TransferJournal{};
}

// Writes the whole journal, not a change to it, so it must come from a load under the same guard;
// otherwise another operation's records would be lost.
TStatus save_transfer_journal(const JournalContext& ctx, const TransferJournal& journal) {
  if (ctx.local_data.empty()) return fail(unavailable());
  fs_seam::FileSystem& files = *ctx.fs;
  const Paths p = journal_paths(ctx);
  if (p.folder.empty()) return fail(unavailable());
  if (!files.create_directories(p.folder)) return fail(unavailable());
  state_file::ReplacePlan plan;
  plan.temporary = p.temporary;
  plan.backup = p.backup;
  // A temporary left over from an earlier save must not block this one.
  plan.open = state_file::TemporaryOpen::create_or_truncate;
  if (!state_file::replace(files, p.main, write_transfer_journal(journal), plan)) return fail(unavailable());
  return {};
}

void set_transfer_record_state(TransferRecord& record, TransferState state, const std::string& now) {
  record.state = state;
  record.updated_at = now;
}

// The id becomes a folder name that is later deleted as a tree, so it must not lead out of the
// private root. "top_a1" passes; "top_../x" fails on the dot and the slash, and an empty id on the
// prefix.
bool valid_operation_folder_id(std::string_view id) {
  return id.size() >= 4 && id.starts_with("top_") && std::all_of(id.begin(), id.end(), is_id_char);
}

TResult<fs::path> private_transfer_dir(const JournalContext& ctx, std::string_view operation_id) {
  if (!valid_operation_folder_id(operation_id) || ctx.local_data.empty()) return fail(unavailable());
  fs::path folder = private_root(ctx) / std::string(operation_id);
  if (!ctx.fs->create_directories(folder)) return fail(unavailable());
  return folder;
}

TStatus remove_private_transfer_folder(const JournalContext& ctx, std::string_view operation_id) {
  if (!valid_operation_folder_id(operation_id) || ctx.local_data.empty()) return fail(unavailable());
  const fs::path folder = private_root(ctx) / std::string(operation_id);
  // A folder already gone is a success, which makes the removal repeatable. The "not_found" test
  // below covers one that disappears after this check.
  if (!ctx.fs->exists(folder)) return {};
  if (auto removed = platform::remove_tree(folder); !removed && removed.error().code != "not_found")
    return fail(unavailable());
  return {};
}

// Removes each entry of the private root whose name is not in live_ids, so an id left out of the
// list costs that transfer its files. The first failure stops the run, and the remaining entries
// wait for the next one.
TStatus prune_private_transfer_temp(const JournalContext& ctx, const std::vector<std::string>& live_ids) {
  if (ctx.local_data.empty()) return fail(unavailable());
  const fs::path root = private_root(ctx);
  if (!ctx.fs->exists(root)) return {};
  auto entries = ctx.fs->list_directory(root);
  if (!entries) return fail(unavailable());
  const std::set<std::string, std::less<>> live(live_ids.begin(), live_ids.end());
  for (const auto& entry : *entries) {
    if (live.contains(entry.name)) continue;
    if (auto removed = platform::remove_tree(root / entry.name); !removed && removed.error().code != "not_found")
      return fail(unavailable());
  }
  return {};
}

TStatus recover_transfer_journal(const JournalContext& ctx) {
  std::vector<std::string> terminal;
  {
    BRISEL_TRY(auto guard, lock_transfer_journal(ctx));
    fs_seam::FileSystem& files = *ctx.fs;
    const Paths p = journal_paths(ctx);
    const fs::path root = private_root(ctx);

    Copy main = read_copy(files, p.main);
    Copy backup = read_copy(files, p.backup);
    Copy temporary = read_copy(files, p.temporary);
    // An unfinished temporary counts as absent here too; the load sets it aside.
    const bool unfinished_temporary = temporary.exists && !temporary.usable() && !temporary.newer_version;
    const bool all_absent = !main.exists && !backup.exists && (!temporary.exists || unfinished_temporary);
    const bool none_usable = !main.usable() && !backup.usable() && !temporary.usable();
    bool leftovers = false;
    if (files.exists(root)) {
      auto entries = files.list_directory(root);
      if (!entries) return fail(unavailable());
      leftovers = !entries->empty();
    }
    // Two cases: private folders with no journal to explain them, or journal copies of which none
    // can be read. A start with neither journal nor folders is normal, and one usable copy is
    // enough for the load to repair the rest.
    const bool unusable = (all_absent && leftovers) || (!all_absent && none_usable);
    if (unusable) {
      const bool newer = main.newer_version || backup.newer_version || temporary.newer_version;
      if (newer || !move_unusable_journal_aside(ctx, p)) {
        // Startup goes on without the journal, hence the success. While the flag is set,
        // begin_transfer_operation and ensure_no_pending_outgoing_transfer refuse as unavailable.
        ctx.shared->disabled.store(true);
        return {};
      }
    }
    ctx.shared->disabled.store(false);
    BRISEL_TRY(auto journal, load_transfer_journal(ctx));
    const std::string now = journal_now(ctx);
    // No transfer of the previous run can still be working, so its running records become
    // restartable.
    for (auto& record : journal.operations)
      if (record.state == TransferState::in_progress)
        set_transfer_record_state(record, TransferState::interrupted, now);
    BRISEL_TRY_VOID(save_transfer_journal(ctx, journal));
    for (const auto& record : journal.operations)
      if (is_terminal(record.state)) terminal.push_back(record.operation_id);
  }
  // Outside the block because each removal takes the lock itself.
  remove_terminal_records(ctx, terminal);
  BRISEL_TRY(auto guard, lock_transfer_journal(ctx));
  // Loaded again because the removals changed the journal. The guard stays held through the prune,
  // so no new operation can be saved between listing the ids and deleting folders.
  BRISEL_TRY(auto journal, load_transfer_journal(ctx));
  return prune_private_transfer_temp(ctx, all_ids(journal));
}

// Returns how many records it moved from in progress to interrupted. The list for the prune holds
// the ids of all records, whatever their state, so only folders without a record are removed.
TResult<std::size_t> mark_transfers_interrupted(const JournalContext& ctx) {
  std::size_t marked = 0;
  std::vector<std::string> live;
  {
    BRISEL_TRY(auto guard, lock_transfer_journal(ctx));
    BRISEL_TRY(auto journal, load_transfer_journal(ctx));
    const std::string now = journal_now(ctx);
    for (auto& record : journal.operations) {
      if (record.state != TransferState::in_progress) continue;
      set_transfer_record_state(record, TransferState::interrupted, now);
      ++marked;
    }
    BRISEL_TRY_VOID(save_transfer_journal(ctx, journal));
    live = all_ids(journal);
  }
  BRISEL_TRY_VOID(prune_private_transfer_temp(ctx, live));
  return marked;
}

// Errors are dropped because the client is closing; records left in progress are marked by the
// recovery of the next start.
void mark_transfers_interrupted_on_exit(desktop::App& app) {
  if (auto ctx = journal_context(app)) (void)mark_transfers_interrupted(*ctx);
}

// ---- operations ----------------------------------------------------------------------------

namespace {

// The pointer leads into journal.operations and is valid only until that vector changes or the
// journal goes out of scope.
TransferRecord* find_record(TransferJournal& journal, std::string_view id) {
  for (auto& record : journal.operations)
    if (record.operation_id == id) return &record;
  return nullptr;
}

// An outgoing record of this actor, whatever its state. Another account's records on this
// device are not counted: that account alone can restart or cancel them, so they would block
// this one with nothing it could do about it.
bool has_outgoing(const TransferJournal& journal, std::string_view user_id, std::string_view device_id) {
  return std::any_of(journal.operations.begin(), journal.operations.end(), [&](const TransferRecord& r) {
    return r.direction == TransferDirection::outgoing && r.actor_user_id == user_id && r.actor_device_id == device_id;
  });
}

// Sets the record's state and saves, under one holding of the lock.
TStatus change_state(const JournalContext& ctx, std::string_view id, TransferState state) {
  BRISEL_TRY(auto guard, lock_transfer_journal(ctx));
  BRISEL_TRY(auto journal, load_transfer_journal(ctx));
  TransferRecord* record = find_record(journal, id);
  if (record == nullptr) return fail(journal_failures::not_found());
  set_transfer_record_state(*record, state, journal_now(ctx));
  return save_transfer_journal(ctx, journal);
}

// The payload is free-form JSON, so a value that is not an object, a missing key and an id that is
// not text, such as 7, all give an empty result instead of an error.
std::optional<std::string> remote_render_id_of(const json::Value& payload) {
  const auto& tree = payload.tree();
  if (!tree.is_object()) return std::nullopt;
  auto it = tree.find("remote_render_operation_id");
  if (it == tree.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

TResult<std::string> begin_transfer_operation(const JournalContext& ctx, TransferDirection direction,
                                              std::string_view actor_user_id, std::string_view actor_device_id,
                                              std::string_view project_display_name, const json::Value& payload) {
  if (ctx.shared->disabled.load()) return fail(unavailable());
  // Must come before the lock, which the purge takes itself. It is needed because has_outgoing
  // ignores the state: a finished outgoing record would otherwise still block a new one.
  BRISEL_TRY_VOID(purge_finished_transfer_operations(ctx));
  BRISEL_TRY(auto guard, lock_transfer_journal(ctx));
  BRISEL_TRY(auto journal, load_transfer_journal(ctx));
  // Check and insert share one guard, so two outgoing operations of the same actor cannot both
  // pass. Incoming ones are not limited.
  if (direction == TransferDirection::outgoing && has_outgoing(journal, actor_user_id, actor_device_id))
    return fail(journal_failures::outgoing_pending());
  const std::string now = journal_now(ctx);
  TransferRecord record;
  record.operation_id = ids::new_transfer_operation_id();
  record.direction = direction;
  record.state = TransferState::in_progress;
  record.actor_user_id = actor_user_id;
  record.actor_device_id = actor_device_id;
  record.project_display_name = project_display_name;
  // Both times start equal; created_at must not change later, as is_successor uses it to recognise
  // the record.
  record.created_at = now;
  record.updated_at = now;
  record.payload = payload;
  journal.operations.push_back(record);
  BRISEL_TRY_VOID(save_transfer_journal(ctx, journal));
  return record.operation_id;
}

TResult<TransferRecord> find_transfer_operation(const JournalContext& ctx, std::string_view operation_id) {
  BRISEL_TRY(auto guard, lock_transfer_journal(ctx));
  BRISEL_TRY(auto journal, load_transfer_journal(ctx));
  TransferRecord* record = find_record(journal, operation_id);
  if (record == nullptr) return fail(journal_failures::not_found());
  return *record;
}

// Claiming is what prevents a double restart: the record is saved as in progress under the same
// guard, so a second claim finds it no longer interrupted and fails. The actor is checked before
// the state, so another account gets the mismatch failure whatever the state is.
TResult<TransferRecord> claim_transfer_for_restart(const JournalContext& ctx, std::string_view operation_id,
                                                   std::string_view user_id, std::string_view device_id) {
  BRISEL_TRY(auto guard, lock_transfer_journal(ctx));
  BRISEL_TRY(auto journal, load_transfer_journal(ctx));
  TransferRecord* record = find_record(journal, operation_id);
  if (record == nullptr) return fail(journal_failures::not_found());
  if (record->actor_user_id != user_id || record->actor_device_id != device_id)
    return fail(journal_failures::session_mismatch());
  if (record->state != TransferState::interrupted) return fail(journal_failures::not_restartable());
  set_transfer_record_state(*record, TransferState::in_progress, journal_now(ctx));
  TransferRecord claimed = *record;
  BRISEL_TRY_VOID(save_transfer_journal(ctx, journal));
  return claimed;
}

TStatus mark_transfer_interrupted(const JournalContext& ctx, std::string_view operation_id) {
  BRISEL_TRY(auto guard, lock_transfer_journal(ctx));
  BRISEL_TRY(auto journal, load_transfer_journal(ctx));
  TransferRecord* record = find_record(journal, operation_id);
  // A missing record or one in another state is a quiet success, so a late call cannot bring a
  // completed or cancelled transfer back.
  if (record == nullptr || record->state != TransferState::in_progress) return {};
  set_transfer_record_state(*record, TransferState::interrupted, journal_now(ctx));
  return save_transfer_journal(ctx, journal);
}

// The saved completed state is the point of no return. Failed cleanup after it is ignored, and the
// record then stays for a later purge.
TStatus complete_journal_operation(const JournalContext& ctx, std::string_view operation_id) {
  BRISEL_TRY_VOID(change_state(ctx, operation_id, TransferState::completed));
  if (remove_private_transfer_folder(ctx, operation_id)) (void)remove_finished_transfer_record(ctx, operation_id);
  return {};
}

// For a transfer that has just stopped: unlike cancel_transfer_operation it accepts a record in
// progress. Unlike completion, it reports a failed cleanup.
TStatus discard_transfer_operation(const JournalContext& ctx, std::string_view operation_id) {
  BRISEL_TRY_VOID(change_state(ctx, operation_id, TransferState::cancelled));
  BRISEL_TRY_VOID(remove_private_transfer_folder(ctx, operation_id));
  return remove_finished_transfer_record(ctx, operation_id);
}

TStatus cancel_transfer_operation(const JournalContext& ctx, std::string_view operation_id) {
  {
    BRISEL_TRY(auto guard, lock_transfer_journal(ctx));
    BRISEL_TRY(auto journal, load_transfer_journal(ctx));
    TransferRecord* record = find_record(journal, operation_id);
    if (record == nullptr) return fail(journal_failures::not_found());
    // A running transfer still uses its private folder, which is deleted below.
    if (record->state == TransferState::in_progress) return fail(journal_failures::not_restartable());
    set_transfer_record_state(*record, TransferState::cancelled, journal_now(ctx));
    BRISEL_TRY_VOID(save_transfer_journal(ctx, journal));
  }
  BRISEL_TRY_VOID(remove_private_transfer_folder(ctx, operation_id));
  return remove_finished_transfer_record(ctx, operation_id);
}

// A record that is not terminal is left alone even if the id matches. Nothing to remove is still a
// success.
TStatus remove_finished_transfer_record(const JournalContext& ctx, std::string_view operation_id) {
  BRISEL_TRY(auto guard, lock_transfer_journal(ctx));
  BRISEL_TRY(auto journal, load_transfer_journal(ctx));
  std::erase_if(journal.operations,
                [&](const TransferRecord& r) { return r.operation_id == operation_id && is_terminal(r.state); });
  return save_transfer_journal(ctx, journal);
}

TStatus purge_finished_transfer_operations(const JournalContext& ctx) {
  BRISEL_TRY(auto ids, terminal_ids(ctx));
  remove_terminal_records(ctx, ids);
  return {};
}

// An early check that reserves nothing: its answer can be outdated once the lock is released,
// which is why begin_transfer_operation checks again.
TStatus ensure_no_pending_outgoing_transfer(const JournalContext& ctx, std::string_view user_id,
                                            std::string_view device_id) {
  if (ctx.shared->disabled.load()) return fail(unavailable());
  BRISEL_TRY_VOID(purge_finished_transfer_operations(ctx));
  BRISEL_TRY(auto guard, lock_transfer_journal(ctx));
  BRISEL_TRY(auto journal, load_transfer_journal(ctx));
  if (has_outgoing(journal, user_id, device_id)) return fail(journal_failures::outgoing_pending());
  return {};
}

TResult<std::vector<InterruptedTransferSummary>> collect_interrupted_transfers(const JournalContext& ctx,
                                                                               std::string_view user_id,
                                                                               std::string_view device_id) {
  BRISEL_TRY(auto guard, lock_transfer_journal(ctx));
  BRISEL_TRY(auto journal, load_transfer_journal(ctx));
  std::vector<InterruptedTransferSummary> rows;
  for (const auto& record : journal.operations) {
    if (record.state != TransferState::interrupted || record.actor_user_id != user_id ||
        record.actor_device_id != device_id)
      continue;
    InterruptedTransferSummary row;
    row.operation_id = record.operation_id;
    row.direction = record.direction;
    row.project_display_name = record.project_display_name;
    row.created_at = record.created_at;
    row.updated_at = record.updated_at;
    row.remote_render_operation_id = remote_render_id_of(record.payload);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Maps the end of a transfer to its record: no failure completes it, a cancel by either side
// discards it, and anything else, such as "transfer_outcome_unknown", leaves it interrupted so
// that the user can restart it.
TStatus settle_transfer_operation(const JournalContext& ctx, std::string_view operation_id,
                                  const TransferFailure* failure) {
  if (failure == nullptr) return complete_journal_operation(ctx, operation_id);
  if (failure->code == "p2p_send_cancelled" || failure->code == "p2p_receive_cancelled")
    return discard_transfer_operation(ctx, operation_id);
  return mark_transfer_interrupted(ctx, operation_id);
}

// ---- render input operations -----------------------------------------------------------------

namespace {

TransferFailure render_input_mismatch() {
  return transfer_failure("transfer_session_mismatch",
                          "Sign in on the original Brisel account and device to resume this Render input.");
}

bool is_render_input_for(const TransferRecord& record, std::string_view remote_id) {
  if (record.direction != TransferDirection::outgoing) return false;
  auto id = remote_render_id_of(record.payload);
  return id && *id == remote_id;
}

}  // namespace

// Searches the records of all actors, so an operation of another account or device is reported as
// a mismatch and not as absent. No match at all is a success with an empty result.
TResult<std::optional<RenderInputOperation>> lookup_render_input_operation(const JournalContext& ctx,
                                                                           const RenderInputActor& actor) {
  BRISEL_TRY(auto guard, lock_transfer_journal(ctx));
  BRISEL_TRY(auto journal, load_transfer_journal(ctx));
  const TransferRecord* found = nullptr;
  for (const auto& record : journal.operations) {
    if (!is_render_input_for(record, actor.remote_render_operation_id)) continue;
    // A remote id must belong to one record; with two there is no telling which to resume.
    if (found != nullptr) return fail(render_input_mismatch());
    found = &record;
  }
  if (found == nullptr) return std::optional<RenderInputOperation>{};
  if (found->actor_user_id != actor.user_id || found->actor_device_id != actor.device_id)
    return fail(render_input_mismatch());
  return std::optional<RenderInputOperation>{
      RenderInputOperation{found->operation_id, found->payload, found->direction, found->state}};
}

// The cleanup runs without the lock and before the record changes. If it fails, the record keeps
// its state and a later call runs it again with the same payload, so it must bear repetition. An
// empty function skips the step.
TStatus complete_render_input_operation(const JournalContext& ctx, const RenderInputActor& actor,
                                        const std::function<TStatus(const json::Value& payload)>& cleanup) {
  BRISEL_TRY(auto found, lookup_render_input_operation(ctx, actor));
  if (!found) return {};
  if (cleanup) BRISEL_TRY_VOID(cleanup(found->payload));
  return complete_journal_operation(ctx, found->operation_id);
}

TStatus interrupt_render_input_operation(const JournalContext& ctx, const RenderInputActor& actor) {
  BRISEL_TRY(auto found, lookup_render_input_operation(ctx, actor));
  if (!found) return {};
  return mark_transfer_interrupted(ctx, found->operation_id);
}

TResult<std::optional<ClaimedRenderInput>> restart_render_input_operation(const JournalContext& ctx,
                                                                          const RenderInputActor& actor) {
  BRISEL_TRY(auto found, lookup_render_input_operation(ctx, actor));
  if (!found) return std::optional<ClaimedRenderInput>{};
  // The lock was released after the lookup, so the claim checks actor and state again. A record
  // already in progress fails here as not restartable.
  BRISEL_TRY_VOID(claim_transfer_for_restart(ctx, found->operation_id, actor.user_id, actor.device_id));
  return std::optional<ClaimedRenderInput>{ClaimedRenderInput{found->operation_id, found->payload}};
}

}  // namespace brisel::encrypted_transfer
