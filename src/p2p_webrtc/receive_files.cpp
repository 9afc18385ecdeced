// The receive directory's transport record and the join-reply check.
#include "p2p_webrtc/receive_files.hpp"

#include "p2p_transport/resume_state.hpp"

namespace brisel::p2p_webrtc {

using p2p_transport::P2pSessionState;
using p2p_transport::P2pTransferRole;

// Writes and reads back the small JSON record that pins a receive to one transport, and checks a
// join reply field by field. record_receipt_transport either creates the record durably or
// compares the stored one through read_receipt_transport, so a repeated call with the same
// transport succeeds without writing. File failures of every kind are reduced to
// input_receive_failed.
std::string write_receipt_transport_record(P2pTransport transport) {
  return R"({"schema_version":1,"transport":")" + std::string(p2p_transport::p2p_transport_name(transport)) + "\"}";
}

Result<P2pTransport, NodeFailureCode> read_receipt_transport(const std::filesystem::path& path,
                                                             fs_seam::FileSystem& fs) {
  constexpr auto failed = NodeFailureCode::input_receive_failed;
  auto bytes = fs.read_file(path, max_receipt_transport_bytes);
  // A written record is far below the limit: with p2p_turn it takes 43 of the 128 bytes.
  if (!bytes || bytes->size() > max_receipt_transport_bytes) return fail(failed);
  auto record = json::read<ReceiptTransportRecord>(*bytes);
  if (!record || record->schema_version != 1) return fail(failed);
  return record->transport;
}

Status<NodeFailureCode> record_receipt_transport(const std::filesystem::path& path, P2pTransport transport,
                                                 fs_seam::FileSystem& fs) {
  constexpr auto failed = NodeFailureCode::input_receive_failed;
  if (!fs.status(path)) {
    auto file = fs.open(path, fs_seam::OpenMode::create_or_truncate);
    if (!file) return fail(failed);
    // On the device before the stream starts: every later settle of a finished receive reads
    // it, and an empty file after a power cut would block that receive for good.
    bool written = static_cast<bool>(fs.write(*file, write_receipt_transport_record(transport))) &&
                   static_cast<bool>(fs.sync(*file));
    // Close runs even after a failed write or sync, so the handle is released on each path; a
    // failed write skips the sync.
    bool closed = static_cast<bool>(fs.close(*file));
    if (!written || !closed) return fail(failed);
    std::filesystem::path folder = path.parent_path();
    // A bare file name such as "receipt-transport.json" has an empty parent path, which stands for
    // the current directory.
    if (folder.empty()) folder = ".";
    // Syncing the file covers its content; the new directory entry needs its own sync to survive a
    // power cut.
    if (!fs.sync_directory(folder)) return fail(failed);
    return {};
  }
  // An existing record is never rewritten here, so an unreadable one fails the call instead of
  // being replaced.
  auto stored = read_receipt_transport(path, fs);
  if (!stored) return fail(stored.error());
  if (*stored != transport) return fail(failed);
  return {};
}

Status<NodeFailureCode> carry_receive_progress(const std::filesystem::path& directory,
                                               const p2p_transport::CiphertextDeclaration& declaration,
                                               std::string_view attempt_id, fs_seam::FileSystem& fs) {
  auto carried = p2p_transport::carry_p2p_resume_state(directory / receive_resume_file, declaration, attempt_id,
                                                       P2pTransferRole::receiver, fs);
  if (!carried) return fail(NodeFailureCode::input_receive_failed);
  return {};
}

bool join_reply_matches_pending_session(const p2p_transport::P2pSessionDescriptor& r,
                                        const p2p_transport::PendingP2pSession& p) {
  const auto& ra = r.p2p_attempt;
  const auto& pa = p.p2p_attempt;
  // The reply is seen from the receiver, so its peer must be the initiator. Ended states such as
  // completed, fallback, revoked or expired do not match, even when every id agrees.
  return r.session_id == p.session_id && r.generation == p.generation && ra.job_id == pa.job_id &&
         ra.attempt_id == pa.attempt_id && ra.transfer_id == pa.transfer_id && ra.declaration == pa.declaration &&
         r.peer_device_id == p.initiator_device_id && r.fallback.artifact_id == p.artifact_id &&
         (r.state == P2pSessionState::negotiating || r.state == P2pSessionState::connected) &&
         ra.role == P2pTransferRole::receiver;
}

}  // namespace brisel::p2p_webrtc
