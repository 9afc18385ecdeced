/*
 * Keeps received ciphertexts in one folder per session below a private root and decides what may
 * enter, stay and leave. At start the recovery walks the root, fills the retained table from
 * complete folders and removes leftovers. A new receive is measured by the scan, then admitted
 * against table, limits and free space, and must later be ended so that the next can begin.
 * Release deletes the folder before the table entry. The disk object carries the file system,
 * free-space probe and reporter, so the rules here do not depend on the real disk.
 */
#include "p2p_handoff/custody.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "core/log.hpp"
#include "core/state_file.hpp"
#include "core/tree_removal.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::p2p_handoff {

namespace {

using fs_seam::EntryType;
namespace fsys = std::filesystem;

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Marks a status that is dropped on purpose, where a failure must not change the result.
void ignore(const fs_seam::FsStatus&) {}

// Stays at the largest value instead of wrapping to zero, which would make a full root look empty.
std::uint64_t saturating_inc(std::uint64_t v) { return v == u64_max ? v : v + 1; }
// Compares before it adds, so the sum cannot wrap. With a total of u64_max - 1 and 2 to add, the
// test is u64_max - 1 > u64_max - 2: it returns false and leaves the total as it was.
bool add_checked(std::uint64_t& total, std::uint64_t add) {
  if (total > u64_max - add) return false;
  total += add;
  return true;
}

// Shares its code with storage_limit; only the message tells the custody limit from a full disk.
TransferFailure capacity_limit() {
  return encrypted_transfer::transfer_failure("p2p_custody_capacity",
                                              "This device has reached its encrypted Handoff custody limit.");
}
TransferFailure storage_limit() {
  return encrypted_transfer::transfer_failure(
      "p2p_custody_capacity", "This device does not have enough private storage for the encrypted Handoff.");
}
TransferFailure receive_active() {
  return encrypted_transfer::transfer_failure("p2p_receive_active",
                                              "This encrypted Handoff is already being received.");
}

// lstat; nothing when it cannot be read.
std::optional<fs_seam::EntryStatus> entry_of(fs_seam::FileSystem& fs, const fsys::path& path) {
  auto st = fs.status(path);
  if (!st) return std::nullopt;
  return *st;
}

// The size of a plain file (not a folder, not a link, not a FIFO or device), by lstat.
std::optional<std::uint64_t> plain_file_size(fs_seam::FileSystem& fs, const fsys::path& path) {
  auto st = entry_of(fs, path);
  if (!st || st->type != EntryType::regular) return std::nullopt;
  return st->size;
}

std::vector<fs_seam::DirectoryEntry> sorted(std::vector<fs_seam::DirectoryEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

bool is_custody_name(std::string_view name) {
  return name.size() >= custody_folder_prefix.size() &&
         name.substr(0, custody_folder_prefix.size()) == custody_folder_prefix;
}

// An authority counts for a folder only when the folder carries its session's name.
bool authority_names_folder(const HandoffCustodyBinding& authority, std::string_view folder_name) {
  return folder_name == std::string(custody_folder_prefix) + authority.session_id;
}

// Writes one line such as "p2p custody: <entry>: <reason>". A disk without a reporter stays
// silent, and no decision depends on the report.
void report(CustodyDisk& disk, std::string_view relative, std::string_view reason) {
  if (!disk.report) return;
  std::string line = "p2p custody: ";
  line += relative;
  line += ": ";
  line += reason;
  disk.report(line);
}

std::string relative_name(std::string_view entry) { return std::string(custody_root_name) + "/" + std::string(entry); }

// A failed recovery step: reported on standard error and kept for the start-up error.
TransferFailure recovery_failure(CustodyDisk& disk, std::string detail) {
  report(disk, "recovery failed", detail);
  disk.failure_detail = std::move(detail);
  return p2p_outcome_unknown();
}

}  // namespace

CustodyDisk CustodyDisk::real(fsys::path local_data_dir) {
  CustodyDisk disk;
  disk.fs = &fs_seam::real();
  // An unreadable free space becomes nothing rather than zero, so has_private_storage can tell
  // "not known" from "full".
  disk.free_bytes = [](const fsys::path& path) -> std::optional<std::uint64_t> {
    auto free = platform::free_space(path);
    if (!free) return std::nullopt;
    return *free;
  };
  disk.report = [](std::string_view line) { log::report(log::Level::warn, "p2p_handoff", line); };
  disk.local_data_dir = std::move(local_data_dir);
  return disk;
}

// ---- layout ----

namespace {

// A root that cannot be made or resolved: the path and the system's reason go to standard error
// and into the start-up error's detail, as for a leftover below the root.
TransferFailure root_failure(CustodyDisk& disk, std::string detail) {
  report(disk, custody_root_name, detail);
  disk.failure_detail = std::move(detail);
  return p2p_outcome_unknown();
}

}  // namespace

// Makes or finds the root and returns its resolved path. The later checks compare a folder's
// parent with the root as text, so callers should pass on this resolved path and not one they put
// together themselves. Each failure is reported and kept in failure_detail, while the caller gets
// the general unknown outcome.
TResult<fsys::path> p2p_custody_root(CustodyDisk& disk) {
  fs_seam::FileSystem& fs = *disk.fs;
  if (disk.local_data_dir.empty()) return fail(root_failure(disk, "the local data folder is not known"));
  const fsys::path root = disk.local_data_dir / custody_root_name;
  auto st = fs.status(root);
  if (st) {
    // A link at the root's place would lead custody to some other folder. It is moved aside, not
    // followed or deleted, and a real folder is then made in its place.
    if (st->type == EntryType::symlink) {
      auto moved = state_file::move_aside(fs, root, "moved-");
      if (!moved) return fail(root_failure(disk, moved.error().message()));
      report(disk, custody_root_name, "a link moved aside to " + moved->filename().string());
    } else if (st->type != EntryType::directory) {
      return fail(root_failure(disk, root.string() + ": Not a directory"));
    }
  } else if (!st.error().not_found()) {
    // Only "not found" may go on to the creation. Any other error means that what stands there is
    // unknown.
    return fail(root_failure(disk, st.error().message()));
  }
  if (auto made = fs.create_directories(root); !made) return fail(root_failure(disk, made.error().message()));
  // Read again after the creation, because what counts is the entry that stands there now: it must
  // be a folder itself and not a link to one.
  auto again = fs.status(root);
  if (!again) return fail(root_failure(disk, again.error().message()));
  if (again->type != EntryType::directory) return fail(root_failure(disk, root.string() + ": Not a directory"));
  auto canonical = fs.canonical(root);
  if (!canonical) return fail(root_failure(disk, canonical.error().message()));
  return std::move(*canonical);
}

fsys::path custody_folder_path(const fsys::path& root, std::string_view session_id) {
  return root / (std::string(custody_folder_prefix) + std::string(session_id));
}

// True only for a direct child of the root that is itself a folder. With root "/d/c", the path
// "/d/c/p2p-s1/x" fails on its parent, and "/d/c/" fails because it has no file name, so a removal
// can never be aimed at the root.
bool is_plain_custody_folder(fs_seam::FileSystem& fs, const fsys::path& root, const fsys::path& folder) {
  if (folder.parent_path() != root || !folder.has_filename()) return false;
  auto st = entry_of(fs, folder);
  return st && st->type == EntryType::directory;
}

// ---- scan and admission ----

namespace {

// A partly received handoff: authority and binding of one session, artifact and declaration,
// neither ready, no render job.
bool is_partial_handoff(const std::optional<HandoffCustodyBinding>& authority,
                        const std::optional<P2pWorkspaceBinding>& binding) {
  // The receipts must both be open, and the two files must agree on session, artifact and
  // declaration. The generation is not compared here, unlike in the scan and the recovery.
  return authority && binding && !authority->receipt_ready && !binding->receipt_ready && !binding->render_job &&
         authority->session_id == binding->session_id && authority->artifact_id == binding->artifact_id &&
         authority->declaration == binding->declaration;
}

}  // namespace

// Finds unfinished receives by reading alone. A root that cannot be listed gives an empty result,
// whereas scan_custody_usage fails on it; do not take an empty list as proof that nothing is
// there.
std::vector<PartialHandoff> partial_handoffs(fs_seam::FileSystem& fs, const fsys::path& root) {
  std::vector<PartialHandoff> out;
  auto entries = fs.list_directory(root);
  if (!entries) return out;
  for (const auto& e : sorted(std::move(*entries))) {
    const fsys::path folder = root / e.name;
    if (!is_plain_custody_folder(fs, root, folder)) continue;
    auto authority = peek_handoff_authority(fs, folder / authority_file_name);
    if (authority && !authority_names_folder(*authority, e.name)) continue;
    if (is_partial_handoff(authority, peek_p2p_workspace_binding(fs, folder / binding_file_name)))
      out.push_back({folder, std::move(*authority)});
  }
  return out;
}

// Measures what the folders hold outside the retained table: ciphertexts without a matching
// commit, and partial receives. Any unreadable entry or overflowing sum fails the whole scan,
// since a count that is too low would let admission exceed the limits.
TResult<CustodyUsage> scan_custody_usage(fs_seam::FileSystem& fs, const fsys::path& root, std::string_view session_id) {
  CustodyUsage usage;
  auto entries = fs.list_directory(root);
  if (!entries) return fail(p2p_outcome_unknown());
  for (const auto& e : sorted(std::move(*entries))) {
    const fsys::path folder = root / e.name;
    auto st = fs.status(folder);
    if (!st) return fail(p2p_outcome_unknown());
    if (st->type != EntryType::directory) continue;
    auto authority = peek_handoff_authority(fs, folder / authority_file_name);
    // An authority copied into another session's folder proves nothing about that folder, so it is
    // treated as absent. The folder's ciphertext then counts as unreconciled.
    if (authority && !authority_names_folder(*authority, e.name)) authority.reset();
    auto binding = peek_p2p_workspace_binding(fs, folder / binding_file_name);
    auto final_size = plain_file_size(fs, folder / ciphertext_final_name);
    if (final_size) {
      bool complete = false;
      // A ciphertext is complete when its size is the declared one and a receipt vouches for it.
      // With 500 bytes declared, a file of 300 counts as 300 unreconciled bytes; one of 500 with a
      // ready and matching binding of the same or a later generation is not counted here.
      if (authority && *final_size == authority->declaration.ciphertext_bytes) {
        complete = authority->receipt_ready ||
                   (binding && binding->receipt_ready && !binding->render_job &&
                    binding->session_id == authority->session_id && binding->artifact_id == authority->artifact_id &&
                    binding->declaration == authority->declaration && binding->generation >= authority->generation);
      }
      if (!complete) {
        usage.unreconciled_count = saturating_inc(usage.unreconciled_count);
        if (!add_checked(usage.unreconciled_bytes, *final_size)) return fail(p2p_outcome_unknown());
      }
    }
    if (is_partial_handoff(authority, binding)) {
      usage.in_progress_count = saturating_inc(usage.in_progress_count);
      // The full declared size is reserved, not the bytes received so far, because the rest is
      // still to come.
      if (!add_checked(usage.in_progress_bytes, authority->declaration.ciphertext_bytes))
        return fail(p2p_outcome_unknown());
      if (authority->session_id == session_id) {
        usage.found = true;
        // The larger of the part file and the final file is what is already on disk. The cap at
        // the declared size keeps an oversized file from lowering the space still needed too far.
        std::uint64_t on_disk =
            std::max(plain_file_size(fs, folder / ciphertext_part_name).value_or(0), final_size.value_or(0));
        usage.existing_bytes = std::min(on_disk, authority->declaration.ciphertext_bytes);
      }
    }
  }
  return usage;
}

// Exactly enough space passes. No probe or no reading is a failure, not a "no", so the caller does
// not report a full disk that was never measured.
TResult<bool> has_private_storage(CustodyDisk& disk, const fsys::path& root, std::uint64_t required) {
  if (!disk.free_bytes) return fail(p2p_outcome_unknown());
  auto free = disk.free_bytes(root);
  if (!free) return fail(p2p_outcome_unknown());
  return *free >= required;
}

// Any active receive refuses, whichever session it belongs to. This is an early answer only: the
// lock is released on return, and admit_p2p_receive checks again.
TStatus refuse_when_receiving(CustodyTables& tables) {
  std::lock_guard lock(tables.active_receives_mutex);
  if (!tables.active_receives.empty()) return fail(receive_active());
  return {};
}

// Admits at most one receive at a time. The mutex of the active receives is held from the first
// check to the insertion, so two callers cannot both pass. The retained table is locked inside it,
// and code that needs both should keep that order. The usage must come from a scan of the same
// root for the same session.
TStatus admit_p2p_receive(CustodyTables& tables, CustodyDisk& disk, const fsys::path& root,
                          const AdmissionRequest& request, const CustodyUsage& usage) {
  std::lock_guard receives(tables.active_receives_mutex);
  if (!tables.active_receives.empty()) return fail(receive_active());
  {
    auto retained = tables.retained_custody.lock();
    if (retained.poisoned()) return fail(p2p_outcome_unknown());
    std::uint64_t retained_bytes = 0;
    for (const auto& [id, entry] : *retained)
      if (!add_checked(retained_bytes, entry.declaration.ciphertext_bytes)) return fail(p2p_outcome_unknown());
    std::uint64_t entries = retained->size();
    entries = entries > u64_max - usage.unreconciled_count ? u64_max : entries + usage.unreconciled_count;
    std::uint64_t held = retained_bytes;
    if (!add_checked(held, usage.unreconciled_bytes)) return fail(p2p_outcome_unknown());
    // With the table full, an artifact that is already retained still passes, since it takes no
    // further entry.
    if (entries >= max_custody_entries && !retained->contains(request.artifact_id)) return fail(capacity_limit());
    std::uint64_t total = held;
    if (!add_checked(total, usage.in_progress_bytes)) return fail(capacity_limit());
    // A partial receive of another session blocks a new one until it is finished or removed; only
    // the session the scan found may go on.
    if (usage.in_progress_count != 0 && !usage.found) return fail(capacity_limit());
    // A resumed session is already part of in_progress_bytes at its full size, so adding it again
    // would count it twice.
    const std::uint64_t added = usage.found ? 0 : request.declaration.ciphertext_bytes;
    if (!add_checked(total, added) || total > max_custody_bytes) return fail(capacity_limit());
    const std::uint64_t size = request.declaration.ciphertext_bytes;
    // Only the missing bytes need free space. With 100 bytes declared and 40 on disk, 60 are
    // required; when nothing is missing the result is 0 instead of a wrapped difference.
    const std::uint64_t required = size > usage.existing_bytes ? size - usage.existing_bytes : 0;
    auto enough = has_private_storage(disk, root, required);
    if (!enough) return fail(enough.error());
    if (!*enough) return fail(storage_limit());
  }
  // From here on every admission is refused until end_p2p_receive is called with this session id,
  // so each way out of the receive must reach that call.
  tables.active_receives.emplace(
      request.session_id,
      ActiveP2pReceive{request.recipient_user_id, request.recipient_device_id, request.artifact_id,
                       request.initiator_device_id, request.declaration, request.generation, request.cancel});
  return {};
}

// Ending a session that is not in the table does nothing, so a cleanup path may call it without
// first knowing whether the admission succeeded.
void end_p2p_receive(CustodyTables& tables, const std::string& session_id) {
  std::lock_guard lock(tables.active_receives_mutex);
  tables.active_receives.erase(session_id);
}

// ---- removal ----

Status<std::string> remove_custody_folder_or_reason(fs_seam::FileSystem& fs, const fsys::path& root,
                                                    const fsys::path& folder) {
  if (!is_plain_custody_folder(fs, root, folder)) return fail(folder.string() + " is no folder of the custody root");
  // The ciphertext goes first: a cut-off removal then never leaves a lone ciphertext, which no
  // later start would remove and which would count against the limits for ever. Then the
  // authority, so that what is left retires at the next start. The walk works by descriptors
  // from the root down and stops at another file system mounted inside.
  const auto authority = folder / authority_file_name;
  const auto sides = state_file::side_files_replacing_extension(authority);
  // The folder is given by its name relative to the root, with the list of entries to remove first
  // in the order that the comment above explains.
  auto removed = fs_seam::remove_tree_at(fs, root, folder.filename().string(),
                                         {std::string(ciphertext_final_name), authority.filename().string(),
                                          sides.backup.filename().string(), sides.temporary.filename().string()});
  if (!removed) return fail(removed.error().message());
  // The folder is already gone at this point. A failed sync makes the removal less durable but
  // does not turn it into an error.
  ignore(fs.sync_directory(root));
  return {};
}

TStatus remove_custody_folder(fs_seam::FileSystem& fs, const fsys::path& root, const fsys::path& folder) {
  if (!remove_custody_folder_or_reason(fs, root, folder)) return fail(p2p_outcome_unknown());
  return {};
}

// ---- recovery at start ----

namespace {

// What lies in one "p2p-" folder, read before anything is decided.
enum class Decision { restore, leave, keep, retire };

// The default is to retire, so each early return of examine_folder means "nothing here to
// restore"; retire_custody_folder still spares a folder with a plain ciphertext.
struct Examined {
  Decision decision = Decision::retire;
  std::optional<RetainedP2pCustody> entry;
  std::uint64_t counted = 0;  // bytes added to the running total
  bool name_mismatch = false;
};

// Decides on one folder without changing it. The running total and the kept flag carry the result
// of the folders before it, because an unfinished receive may stay only within the byte limit and
// only once per start.
Examined examine_folder(fs_seam::FileSystem& fs, const fsys::path& folder, std::string_view name,
                        std::uint64_t running_total, bool kept) {
  Examined out;
  auto authority = load_handoff_authority(fs, folder / authority_file_name);
  auto loaded_binding = load_p2p_workspace_binding(fs, folder / binding_file_name);
  std::optional<P2pWorkspaceBinding> binding;
  if (loaded_binding) binding = std::move(*loaded_binding);
  if (authority && !authority_names_folder(*authority, name)) {
    out.name_mismatch = true;
    authority.reset();
  }
  if (!authority || !validate_handoff_custody_binding(*authority)) return out;  // row 1
  const auto final_size = plain_file_size(fs, folder / ciphertext_final_name);
  const std::uint64_t declared = authority->declaration.ciphertext_bytes;
  // May be called only after final_size is known to be present, since it reads the value without a
  // check. The entry takes its identity from the authority; the binding supplies at most the
  // transport.
  auto restore = [&](P2pTransport transport, bool authority_ready) {
    RetainedP2pCustody e{authority->recipient_user_id,
                         authority->recipient_device_id,
                         authority->session_id,
                         authority->created_at,
                         authority->artifact_id,
                         authority->declaration,
                         folder / ciphertext_final_name,
                         std::nullopt,
                         transport,
                         authority_ready};
    out.decision = Decision::restore;
    out.entry = std::move(e);
    out.counted = *final_size;
  };
  if (authority->receipt_ready) {
    if (final_size && *final_size == declared) {
      restore(*authority->selected_transport, true);  // row 2
    } else if (fs.exists(folder / ciphertext_final_name)) {
      out.decision = Decision::leave;  // row 3
    }
    // A receipt-ready folder with no ciphertext at all is what a release cut off after its
    // first step leaves: nothing in it can be restored, so it is retired.
    return out;
  }
  if (!binding || !validate_p2p_workspace_binding(*binding)) return out;  // row 4
  // The binding may be of a later generation than the authority but never an earlier one:
  // authority 3 with binding 4 is accepted, with binding 2 it is not.
  if (binding->session_id != authority->session_id || binding->artifact_id != authority->artifact_id ||
      binding->declaration != authority->declaration || binding->render_job ||
      binding->generation < authority->generation)
    return out;  // row 5
  if (binding->receipt_ready) {
    // The binding's receipt is enough to restore the ciphertext, but the entry is marked as not
    // yet ready at the authority and is shown as needing reconciliation.
    if (final_size && *final_size == declared) restore(*binding->selected_transport, false);  // row 6
    return out;                                                                               // row 7
  }
  const auto part_size = plain_file_size(fs, folder / ciphertext_part_name);
  std::uint64_t total = running_total;
  // A part file may be kept for resuming only while no transport has been selected in either file
  // and no other folder was kept. With 300 bytes counted and 100 declared, the total tested is 400
  // even if the part holds 20, because the remaining 80 may still arrive.
  if (part_size && !authority->selected_transport && !binding->selected_transport && *part_size <= declared && !kept &&
      add_checked(total, declared) && total <= max_custody_bytes) {
    out.decision = Decision::keep;  // row 8
    out.counted = declared;
  }
  return out;  // row 9 otherwise
}

// Removes the folder unless it holds a plain "ciphertext.age".
TStatus retire_custody_folder(CustodyDisk& disk, const fsys::path& root, const fsys::path& folder) {
  fs_seam::FileSystem& fs = *disk.fs;
  // A finished ciphertext is never deleted by the recovery, even when its records are damaged. It
  // stays on disk, where the scan counts it as unreconciled.
  if (plain_file_size(fs, folder / ciphertext_final_name)) return {};
  if (auto removed = remove_custody_folder_or_reason(fs, root, folder); !removed)
    return fail(recovery_failure(disk, removed.error()));
  return {};
}

}  // namespace

// Walks the root once and fills the table only at the end. A failure on the way leaves the table
// untouched, though folders retired before it are gone; a later run simply starts from what is
// left.
TStatus recover_custody_root(CustodyTables& tables, CustodyDisk& disk, const fsys::path& root) {
  fs_seam::FileSystem& fs = *disk.fs;
  auto entries = fs.list_directory(root);
  if (!entries) return fail(recovery_failure(disk, entries.error().message()));
  std::uint64_t running_total = 0;
  bool kept = false;
  std::vector<RetainedP2pCustody> restore;
  std::map<std::string, std::string> restored_from;  // artifact id -> folder name
  // The name order makes the outcome repeatable: it settles which of two folders of one artifact
  // is restored and which partial receive is kept.
  for (const auto& e : sorted(std::move(*entries))) {
    const fsys::path path = root / e.name;
    auto st = fs.status(path);
    if (!st) return fail(recovery_failure(disk, st.error().message()));
    if (st->type != EntryType::directory) {
      // A plain file is deleted; a link (to a file, a folder or nothing) or a FIFO is unlinked
      // as an entry of the root, never followed.
      if (auto removed = fs.remove(path); !removed) return fail(recovery_failure(disk, removed.error().message()));
      if (st->type != EntryType::regular) report(disk, relative_name(e.name), "a link or special file removed");
      continue;
    }
    // A folder without the custody prefix is not examined at all, but it is spared too if it holds
    // a plain ciphertext.
    if (!is_custody_name(e.name)) {
      BRISEL_TRY_VOID(retire_custody_folder(disk, root, path));
      continue;
    }
    Examined examined = examine_folder(fs, path, e.name, running_total, kept);
    if (examined.name_mismatch) report(disk, relative_name(e.name), "the folder name does not match its session");
    switch (examined.decision) {
      case Decision::restore: {
        const std::string& artifact = examined.entry->artifact_id;
        // The table has one entry per artifact. If the folders of sessions "s1" and "s2" both hold
        // it, "s1" is restored and "s2" stays on disk, neither restored nor added to the running
        // total.
        if (restored_from.contains(artifact)) {
          report(disk, relative_name(e.name), "a second folder of one artifact left unrestored");
          break;
        }
        if (!add_checked(running_total, examined.counted)) return fail(p2p_outcome_unknown());
        restored_from.emplace(artifact, e.name);
        restore.push_back(std::move(*examined.entry));
        break;
      }
      case Decision::keep:
        // Needs no overflow check: examine_folder has already tried this same sum and keeps a
        // folder only when it fits the limit.
        running_total += examined.counted;
        kept = true;
        break;
      case Decision::leave: break;
      case Decision::retire: BRISEL_TRY_VOID(retire_custody_folder(disk, root, path)); break;
    }
  }
  auto retained = tables.retained_custody.lock();
  if (retained.poisoned()) return fail(p2p_outcome_unknown());
  // An entry already in the table under the same artifact id is replaced by the one found on disk.
  for (auto& entry : restore) {
    std::string key = entry.artifact_id;
    (*retained)[key] = std::move(entry);
  }
  return {};
}

// The entry point at start. It resolves the root first, since the walk needs a folder that exists
// and a path in its resolved form.
TStatus recover_p2p_handoff_custody(CustodyTables& tables, CustodyDisk& disk) {
  BRISEL_TRY(fsys::path root, p2p_custody_root(disk));
  auto canonical = disk.fs->canonical(root);
  if (!canonical) return fail(root_failure(disk, canonical.error().message()));
  return recover_custody_root(tables, disk, *canonical);
}

// ---- retained custody ----

TStatus release_retained_custody(CustodyTables& tables, fs_seam::FileSystem& fs, const std::string& artifact_id) {
  // Takes a copy of the entry so that the table is not locked during the removal on disk. An
  // artifact that is not in the table counts as released.
  std::optional<RetainedP2pCustody> entry;
  {
    auto retained = tables.retained_custody.lock();
    if (retained.poisoned()) return fail(p2p_outcome_unknown());
    auto it = retained->find(artifact_id);
    if (it != retained->end()) entry = it->second;
  }
  if (!entry) return {};
  // The folder and the root are derived from the stored ciphertext path, which therefore must keep
  // the layout root, session folder, file.
  const fsys::path folder = entry->ciphertext_path.parent_path();
  const fsys::path root = folder.parent_path();
  if (folder.empty() || root.empty()) return fail(p2p_outcome_unknown());
  // The disk goes first. If the removal fails, the entry stays in the table, still counts against
  // the limits, and the release can be tried again.
  BRISEL_TRY_VOID(remove_custody_folder(fs, root, folder));
  {
    // The memo has its own mutex, and the two locks are taken one after the other here, never
    // together.
    std::lock_guard lock(tables.memo_mutex);
    tables.verified_copies.erase(artifact_id);
  }
  auto retained = tables.retained_custody.lock();
  if (retained.poisoned()) return fail(p2p_outcome_unknown());
  retained->erase(artifact_id);
  return {};
}

// Returns copies, so the caller may use the entries after the lock is gone; they do not follow
// later changes of the table.
TResult<std::vector<RetainedP2pCustody>> retained_custody_of(CustodyTables& tables, std::string_view user_id,
                                                             std::string_view device_id) {
  auto retained = tables.retained_custody.lock();
  if (retained.poisoned()) return fail(p2p_outcome_unknown());
  std::vector<RetainedP2pCustody> out;
  for (const auto& [id, entry] : *retained)  // a std::map: ascending byte order of the ids
    if (entry.recipient_user_id == user_id && entry.recipient_device_id == device_id) out.push_back(entry);
  return out;
}

// Checks the owner under the lock, then lets release_retained_custody lock anew. The check's scope
// must end before that call, which takes the same lock itself.
TResult<bool> discard_retained_custody(CustodyTables& tables, fs_seam::FileSystem& fs, const std::string& artifact_id,
                                       std::string_view user_id, std::string_view device_id) {
  if (!p2p_transport::is_safe_id_str(artifact_id)) return fail(p2p_outcome_unknown());
  {
    auto retained = tables.retained_custody.lock();
    if (retained.poisoned()) return fail(p2p_outcome_unknown());
    auto it = retained->find(artifact_id);
    if (it == retained->end() || it->second.recipient_user_id != user_id || it->second.recipient_device_id != device_id)
      return false;
  }
  BRISEL_TRY_VOID(release_retained_custody(tables, fs, artifact_id));
  return true;
}

// Every transport other than p2p_turn is named as direct, so a new enum value would need its own
// case here.
std::string_view committed_transport_name(P2pTransport transport) {
  return transport == P2pTransport::p2p_turn ? "turn_web_rtc" : "direct_web_rtc";
}

// Writes the same members in the same order as the page's retained list; a change in one should be
// made in both. No entries give "[]", and the comma is written before each element but the first.
std::string write_retained_custody_summaries(const std::vector<RetainedP2pCustody>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i) out += ',';
    out += "{\"session_id\":" + json::write_compact(e.session_id);
    out += ",\"artifact_id\":" + json::write_compact(e.artifact_id);
    out += ",\"transport\":\"" + std::string(committed_transport_name(e.transport)) + "\"";
    out += ",\"ciphertext_bytes\":" + std::to_string(e.declaration.ciphertext_bytes);
    out += ",\"created_at\":" + json::write_compact(e.created_at);
    out += std::string(",\"state\":\"") + (e.authority_receipt_ready ? "committed" : "reconciliation_required") + "\"}";
  }
  out += "]";
  return out;
}

}  // namespace brisel::p2p_handoff
