#pragma once
// The files of a peer-to-peer receive directory ("p2p-<session id>") beyond the binding and the
// progress file: the name of each file, the transport record that the receipt will name
// ("receipt-transport.json", written once when the first data channel opens) and the check of
// a join reply against the pending session the receive was started for, and the take-over of
// the progress file. Plain blocking file work; nothing here talks to the service.

#include <filesystem>
#include <string_view>

#include "core/fs_seam.hpp"
#include "core/result.hpp"
#include "node_failure/failure.hpp"
#include "p2p_transport/records.hpp"

namespace brisel::p2p_webrtc {

using node_runtime::NodeFailureCode;
using p2p_transport::P2pTransport;

inline constexpr std::string_view receive_part_file = "ciphertext.part";
inline constexpr std::string_view receive_final_file = "ciphertext.age";
inline constexpr std::string_view receive_resume_file = "resume.json";
inline constexpr std::string_view receive_transport_file = "receipt-transport.json";
inline constexpr std::uint64_t max_receipt_transport_bytes = 128;

struct ReceiptTransportRecord {
  std::uint32_t schema_version = 1;
  P2pTransport transport = P2pTransport::p2p_direct;
};

// The compact form, e.g. {"schema_version":1,"transport":"p2p_turn"}.
std::string write_receipt_transport_record(P2pTransport transport);
// The stored transport; every failure (unreadable, over 128 bytes, not exactly the record,
// another version) is input_receive_failed.
Result<P2pTransport, NodeFailureCode> read_receipt_transport(const std::filesystem::path& path,
                                                             fs_seam::FileSystem& fs = fs_seam::real());
// Writes the record when nothing is stored; otherwise the stored transport must be the same
// (the file is then left as it is). The record is flushed with its folder before it counts.
// input_receive_failed otherwise.
Status<NodeFailureCode> record_receipt_transport(const std::filesystem::path& path, P2pTransport transport,
                                                 fs_seam::FileSystem& fs = fs_seam::real());

// The take-over's step for the progress file: the verified offset kept in the directory's
// "resume.json" (or in a side file that a save cut between its renames left) carried over to
// `attempt_id`, before the part file is opened. Nothing kept is success.
Status<NodeFailureCode> carry_receive_progress(const std::filesystem::path& directory,
                                               const p2p_transport::CiphertextDeclaration& declaration,
                                               std::string_view attempt_id, fs_seam::FileSystem& fs = fs_seam::real());

// Whether the join reply describes the pending session: same session and generation, same
// attempt, transfer, job and declaration, the initiator as peer, the same relay artifact, a
// running state and the receiving role.
bool join_reply_matches_pending_session(const p2p_transport::P2pSessionDescriptor& reply,
                                        const p2p_transport::PendingP2pSession& pending);

}  // namespace brisel::p2p_webrtc

namespace brisel::json {
template <>
struct RecordTraits<brisel::p2p_webrtc::ReceiptTransportRecord> {
  using R = brisel::p2p_webrtc::ReceiptTransportRecord;
  static constexpr std::string_view name = "struct ReceiptTransportRecord";
  static constexpr auto fields =
      std::tuple{field("schema_version", &R::schema_version), field("transport", &R::transport)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};
}  // namespace brisel::json
