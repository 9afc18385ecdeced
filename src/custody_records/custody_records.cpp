/*
 * Keeps two small JSON records of a peer-to-peer receive on disk so that an interrupted
 * replacement can be picked up later. A store validates the new record, checks it against the one
 * under the main name and hands the bytes to one shared replace routine. A load reads the main,
 * backup and temporary files back through the same validation, lets the successor rule choose
 * between them and repairs the names with renames; a peek makes that choice and leaves the files
 * alone. The two records differ when the main file is present but unusable: the authority may fall
 * back to a side file, the workspace binding refuses.
 */
#include "custody_records/custody_records.hpp"

#include <array>

#include "core/digest.hpp"
#include "core/state_file.hpp"
#include "core/time.hpp"

namespace brisel::p2p_handoff {

namespace {

using p2p_transport::is_safe_id_str;

// Drops a status on purpose. It is used for clean-up and roll-back steps whose failure doesn't
// change what the caller returns.
void ignore(const fs_seam::FsStatus&) {}

bool is_rfc3339(std::string_view text) { return time::parse_rfc3339(text).has_value(); }

// Writes through the temporary file (never through a link: the seam's open does not follow a
// final link), moves the current file to the backup name, puts the temporary in place and
// removes the backup. The flush covers the temporary before any rename and the folder after.
bool replace_record(fs_seam::FileSystem& fs, const std::filesystem::path& path, std::string_view bytes) {
  const auto sides = state_file::side_files_replacing_extension(path);
  state_file::ReplacePlan plan = state_file::ReplacePlan::from(sides);
  // A temporary left by an interrupted write must not block the next one, so it is overwritten
  // instead of being required to be absent.
  plan.open = state_file::TemporaryOpen::create_or_truncate;
  plan.flush = true;
  plan.remove_backup_after = true;
  plan.undo_on_failure = true;
  return state_file::replace(fs, path, bytes, plan).has_value();
}

// Folds a failed read, an oversized file and malformed JSON into one empty result, so callers
// can't tell a missing file from a damaged one and must ask exists() where that matters. Both
// record types refuse unknown members, so a file with an extra field counts as malformed. Field
// rules are left to the validate functions.
template <class T>
std::optional<T> read_record_file(fs_seam::FileSystem& fs, const std::filesystem::path& path) {
  auto bytes = fs.read_regular_file(path, max_custody_record_bytes);
  if (!bytes) return std::nullopt;
  auto record = json::read<T>(*bytes);
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace

TransferFailure p2p_outcome_unknown() {
  return encrypted_transfer::transfer_failure("transfer_outcome_unknown",
                                              "The encrypted P2P Handoff outcome could not be verified safely.");
}

TransferFailure p2p_integrity_mismatch() {
  return encrypted_transfer::transfer_failure("package_integrity_mismatch",
                                              "The encrypted P2P Handoff did not pass integrity verification.");
}

bool ciphertext_declarations_differ(const CiphertextDeclaration& a, const CiphertextDeclaration& b) {
  return !(a == b);
}

// ---- the custody authority ----

bool validate_handoff_custody_binding(const HandoffCustodyBinding& r) {
  if (r.schema_version != 1) return false;
  if (!is_safe_id_str(r.session_id)) return false;
  // Generations count from 1. Zero is the struct's default, so a record whose generation was never
  // set fails here.
  if (r.generation == 0) return false;
  for (const std::string* id : {&r.artifact_id, &r.recipient_user_id, &r.recipient_device_id, &r.initiator_device_id})
    if (!is_safe_id_str(*id)) return false;
  if (r.declaration.transfer_id != r.artifact_id) return false;
  // The flag and the transport must agree: ready with no transport, or a transport without ready,
  // is invalid.
  if (r.receipt_ready != r.selected_transport.has_value()) return false;
  return is_rfc3339(r.created_at);
}

// Tells whether n may replace o. The identity, declaration and creation time are fixed for the
// life of a receive; only the generation, transport and ready flag may move. An equal valid record
// passes, so storing the same state twice is allowed.
bool is_compatible_authority_successor(const HandoffCustodyBinding& o, const HandoffCustodyBinding& n) {
  if (o.schema_version != n.schema_version || o.session_id != n.session_id || o.artifact_id != n.artifact_id ||
      o.recipient_user_id != n.recipient_user_id || o.recipient_device_id != n.recipient_device_id ||
      o.initiator_device_id != n.initiator_device_id || o.declaration != n.declaration || o.created_at != n.created_at)
    return false;
  if (n.generation < o.generation) return false;
  // Ready is final: from here only an identical record is accepted. Generation 2 not ready may
  // become generation 2 or 3 ready, but generation 2 ready can't become generation 3.
  if (o.receipt_ready) return o == n;
  return n.receipt_ready == n.selected_transport.has_value();
}

std::string write_handoff_custody_binding(const HandoffCustodyBinding& record) { return json::write_compact(record); }

std::optional<HandoffCustodyBinding> read_handoff_authority_file(fs_seam::FileSystem& fs,
                                                                 const std::filesystem::path& path) {
  auto record = read_record_file<HandoffCustodyBinding>(fs, path);
  if (!record || !validate_handoff_custody_binding(*record)) return std::nullopt;
  return record;
}

namespace {

struct Picked {
  HandoffCustodyBinding record;
  std::size_t file = 0;  // 0 main, 1 backup, 2 temporary
};

// Folds the three files into one winner, skipping unusable ones. With a main at generation 1 and a
// temporary at generation 2, neither ready, the temporary wins with index 2. The order of the
// files matters only for ties: equal records keep the earlier index, so an intact main needs no
// rename.
std::optional<Picked> pick_authority(fs_seam::FileSystem& fs, const std::array<std::filesystem::path, 3>& files) {
  std::optional<Picked> winner;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto candidate = read_handoff_authority_file(fs, files[i]);
    if (!candidate) continue;
    if (!winner) {
      winner = Picked{std::move(*candidate), i};
    } else if (*candidate == winner->record) {
      continue;
    } else if (is_compatible_authority_successor(winner->record, *candidate)) {
      winner = Picked{std::move(*candidate), i};
    } else if (!is_compatible_authority_successor(*candidate, winner->record)) {
      // Two ready records that differ end here, for example generations 2 and 3, since neither may
      // follow the other. Guessing could bring back the wrong state, so no record is given.
      return std::nullopt;  // records of different receives, or diverging states
    }
  }
  return winner;
}

// The order must match Picked::file, because the load uses that index to find the file to rename
// and takes 0 to mean the main file.
std::array<std::filesystem::path, 3> authority_files(const std::filesystem::path& path) {
  const auto sides = state_file::side_files_replacing_extension(path);
  return {path, sides.backup, sides.temporary};
}

}  // namespace

std::optional<HandoffCustodyBinding> peek_handoff_authority(fs_seam::FileSystem& fs,
                                                            const std::filesystem::path& path) {
  auto winner = pick_authority(fs, authority_files(path));
  if (!winner) return std::nullopt;
  return std::move(winner->record);
}

std::optional<HandoffCustodyBinding> load_handoff_authority(fs_seam::FileSystem& fs,
                                                            const std::filesystem::path& path) {
  const auto files = authority_files(path);
  auto winner = pick_authority(fs, files);
  if (!winner) return std::nullopt;
  if (winner->file != 0) {
    // The main file here is older or unusable. The winner still sits under its side name while the
    // main is removed, so a stop between the two steps loses nothing and the next load finds it
    // again.
    if (fs.exists(path)) ignore(fs.remove(path));
    if (!fs.rename(files[winner->file], path)) return std::nullopt;
  }
  // Runs only once the winner has the main name; removing the side files earlier could delete the
  // only good copy. One of them may already be gone through the rename.
  ignore(fs.remove(files[1]));
  ignore(fs.remove(files[2]));
  return std::move(winner->record);
}

TStatus store_handoff_authority(fs_seam::FileSystem& fs, const std::filesystem::path& path,
                                const HandoffCustodyBinding& record) {
  if (!validate_handoff_custody_binding(record)) return fail(p2p_integrity_mismatch());
  if (fs.exists(path)) {
    // Loading, not just reading, settles leftovers of an earlier replacement first, so the
    // comparison is with the newest record and not merely the one under the main name.
    auto stored = load_handoff_authority(fs, path);
    if (!stored || !is_compatible_authority_successor(*stored, record)) return fail(p2p_integrity_mismatch());
  }
  // A refused record is an integrity mismatch, while a failed write is reported as an unknown
  // outcome.
  if (!replace_record(fs, path, write_handoff_custody_binding(record))) return fail(p2p_outcome_unknown());
  return {};
}

// ---- the workspace binding ----

bool validate_p2p_workspace_binding(const P2pWorkspaceBinding& b) {
  if (b.schema_version != 1) return false;
  if (!is_safe_id_str(b.session_id)) return false;
  if (b.generation == 0) return false;
  if (!is_safe_id_str(b.artifact_id)) return false;
  if (b.declaration.transfer_id != b.artifact_id) return false;
  if (b.declaration.ciphertext_bytes == 0) return false;
  if (b.declaration.envelope_version != custody_envelope_version) return false;
  if (!digest::is_sha256_hex(b.declaration.ciphertext_sha256)) return false;
  if (b.receipt_ready != b.selected_transport.has_value()) return false;
  if (b.render_job && (!is_safe_id_str(b.render_job->job_id) || b.render_job->attempt == 0)) return false;
  return is_rfc3339(b.created_at);
}

bool is_compatible_binding_successor(const P2pWorkspaceBinding& o, const P2pWorkspaceBinding& n) {
  // Equality is tested first because the rule below turns away any ready o, and a ready binding
  // must still be able to follow itself.
  if (o == n) return true;
  return o.session_id == n.session_id && o.artifact_id == n.artifact_id && o.render_job == n.render_job &&
         o.declaration == n.declaration && o.created_at == n.created_at && !o.receipt_ready &&
         n.generation >= o.generation && (!n.receipt_ready || n.selected_transport.has_value());
}

std::string write_p2p_workspace_binding_json(const P2pWorkspaceBinding& binding) {
  return json::write_compact(binding);
}

P2pWorkspaceBinding new_p2p_workspace_binding(const PendingP2pSession& pending, std::uint32_t generation,
                                              const CiphertextDeclaration& declaration,
                                              std::optional<P2pTransport> transport) {
  P2pWorkspaceBinding b;
  b.schema_version = 1;
  b.session_id = pending.session_id;
  b.generation = generation;
  b.artifact_id = pending.artifact_id;
  b.render_job = pending.render_job;
  b.declaration = declaration;
  b.selected_transport = transport;
  // Derived from the transport, so the pair meets the validation rule by construction. The
  // creation time is copied from the pending session, which keeps later generations of one session
  // comparable as successors. The result is not validated here.
  b.receipt_ready = transport.has_value();
  b.created_at = pending.created_at;
  return b;
}

std::optional<P2pWorkspaceBinding> read_p2p_workspace_binding_file(fs_seam::FileSystem& fs,
                                                                   const std::filesystem::path& path) {
  auto binding = read_record_file<P2pWorkspaceBinding>(fs, path);
  if (!binding || !validate_p2p_workspace_binding(*binding)) return std::nullopt;
  return binding;
}

Result<P2pWorkspaceBinding, NodeFailureCode> load_p2p_workspace_binding(fs_seam::FileSystem& fs,
                                                                        const std::filesystem::path& path) {
  constexpr auto invalid = NodeFailureCode::reservation_invalid;
  const auto sides = state_file::side_files_replacing_extension(path);
  if (auto main = read_p2p_workspace_binding_file(fs, path)) {
    auto temporary = read_p2p_workspace_binding_file(fs, sides.temporary);
    // A temporary that differs from the main and may follow it is a finished write that never got
    // its name, so the replacement is completed here.
    if (temporary && *temporary != *main && is_compatible_binding_successor(*main, *temporary)) {
      ignore(fs.remove(sides.backup));
      if (!fs.rename(path, sides.backup)) return fail(invalid);
      if (!fs.rename(sides.temporary, path)) {
        // The main name is empty at this point; moving the backup back restores the older binding
        // before the failure is reported.
        ignore(fs.rename(sides.backup, path));
        return fail(invalid);
      }
      ignore(fs.remove(sides.backup));
      return std::move(*temporary);
    }
    if (temporary) ignore(fs.remove(sides.temporary));
    ignore(fs.remove(sides.backup));
    return std::move(*main);
  }
  // A main file that exists but can't be used stops the load, even with good side files, and is
  // left in place.
  if (fs.exists(path)) return fail(invalid);
  auto backup = read_p2p_workspace_binding_file(fs, sides.backup);
  auto temporary = read_p2p_workspace_binding_file(fs, sides.temporary);
  // Both side files without a main is what a replacement leaves when it stops between its two
  // renames. The temporary is then the newer one, but it is taken only if it may follow the
  // backup.
  if (backup && temporary) {
    if (!is_compatible_binding_successor(*backup, *temporary)) return fail(invalid);
    if (!fs.rename(sides.temporary, path)) return fail(invalid);
    ignore(fs.remove(sides.backup));
    return std::move(*temporary);
  }
  if (backup) {
    if (!fs.rename(sides.backup, path)) return fail(invalid);
    return std::move(*backup);
  }
  if (temporary) {
    if (!fs.rename(sides.temporary, path)) return fail(invalid);
    // Reached with no usable backup, so this clears at most a damaged one.
    ignore(fs.remove(sides.backup));
    return std::move(*temporary);
  }
  return fail(invalid);
}

// Must be kept in step with the load's branches, or the two would report different bindings. It
// can still give a binding where the load fails, since the load also needs its renames to succeed.
std::optional<P2pWorkspaceBinding> peek_p2p_workspace_binding(fs_seam::FileSystem& fs,
                                                              const std::filesystem::path& path) {
  const auto sides = state_file::side_files_replacing_extension(path);
  if (auto main = read_p2p_workspace_binding_file(fs, path)) {
    auto temporary = read_p2p_workspace_binding_file(fs, sides.temporary);
    if (temporary && *temporary != *main && is_compatible_binding_successor(*main, *temporary)) return temporary;
    return main;
  }
  if (fs.exists(path)) return std::nullopt;
  auto backup = read_p2p_workspace_binding_file(fs, sides.backup);
  auto temporary = read_p2p_workspace_binding_file(fs, sides.temporary);
  if (backup && temporary) {
    if (!is_compatible_binding_successor(*backup, *temporary)) return std::nullopt;
    return temporary;
  }
  return backup ? backup : temporary;
}

Status<NodeFailureCode> write_p2p_workspace_binding(fs_seam::FileSystem& fs, const std::filesystem::path& path,
                                                    const P2pWorkspaceBinding& binding) {
  // A bare "binding.json" has an empty parent path and is refused, as is a path ending in a
  // separator. The binding itself is not checked here; the store does that before calling.
  if (path.parent_path().empty() || !path.has_filename()) return fail(NodeFailureCode::reservation_invalid);
  if (!replace_record(fs, path, write_p2p_workspace_binding_json(binding)))
    return fail(NodeFailureCode::reservation_invalid);
  return {};
}

Status<NodeFailureCode> store_p2p_workspace_binding(fs_seam::FileSystem& fs, const std::filesystem::path& path,
                                                    const P2pWorkspaceBinding& binding) {
  constexpr auto invalid = NodeFailureCode::reservation_invalid;
  if (!validate_p2p_workspace_binding(binding)) return fail(invalid);
  if (fs.exists(path)) {
    // Reads the main file directly, without promoting side files as the authority's store does. A
    // stored binding that is unreadable or invalid blocks the write instead of being replaced.
    auto bytes = fs.read_regular_file(path, max_custody_record_bytes);
    if (!bytes) return fail(invalid);
    auto stored = json::read<P2pWorkspaceBinding>(*bytes);
    if (!stored || !validate_p2p_workspace_binding(*stored) || !is_compatible_binding_successor(*stored, binding))
      return fail(invalid);
  }
  return write_p2p_workspace_binding(fs, path, binding);
}

}  // namespace brisel::p2p_handoff
