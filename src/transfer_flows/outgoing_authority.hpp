/*
 * Defines the stored record of an outgoing transfer, the outcomes derived from it, and the traits
 * that map these records to JSON. A send writes the record under a fixed name, loads it again
 * after an interruption, and checks it against the request before going on. A reconciliation
 * answer or session descriptor is then weighed against it to choose between going on, falling
 * back, reporting a commit and stopping. File access goes through a FileSystem parameter that
 * defaults to the real one, so callers can substitute another.
 */
#pragma once
// The sender's record of one send, "outgoing-authority.json" in the operation's private folder:
// the record and its checks, the crash-safe write, the load with recovery, and what is built on
// it (the committed progress, the reconciliation classification, the restart blocker and the
// journal payload of an outgoing send). Also the service records of the sending side.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs_seam.hpp"
#include "core/json/json.hpp"
#include "encrypted_transfer/failure.hpp"
#include "encrypted_transfer/records.hpp"

namespace brisel::p2p_transport {
// Declared only, which is enough for the references below and spares includers the transport
// header. Code that reads its members must include that header itself.
struct P2pSessionDescriptor;
}
namespace brisel::p2p_signaling {
// An opaque declaration must repeat the underlying type of the full definition; if the two differ,
// the program does not compile where both are seen.
enum class SignalingFailureKind : std::uint8_t;
}

namespace brisel::encrypted_transfer {

struct JournalContext;

// The main file, its backup and its temporaries share one folder and are told apart by name alone.
// A changed name hides copies that are already on disk from recovery and from the restart check.
inline constexpr std::string_view outgoing_authority_file_name = "outgoing-authority.json";
inline constexpr std::string_view outgoing_authority_backup_name = "outgoing-authority.json.bak";
inline constexpr std::string_view outgoing_authority_temporary_prefix = "outgoing-authority.tmp-";
inline constexpr std::string_view outgoing_ciphertext_name = "outgoing.age";
// The limit passed to the file read when a record is loaded, 32 KiB.
inline constexpr std::uint64_t max_outgoing_authority_bytes = 32768;

// The phase limits which other fields may be set: prepared and declared allow no session,
// p2p_pending requires one, and relay_pending accepts either.
enum class OutgoingPhase : std::uint8_t { prepared, declared, p2p_pending, relay_pending };

// A default-constructed record is not valid: the identifiers are empty and the key version is
// zero. It must be filled in before write_outgoing_authority accepts it.
struct OutgoingAuthority {
  std::uint32_t schema_version = 1;
  std::string operation_id;
  std::string project_id;
  std::string revision_id;
  std::string handoff_id;
  std::string artifact_id;
  // Absent when the revision has no parent. Neither this nor the display name is covered by
  // validation; they are only compared with the request on resuming.
  std::optional<std::string> parent_revision_id;
  std::string project_display_name;
  std::string recipient_user_id;
  std::string recipient_device_id;
  // Both commitments are 64 lower-case hex characters. They are compared with the reconciliation
  // answer, and this one also with a value computed from the request's fingerprint.
  std::string source_fingerprint_commitment;
  std::string package_manifest_commitment;
  std::uint32_t recipient_key_version = 0;
  CiphertextDeclaration declaration;
  // Derived from the ciphertext size in the declaration, so the two must be changed together or
  // validation fails.
  std::uint32_t part_count = 0;
  // Set or cleared together with generation, which must not be zero when present.
  std::optional<std::string> session_id;
  std::optional<std::uint32_t> generation;
  OutgoingPhase phase = OutgoingPhase::prepared;
  friend bool operator==(const OutgoingAuthority&, const OutgoingAuthority&) = default;
};

// ---- service records of the sending side ---------------------------------------------------

struct PreflightRecipient {
  std::string user_id;
  std::string device_id;
};
// Unlike Draft, this names the recipient device along with the transport key, and it carries no
// project or artifact ids.
struct Preflight {
  std::string preflight_id;
  PreflightRecipient recipient;
  DraftTransportKey transport_key;
};
// Its four identifiers bear the same names as fields of OutgoingAuthority, which holds them to the
// rules of is_transfer_identifier; reading a Draft does not apply that check by itself.
struct Draft {
  std::string project_id;
  std::string revision_id;
  std::string handoff_id;
  std::string artifact_id;
  DraftTransportKey transport_key;
};

// ---- the authority -------------------------------------------------------------------------

// 1 to 128 bytes of A-Z, a-z, 0-9, "_" and "-".
bool is_transfer_identifier(std::string_view text);

// True only if the whole record is consistent. It gives no reason for a refusal and changes
// nothing.
bool validate_outgoing_authority(const OutgoingAuthority& authority);
// Does not validate; write_outgoing_authority does that before calling it.
std::string serialize_outgoing_authority(const OutgoingAuthority& authority);

// On failure the result tells an invalid record from a failed replacement, but not which rule or
// file step failed.
TStatus write_outgoing_authority(const std::filesystem::path& path, const OutgoingAuthority& authority,
                                 fs_seam::FileSystem& files = fs_seam::real());
// Reads exactly the given path, without looking for other copies or cleaning up.
TResult<OutgoingAuthority> read_outgoing_authority_file(const std::filesystem::path& path,
                                                        fs_seam::FileSystem& files = fs_seam::real());
// The authority, none when the folder holds no copy, or a failure.
TResult<std::optional<OutgoingAuthority>> load_outgoing_authority_with_recovery(
    const std::filesystem::path& path, fs_seam::FileSystem& files = fs_seam::real());

// The part of the record that ties an operation to its project, revision, artifact, recipient and
// ciphertext digest, for callers that need no phase or session.
struct OutgoingAuthorityBinding {
  std::string project_id;
  std::string revision_id;
  std::string artifact_id;
  std::string recipient_user_id;
  std::string recipient_device_id;
  std::string ciphertext_sha256;
};
// Fails if the folder holds no record or if the record names another operation, so a returned
// binding belongs to operation_id.
TResult<OutgoingAuthorityBinding> load_outgoing_authority(const JournalContext& ctx, std::string_view operation_id);

// A stored authority for a resumed send with this request and operation.
TStatus verify_outgoing_authority_matches(const OutgoingAuthority& authority, const SendRevisionRequest& request,
                                          std::string_view operation_id);

// "transfer_recovery_unavailable", "transfer_input_missing", "transfer_ciphertext_missing" or none.
std::optional<std::string> outgoing_restart_blocker(const std::filesystem::path& private_folder,
                                                    const std::filesystem::path& collector_zip_path,
                                                    fs_seam::FileSystem& files = fs_seam::real());

// Takes the request as it is and checks nothing.
json::Value build_outgoing_journal_payload(const SendRevisionRequest& request);

// To be called only when the transfer is known to be committed: it reports all parts as done
// without checking the record's phase.
UploadProgress committed_progress_from_authority(const OutgoingAuthority& authority, CommittedTransport transport);

// Read kind first, since the other two members carry meaning for one kind each. For the kinds
// other than committed, transport is just a filler value and must not be shown as the route taken.
struct OutgoingReconciliationOutcome {
  enum class Kind : std::uint8_t { open, fallback, committed, terminal };
  Kind kind = Kind::open;
  CommittedTransport transport = CommittedTransport::artifact_relay;  // committed
  std::string terminal_code;                                          // terminal
};
// user_id and device_id are those of the sender, this side of the transfer; the recipient is taken
// from the authority. An answer that does not fit is a failure, not an outcome, so it cannot end
// or complete the send.
TResult<OutgoingReconciliationOutcome> classify_outgoing_reconciliation(const OutgoingAuthority& authority,
                                                                        std::string_view user_id,
                                                                        std::string_view device_id,
                                                                        const ArtifactReconciliation& record);

// ---- the sender's peer-to-peer session ------------------------------------------------------

// Accepts a session descriptor only as this send's own: this device the sender of the attempt,
// the artifact, declaration and recipient device that the authority records, the recorded
// session and no lower generation. Otherwise "package_integrity_mismatch".
TStatus check_sender_session(const OutgoingAuthority& authority, const p2p_transport::P2pSessionDescriptor& descriptor);

// For kinds other than completed the transport keeps its default, so two outcomes of the same kind
// compare equal.
struct SenderSessionOutcome {
  enum class Kind : std::uint8_t { completed, continue_session, fallback, revoked };
  Kind kind = Kind::continue_session;
  CommittedTransport transport = CommittedTransport::p2p_direct;  // completed: p2p_direct or p2p_turn
  friend bool operator==(const SenderSessionOutcome&, const SenderSessionOutcome&) = default;
};
// Runs check_sender_session itself, so the descriptor need not be checked beforehand. That differs
// from check_outgoing_cancellation, which trusts its caller to have done so.
TResult<SenderSessionOutcome> classify_sender_session(const OutgoingAuthority& authority,
                                                      const p2p_transport::P2pSessionDescriptor& descriptor);

// Whether an interrupted send with this (already checked) session may be cancelled: none when it
// may, the committed progress when the session delivered it, or why the outcome is still open.
TResult<std::optional<UploadProgress>> check_outgoing_cancellation(
    const OutgoingAuthority& authority, const p2p_transport::P2pSessionDescriptor& descriptor);

// The failure of a read of the sender's session, by the signaling failure's kind.
TransferFailure map_session_read_failure(p2p_signaling::SignalingFailureKind kind);

}  // namespace brisel::encrypted_transfer

namespace brisel::json {
// These strings are what a stored record holds for its phase. Renaming one makes records already
// on disk unreadable, while the enumerators themselves can be renamed freely.
template <>
struct EnumTraits<brisel::encrypted_transfer::OutgoingPhase> {
  using V = brisel::encrypted_transfer::OutgoingPhase;
  static constexpr std::array names = {EnumName{V::prepared, "prepared"}, EnumName{V::declared, "declared"},
                                       EnumName{V::p2p_pending, "p2p_pending"},
                                       EnumName{V::relay_pending, "relay_pending"}};
};
// The keys are the on-disk format of the record. A renamed key breaks the loading of stored files,
// and a field added to the struct but not listed here is lost between write and read.
template <>
struct RecordTraits<brisel::encrypted_transfer::OutgoingAuthority> {
  using R = brisel::encrypted_transfer::OutgoingAuthority;
  static constexpr std::string_view name = "OutgoingAuthority";
  static constexpr auto fields = std::tuple{field("schema_version", &R::schema_version),
                                            field("operation_id", &R::operation_id),
                                            field("project_id", &R::project_id),
                                            field("revision_id", &R::revision_id),
                                            field("handoff_id", &R::handoff_id),
                                            field("artifact_id", &R::artifact_id),
                                            field("parent_revision_id", &R::parent_revision_id),
                                            field("project_display_name", &R::project_display_name),
                                            field("recipient_user_id", &R::recipient_user_id),
                                            field("recipient_device_id", &R::recipient_device_id),
                                            field("source_fingerprint_commitment", &R::source_fingerprint_commitment),
                                            field("package_manifest_commitment", &R::package_manifest_commitment),
                                            field("recipient_key_version", &R::recipient_key_version),
                                            field("declaration", &R::declaration),
                                            field("part_count", &R::part_count),
                                            field("session_id", &R::session_id),
                                            field("generation", &R::generation),
                                            field("phase", &R::phase)};
  // An unknown key is refused, so a record with fields this code does not understand is not
  // resumed with part of its meaning dropped.
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};
template <>
struct RecordTraits<brisel::encrypted_transfer::PreflightRecipient> {
  using R = brisel::encrypted_transfer::PreflightRecipient;
  static constexpr std::string_view name = "PreflightRecipient";
  static constexpr auto fields = std::tuple{field("user_id", &R::user_id), field("device_id", &R::device_id)};
  // Service records skip unknown keys, so the service can add fields without breaking this reader.
  // The same choice is made for the two records below.
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};
template <>
struct RecordTraits<brisel::encrypted_transfer::Preflight> {
  using R = brisel::encrypted_transfer::Preflight;
  static constexpr std::string_view name = "Preflight";
  static constexpr auto fields = std::tuple{field("preflight_id", &R::preflight_id), field("recipient", &R::recipient),
                                            field("transport_key", &R::transport_key)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};
template <>
struct RecordTraits<brisel::encrypted_transfer::Draft> {
  using R = brisel::encrypted_transfer::Draft;
  static constexpr std::string_view name = "Draft";
  static constexpr auto fields = std::tuple{field("project_id", &R::project_id), field("revision_id", &R::revision_id),
                                            field("handoff_id", &R::handoff_id), field("artifact_id", &R::artifact_id),
                                            field("transport_key", &R::transport_key)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};
}  // namespace brisel::json
