/*
 * Keeps on disk how far one side of a transfer has been verified, so that an interrupted transfer
 * can go on from there. Each record lives at a main path with a temporary and a backup beside it,
 * and these three names are the state the functions share. Progress is saved through a replacement
 * by renames; loading accepts only a record of the same attempt and completes or undoes a
 * replacement that stopped halfway. Carrying over takes a record from an earlier attempt of the
 * same transfer and side and rewrites it under the new attempt identifier.
 */
#include "p2p_transport/resume_state.hpp"

#include "core/digest.hpp"
#include "core/state_file.hpp"

namespace brisel::p2p_transport {

namespace {

using Code = P2pFrameRejectCode;

// What one file holds: nothing usable and why, or a record.
struct Examined {
  enum class Condition { missing, unreadable, invalid, foreign, usable };  // invalid: too large or no record
  Condition condition = Condition::missing;
  std::optional<PersistedP2pState> record;
};

// Reads and parses one file of at most 4,096 bytes.
Result<PersistedP2pState, Code> read_record(fs_seam::FileSystem& fs, const std::filesystem::path& path) {
  auto bytes = fs.read_regular_file(path, max_resume_file_bytes);
  // A file over the limit counts as bad content, not as a failed read. examine depends on this
  // split to tell invalid from unreadable.
  if (!bytes) return fail(bytes.error().too_large() ? Code::invalid_frame : Code::io);
  auto record = json::read<PersistedP2pState>(*bytes);
  if (!record) return fail(Code::invalid_frame);
  return std::move(*record);
}

// Sorts a file into one condition, testing from existence to content to ownership. Only usable
// comes with a record, so callers may test the record alone.
Examined examine(fs_seam::FileSystem& fs, const std::filesystem::path& path, const CiphertextDeclaration& declaration,
                 std::string_view attempt_id, P2pTransferRole role) {
  using C = Examined::Condition;
  // Asked first because a read of an absent file would otherwise look like an I/O failure, and
  // loading turns to the side files only when the main one is missing.
  if (!fs.exists(path)) return {C::missing, std::nullopt};
  auto record = read_record(fs, path);
  if (!record) return {record.error() == Code::io ? C::unreadable : C::invalid, std::nullopt};
  if (!persisted_p2p_state_matches(*record, declaration, attempt_id, role)) return {C::foreign, std::nullopt};
  return {C::usable, std::move(*record)};
}

// Called only for a main file that exists but gave no record, so the default branch stands for
// invalid there.
Code code_of(Examined::Condition c) {
  using C = Examined::Condition;
  switch (c) {
    case C::unreadable: return Code::io;
    case C::foreign: return Code::invalid_declaration;
    default: return Code::invalid_frame;
  }
}

// Marks a file operation whose failure does not change the result, mostly the removal of
// leftovers.
void ignore(const fs_seam::FsStatus&) {}

// A record that a later attempt of this transfer and side can carry over (its own attempt aside).
bool carries_over(const PersistedP2pState& record, const CiphertextDeclaration& declaration, P2pTransferRole role) {
  // Same tests as persisted_p2p_state_matches except for the attempt identifier. An offset equal
  // to the total is accepted: with 1,000 bytes of ciphertext, 1,000 passes and 1,001 does not.
  return validate_p2p_resume_state(record) && record.transfer_id == declaration.transfer_id && record.role == role &&
         record.ciphertext_sha256 == declaration.ciphertext_sha256 &&
         record.verified_offset <= declaration.ciphertext_bytes;
}

}  // namespace

// Checks form only. The offset cannot be bounded here because the total size is in the
// declaration.
bool validate_p2p_resume_state(const PersistedP2pState& s) {
  return is_safe_id_str(s.transfer_id) && is_safe_id_str(s.attempt_id) && digest::is_sha256_hex(s.ciphertext_sha256);
}

// The stored state is not compared, so a record left as transferring matches as well as one marked
// interrupted.
bool persisted_p2p_state_matches(const PersistedP2pState& s, const CiphertextDeclaration& d,
                                 std::string_view attempt_id, P2pTransferRole role) {
  return validate_p2p_resume_state(s) && s.transfer_id == d.transfer_id && s.attempt_id == attempt_id &&
         s.role == role && s.ciphertext_sha256 == d.ciphertext_sha256 && s.verified_offset <= d.ciphertext_bytes;
}

Status<Code> write_p2p_resume_state(const std::filesystem::path& path, const PersistedP2pState& state,
                                    fs_seam::FileSystem& fs) {
  // Refused before the disk is touched, so a malformed record cannot replace a good one.
  if (!validate_p2p_resume_state(state)) return fail(Code::invalid_declaration);
  const auto parent = path.parent_path();
  // A bare name such as "resume.json" has an empty parent and is refused; "dir/resume.json"
  // passes.
  if (parent.empty() || !path.has_filename()) return fail(Code::io);
  if (!fs.create_directories(parent)) return fail(Code::io);
  std::string text = json::write_compact(state);
  auto plan = state_file::ReplacePlan::from(state_file::side_files_replacing_extension(path));
  // The record is rewritten after every acknowledged chunk. Its temporary is flushed before
  // the renames; the folder only when the file is new: a later rename that did not reach the
  // device leaves the previous record or a side file, which loading recovers from.
  plan.flush_folder = !fs.exists(path);
  if (!state_file::replace(fs, path, text, plan)) return fail(Code::io);
  return {};
}

// Folds every failure into an empty result, since a damaged or foreign side file is worth no more
// than an absent one. It changes nothing on disk.
std::optional<PersistedP2pState> read_p2p_resume_file(const std::filesystem::path& path,
                                                      const CiphertextDeclaration& declaration,
                                                      std::string_view attempt_id, P2pTransferRole role,
                                                      fs_seam::FileSystem& fs) {
  auto record = read_record(fs, path);
  if (!record || !persisted_p2p_state_matches(*record, declaration, attempt_id, role)) return std::nullopt;
  return std::move(*record);
}

Result<PersistedP2pState, Code> load_p2p_resume_state(const std::filesystem::path& path,
                                                      const CiphertextDeclaration& declaration,
                                                      std::string_view attempt_id, P2pTransferRole role,
                                                      fs_seam::FileSystem& fs) {
  BRISEL_TRY_VOID(validate_ciphertext_declaration(declaration));
  const auto sides = state_file::side_files_replacing_extension(path);
  Examined primary = examine(fs, path, declaration, attempt_id, role);
  if (primary.record) {
    // A matching temporary beside a good main file means a newer record was written but not yet
    // moved into place.
    auto newer = read_p2p_resume_file(sides.temporary, declaration, attempt_id, role, fs);
    if (!newer) {
      ignore(fs.remove(sides.backup));
      ignore(fs.remove(sides.temporary));
      return std::move(*primary.record);
    }
    // A replacement that stopped before its renames: finish it.
    ignore(fs.remove(sides.backup));
    if (!fs.rename(path, sides.backup)) return fail(Code::io);
    // If this fails, the old record is put back. Should that fail too, the main path is empty and
    // the next load finds the temporary or the backup in the loop below.
    if (!fs.rename(sides.temporary, path)) {
      ignore(fs.rename(sides.backup, path));
      return fail(Code::io);
    }
    ignore(fs.remove(sides.backup));
    return std::move(*newer);
  }
  // A main file that exists but cannot be used ends the load with its own code, and the side files
  // stay untouched.
  if (primary.condition != Examined::Condition::missing) return fail(code_of(primary.condition));
  // Temporary before backup, as it is the newer: with offsets 8,192 and 4,096, the transfer
  // resumes at 8,192.
  for (const auto& side : {sides.temporary, sides.backup}) {
    auto record = read_p2p_resume_file(side, declaration, attempt_id, role, fs);
    if (!record) continue;
    if (!fs.rename(side, path)) return fail(Code::io);
    // The rename has already used up one of these names, so one removal finds nothing, which is
    // harmless.
    ignore(fs.remove(sides.backup));
    ignore(fs.remove(sides.temporary));
    return std::move(*record);
  }
  // No record at all gives the same code as a failed read. carry_p2p_resume_state is the call that
  // tells the absence of a record apart, with an empty optional.
  return fail(Code::io);
}

Result<PersistedP2pState, Code> store_p2p_resume_state(const std::filesystem::path& path,
                                                       const CiphertextDeclaration& declaration,
                                                       std::string_view new_attempt_id, P2pTransferRole role,
                                                       fs_seam::FileSystem& fs) {
  if (!is_safe_id_str(new_attempt_id)) return fail(Code::invalid_declaration);
  const auto sides = state_file::side_files_replacing_extension(path);
  // Picks by existence alone, not by content. With none of the three present it settles on the
  // backup, and the read below fails with io.
  const std::filesystem::path source = fs.exists(path)              ? path
                                       : fs.exists(sides.temporary) ? sides.temporary
                                                                    : sides.backup;
  BRISEL_TRY(PersistedP2pState record, read_record(fs, source));
  if (!carries_over(record, declaration, role)) return fail(Code::invalid_declaration);
  // Moves the side file to the main path first, so the write below replaces a record that is
  // already in its proper place.
  if (source != path) {
    if (!fs.rename(source, path)) return fail(Code::io);
    ignore(fs.remove(sides.backup));
    ignore(fs.remove(sides.temporary));
  }
  // Only the attempt and the state change; the verified offset is kept, which is the point of
  // carrying the record over.
  record.attempt_id = std::string(new_attempt_id);
  record.state = P2pTransferState::interrupted;
  BRISEL_TRY_VOID(write_p2p_resume_state(path, record, fs));
  return record;
}

// An empty optional is a success meaning there is nothing to resume. A main file that exists but
// does not fit is an error, passed on from store_p2p_resume_state.
Result<std::optional<PersistedP2pState>, Code> carry_p2p_resume_state(const std::filesystem::path& path,
                                                                      const CiphertextDeclaration& declaration,
                                                                      std::string_view new_attempt_id,
                                                                      P2pTransferRole role, fs_seam::FileSystem& fs) {
  if (!fs.exists(path)) {
    const auto sides = state_file::side_files_replacing_extension(path);
    // The temporary first: between the renames it holds the newer record.
    std::optional<std::filesystem::path> kept;
    for (const auto& side : {sides.temporary, sides.backup}) {
      auto record = read_record(fs, side);
      // Judged by content, so a damaged temporary still lets a good backup be used.
      if (record && carries_over(*record, declaration, role)) {
        kept = side;
        break;
      }
    }
    if (!kept) return std::optional<PersistedP2pState>{};
    if (!fs.rename(*kept, path)) return fail(Code::io);
    ignore(fs.remove(sides.backup));
    ignore(fs.remove(sides.temporary));
  }
  // The main path is occupied by now, so this call reads from there and does not choose between
  // side files again.
  BRISEL_TRY(PersistedP2pState carried, store_p2p_resume_state(path, declaration, new_attempt_id, role, fs));
  return std::optional<PersistedP2pState>(std::move(carried));
}

// All three have to go: with only the main file removed, a later load would bring the record back
// from a side file.
void remove_p2p_resume_state(const std::filesystem::path& path, fs_seam::FileSystem& fs) {
  const auto sides = state_file::side_files_replacing_extension(path);
  for (const auto& file : {path, sides.temporary, sides.backup}) ignore(fs.remove(file));
}

Status<Code> save_p2p_progress_state(const std::optional<std::filesystem::path>& path, std::string_view attempt_id,
                                     const CiphertextDeclaration& declaration, P2pTransferRole role,
                                     std::uint64_t verified_offset, fs_seam::FileSystem& fs) {
  // Without a path progress is not persisted, and that counts as success.
  if (!path) return {};
  // Filled by position, so the order has to follow the members of PersistedP2pState.
  PersistedP2pState record{declaration.transfer_id, std::string(attempt_id),       role,
                           verified_offset,         declaration.ciphertext_sha256, P2pTransferState::transferring};
  return write_p2p_resume_state(*path, record, fs);
}

}  // namespace brisel::p2p_transport
