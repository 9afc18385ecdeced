#pragma once
// The progress file of a peer-to-peer transfer ("resume.json" of a receive workspace,
// "p2p-state.json" of a node-output send, "p2p-sender-state.json" of an outgoing handoff):
// how far the ciphertext has been verified, so that a later attempt of the same session
// resumes there. Replaced through the side files named by replacing the extension with "tmp"
// and "bak"; a file over 4,096 bytes is never parsed. Every result is success or a
// `P2pFrameRejectCode`: 1 (a record of another transfer, attempt or side), 8 (a file
// operation failed), 9 (too large, or not a record).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs_seam.hpp"
#include "p2p_transport/records.hpp"

namespace brisel::p2p_transport {

enum class P2pTransferState {
  preparing,
  connecting,
  transferring,
  verifying,
  interrupted,
  fallback_pending,
  cancelled,
  failed
};

struct PersistedP2pState {
  std::string transfer_id;
  std::string attempt_id;
  P2pTransferRole role = P2pTransferRole::sender;
  std::uint64_t verified_offset = 0;
  std::string ciphertext_sha256;
  P2pTransferState state = P2pTransferState::preparing;
  friend bool operator==(const PersistedP2pState&, const PersistedP2pState&) = default;
};

inline constexpr std::uint64_t max_resume_file_bytes = 4096;

// Safe identifiers and a lower-case SHA-256.
bool validate_p2p_resume_state(const PersistedP2pState& state);
// Usable for this transfer, attempt and side (the record's offset within the declared size).
bool persisted_p2p_state_matches(const PersistedP2pState& state, const CiphertextDeclaration& declaration,
                                 std::string_view attempt_id, P2pTransferRole role);

Status<P2pFrameRejectCode> write_p2p_resume_state(const std::filesystem::path& path, const PersistedP2pState& state,
                                                  fs_seam::FileSystem& fs = fs_seam::real());
Result<PersistedP2pState, P2pFrameRejectCode> load_p2p_resume_state(const std::filesystem::path& path,
                                                                    const CiphertextDeclaration& declaration,
                                                                    std::string_view attempt_id, P2pTransferRole role,
                                                                    fs_seam::FileSystem& fs = fs_seam::real());
Result<PersistedP2pState, P2pFrameRejectCode> store_p2p_resume_state(const std::filesystem::path& path,
                                                                     const CiphertextDeclaration& declaration,
                                                                     std::string_view new_attempt_id,
                                                                     P2pTransferRole role,
                                                                     fs_seam::FileSystem& fs = fs_seam::real());
// The carry-over at the start of an attempt: the kept progress of this transfer and side, from
// any earlier attempt, rewritten for `new_attempt_id` as `store_p2p_resume_state` does; nothing
// when no progress is kept. A save cut between its two renames leaves no file under `path`, the
// new record in the temporary and the previous one in the backup: the first of the two that
// holds a record of this transfer and side takes the file's name first, so that the transfer
// resumes from the last offset recorded. Without such a side file, nothing is kept.
Result<std::optional<PersistedP2pState>, P2pFrameRejectCode> carry_p2p_resume_state(
    const std::filesystem::path& path, const CiphertextDeclaration& declaration, std::string_view new_attempt_id,
    P2pTransferRole role, fs_seam::FileSystem& fs = fs_seam::real());
// Removes the file and its side files; failures (a missing file included) are ignored.
void remove_p2p_resume_state(const std::filesystem::path& path, fs_seam::FileSystem& fs = fs_seam::real());
// Without a path: success, nothing written.
Status<P2pFrameRejectCode> save_p2p_progress_state(const std::optional<std::filesystem::path>& path,
                                                   std::string_view attempt_id,
                                                   const CiphertextDeclaration& declaration, P2pTransferRole role,
                                                   std::uint64_t verified_offset,
                                                   fs_seam::FileSystem& fs = fs_seam::real());
// The record of one file when it can be read, has at most 4,096 bytes, parses and is usable.
std::optional<PersistedP2pState> read_p2p_resume_file(const std::filesystem::path& path,
                                                      const CiphertextDeclaration& declaration,
                                                      std::string_view attempt_id, P2pTransferRole role,
                                                      fs_seam::FileSystem& fs = fs_seam::real());

}  // namespace brisel::p2p_transport

namespace brisel::json {
template <>
struct EnumTraits<brisel::p2p_transport::P2pTransferState> {
  using V = brisel::p2p_transport::P2pTransferState;
  static constexpr std::array names = {
      EnumName{V::preparing, "preparing"},       EnumName{V::connecting, "connecting"},
      EnumName{V::transferring, "transferring"}, EnumName{V::verifying, "verifying"},
      EnumName{V::interrupted, "interrupted"},   EnumName{V::fallback_pending, "fallback_pending"},
      EnumName{V::cancelled, "cancelled"},       EnumName{V::failed, "failed"}};
  static constexpr bool object_form = true;
};
template <>
struct RecordTraits<brisel::p2p_transport::PersistedP2pState> {
  using R = brisel::p2p_transport::PersistedP2pState;
  static constexpr std::string_view name = "PersistedP2pState";
  static constexpr auto fields = std::tuple{field("transfer_id", &R::transfer_id),
                                            field("attempt_id", &R::attempt_id),
                                            field("role", &R::role),
                                            field("verified_offset", &R::verified_offset),
                                            field("ciphertext_sha256", &R::ciphertext_sha256),
                                            field("state", &R::state)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};
}  // namespace brisel::json
