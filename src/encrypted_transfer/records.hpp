/*
 * Defines the plain data records of the encrypted transfer, then describes each JSON form in a
 * second half made of trait specializations for core/json. A struct holds values and defaults; its
 * table gives the JSON names, says whether unknown members are skipped or refused, and whether an
 * array may stand for the object. The parse functions take a reply body through an envelope's
 * table to the record inside it, and the writers go the other way. The authorization is a tagged
 * choice that tables cannot express, so it goes through a custom reader and writer. A member added
 * to a struct stays out of the JSON until its table lists it.
 */
#pragma once
// The records of the encrypted transfer: the handoff manifest, the encryption result, progress
// and command replies, transport keys, the service's reply records and envelopes, and the
// request and restart records read from the page's arguments and the journal's payloads.
// Each record is its field table; readers and writers come from core/json.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/json.hpp"
#include "encrypted_transfer/failure.hpp"

namespace brisel::encrypted_transfer {

namespace json = brisel::json;

// ---- handoff manifest ----------------------------------------------------------------------

struct ManifestEntry {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  bool is_directory = false;
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

// Its JSON form has the members of its table below, entries included. Changing a name or member
// changes the bytes that handoff_manifest_to_json produces, and so any hash taken over them.
struct HandoffManifest {
  // A manifest built in code starts at version 1, unlike the reply records below, whose
  // schema_version starts at 0.
  std::uint32_t schema_version = 1;
  std::string envelope_version;
  std::string artifact_id;
  std::string project_id;
  std::string revision_id;
  // Empty when the revision names no parent.
  std::optional<std::string> parent_revision_id;
  std::string recipient_user_id;
  std::string recipient_device_id;
  std::string source_fingerprint_sha256;
  std::string collector_zip_sha256;
  std::vector<ManifestEntry> entries;
  friend bool operator==(const HandoffManifest&, const HandoffManifest&) = default;
};

// The result of encrypting a package.
struct EncryptedPackage {
  std::string path;
  std::string ciphertext_sha256;
  std::uint64_t ciphertext_bytes = 0;
  // Raw digest bytes, whereas ciphertext_sha256 above is text; the two cannot be compared
  // directly. This struct has no field table, so it is not read or written as JSON here.
  std::array<std::uint8_t, 32> manifest_sha256{};
};

// ---- progress and replies ------------------------------------------------------------------

struct TransferProgress {
  // The state is free text in this record, not one of the enumerations below, so the compiler will
  // not catch a misspelled state.
  std::string artifact_id;
  std::string handoff_id;
  std::string state;
  // Counted in parts, while ciphertext_bytes below is a size in bytes; the two do not convert
  // without the part length.
  std::uint32_t completed_parts = 0;
  std::uint32_t total_parts = 0;
  std::uint64_t ciphertext_bytes = 0;
  friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};
// The subsystems that use the transfer core know it by this name as well.
using UploadProgress = TransferProgress;

// Describes a received project on this device: the ids it came with, plus the workspace path and
// the project paths.
struct ReceivedWorkspace {
  std::string handoff_id;
  std::string artifact_id;
  std::string project_id;
  std::string revision_id;
  std::optional<std::string> parent_revision_id;
  std::string project_display_name;
  std::string workspace_path;
  std::vector<std::string> project_paths;
  std::string source_fingerprint_sha256;
};

// Pairs the progress with the workspace, so one reply carries both the final counts and where the
// project was placed.
struct IncomingTransferResult {
  TransferProgress progress;
  ReceivedWorkspace workspace;
};

struct RestartResult {
  // Exactly one of the two, by the journal record's direction.
  std::optional<TransferProgress> outgoing;
  // Looked at only when outgoing is empty; if this is empty as well, the written result is null.
  std::optional<IncomingTransferResult> incoming;
};

struct CancelResult {
  std::optional<TransferProgress> already_committed;  // none: cancelled
};

std::string serialize_upload_progress(const TransferProgress& progress);
// Gives the same text as serialize_upload_progress, which it calls. Despite the name it returns
// written JSON, not a json::Value; the other string-returning functions here do too.
std::string upload_progress_to_value(const TransferProgress& progress);
std::string incoming_result_to_value(const IncomingTransferResult& result);
// Wraps the inner record with its direction, for example "direction":"incoming" followed by
// "result".
std::string restart_result_to_value(const RestartResult& result);
// The state is "already_committed" with the progress when that field is set, and "cancelled" alone
// otherwise.
std::string cancel_result_to_value(const CancelResult& result);

// ---- transport keys ------------------------------------------------------------------------

struct TransportKeyRegistration {
  std::string device_id;
  // Starts at 1, the same value as transport_key_version in protocol.hpp, while the key records
  // below start at 0 until they are filled in.
  std::uint32_t key_version = 1;
  std::string algorithm;
  std::string envelope_version;
  friend bool operator==(const TransportKeyRegistration&, const TransportKeyRegistration&) = default;
};

// A device's transport key as the service describes it (the draft's and preflight's key, and
// the body of the key registration). Skips members it does not name.
struct DraftTransportKey {
  std::string algorithm;
  std::string envelope_version;
  // Zero here means not filled in yet; a version read from JSON replaces it.
  std::uint32_t key_version = 0;
  std::string public_recipient;
  friend bool operator==(const DraftTransportKey&, const DraftTransportKey&) = default;
};

// The same four members for node output's requester key; refuses members it does not name.
struct OutputTransportKey {
  // Kept apart from DraftTransportKey although the members match, because the policy on unknown
  // members belongs to the type's table.
  std::string algorithm;
  std::string envelope_version;
  std::uint32_t key_version = 0;
  std::string public_recipient;
};

// The arguments of `ensure_transport_key`: none.
struct EnsureTransportKeyArgs {
  // With no members to compare, two values are always equal.
  friend bool operator==(const EnsureTransportKeyArgs&, const EnsureTransportKeyArgs&) = default;
};
using EnsureTransportKeyReply = TransportKeyRegistration;

// ---- enumerations --------------------------------------------------------------------------

enum class CommittedTransport { artifact_relay, p2p_direct, p2p_turn };
// Only one state is listed, so a download record can describe nothing but an available artifact.
enum class DownloadArtifactState { available };
// The JSON names are set in the enum tables further down; a new value needs an entry there as
// well.
enum class ArtifactState { created, uploading, uploaded, committed, failed, revoked, expired };
enum class AuthorizationState { active, revoked, expired };
// Here none is a real value with the JSON name "none", not the absence of an outcome.
enum class SignalingOutcome { none, active, fallback, completed, cancelled, expired };
enum class TransferDirection { outgoing, incoming };
enum class CustodyReconciliationState { committed, reconciliation_required };
enum class P2pTransferRole { sender, receiver };

// ---- service replies -----------------------------------------------------------------------

// The reply envelope of the transfer calls: {data}, other members skipped, or [data].
template <class T>
struct Envelope {
  // The braces value-initialize the payload, so numbers in it start at zero even where T gives no
  // default.
  T data{};
};
// The reply envelope of the peer-to-peer and remote render calls: other members refused.
template <class T>
struct DataEnvelope {
  T data{};
};

// The declared size, digest and key version of a ciphertext that can be downloaded. The default
// state and transport are the first enumerators, so a default-constructed record looks plausible
// but has an empty artifact_id.
struct DownloadMetadata {
  std::string artifact_id;
  DownloadArtifactState state = DownloadArtifactState::available;
  std::uint64_t ciphertext_bytes = 0;
  std::string ciphertext_sha256;
  std::string envelope_version;
  std::uint32_t recipient_key_version = 0;
  CommittedTransport committed_transport = CommittedTransport::artifact_relay;
};
// Adds no members; being a separate type gives it its own table and its own name in that table.
struct NodeArtifactDownload : DownloadMetadata {};

// Holds what the service reports about an upload. check_upload_progress in protocol.hpp compares
// it with the sender's own artifact id, size and part count before the list is used.
struct UploadProgressState {
  std::uint32_t schema_version = 0;
  std::string artifact_id;
  std::uint64_t ciphertext_bytes = 0;
  std::uint32_t total_parts = 0;
  // Part indexes, not a count; an upload leaves out the parts listed here.
  std::vector<std::uint32_t> uploaded_parts;
};
// Not an instance of Envelope: it has its own table, which refuses members beside data instead of
// skipping them.
struct UploadProgressEnvelope {
  UploadProgressState data;
};

// A user together with one of that user's devices; used for both ends of a reconciliation.
struct ArtifactActor {
  std::string user_id;
  std::string device_id;
  friend bool operator==(const ArtifactActor&, const ArtifactActor&) = default;
};
struct ReconciledDeclaration {
  std::uint64_t ciphertext_bytes = 0;
  std::string ciphertext_sha256;
  std::string envelope_version;
  std::uint32_t recipient_key_version = 0;
};
struct ReconciledProvenance {
  std::string source_fingerprint_commitment;
  std::string package_manifest_commitment;
};
// The service's full account of one artifact. Artifact, authorization and signaling each have
// their own state, so for example a committed artifact can be reported with an expired
// authorization.
struct ArtifactReconciliation {
  std::uint32_t schema_version = 0;
  std::string artifact_id;
  std::string handoff_id;
  std::string revision_id;
  ArtifactActor sender;
  ArtifactActor recipient;
  ArtifactState artifact_state = ArtifactState::created;
  AuthorizationState authorization_state = AuthorizationState::active;
  SignalingOutcome signaling_outcome = SignalingOutcome::none;
  // Optional, as is the transport below: empty means that the reply gave no value, which differs
  // from an empty string.
  std::optional<std::string> signaling_safe_reason_code;
  std::optional<CommittedTransport> committed_transport;
  // Starts false, so a record that was never filled in does not claim a verified artifact.
  bool integrity_verified = false;
  ReconciledDeclaration declaration;
  ReconciledProvenance provenance;
};

// Written by node output into its artifact declaration.
struct DraftArtifactDeclaration {
  // Describes the ciphertext as a whole and how it is divided: part_size is in bytes and
  // part_count is the number of parts, so both must be derived from the same ciphertext_bytes.
  std::string envelope_version;
  std::uint32_t recipient_key_version = 0;
  std::uint64_t ciphertext_bytes = 0;
  std::uint64_t part_size = 0;
  std::uint32_t part_count = 0;
  std::string ciphertext_sha256;
};

// The declared ciphertext of a transfer.
struct CiphertextDeclaration {
  // Identified by a transfer id rather than an artifact id, and without a key version, unlike the
  // declaration above.
  std::string transfer_id;
  std::uint64_t ciphertext_bytes = 0;
  std::string ciphertext_sha256;
  std::string envelope_version;
  friend bool operator==(const CiphertextDeclaration&, const CiphertextDeclaration&) = default;
};

// ---- requests, handoffs and restarts -------------------------------------------------------

struct FriendAuthorization {
  // The array form of the authorization takes these two values in table order after the tag, and
  // the reader in records.cpp has the count 2 written in.
  std::string recipient_user_id;
  std::string recipient_device_id;
  friend bool operator==(const FriendAuthorization&, const FriendAuthorization&) = default;
};
// Names the recipient as the friend form does and adds the invite and the claim; its array form
// takes four values after the tag.
struct QuickHandoffAuthorization {
  std::string invite_id;
  std::string claim_id;
  std::string recipient_user_id;
  std::string recipient_device_id;
  friend bool operator==(const QuickHandoffAuthorization&, const QuickHandoffAuthorization&) = default;
};
// The recipient of an encrypted send, tagged by "kind" ("friend" or "quick_handoff").
struct TransferAuthorization {
  // A default-constructed authorization holds the first alternative, a friend with empty ids, so
  // an unset recipient shows up as empty strings and not as a missing value.
  std::variant<FriendAuthorization, QuickHandoffAuthorization> variant;
  // Both accessors return references into the held alternative; they stay valid only while this
  // object lives and its variant is not reassigned.
  const std::string& recipient_user_id() const;
  const std::string& recipient_device_id() const;
  friend bool operator==(const TransferAuthorization&, const TransferAuthorization&) = default;
};

// Carries the source fingerprint of the package, which OutgoingRestart leaves out; the other
// members are the same in both.
struct SendRevisionRequest {
  std::string collector_zip_path;
  std::string source_fingerprint_sha256;
  std::optional<std::string> project_id;
  std::string project_display_name;
  std::optional<std::string> parent_revision_id;
  TransferAuthorization authorization;
};
struct OutgoingRestart {
  std::string collector_zip_path;
  std::optional<std::string> project_id;
  std::string project_display_name;
  std::optional<std::string> parent_revision_id;
  TransferAuthorization authorization;
};
// Same members as its base under a type of its own, so that it can have a separate field table.
struct PersistedOutgoingRequest : OutgoingRestart {};

struct SafePerson {
  std::string id;
  std::string display_name;
};
// Same shape as SafePerson but a different type, so a person cannot be passed where a project is
// expected.
struct SafeProject {
  std::string id;
  std::string display_name;
};
struct IncomingArtifact {
  std::string id;
  // Plain text here, while ArtifactReconciliation uses the ArtifactState enumeration; code that
  // tests it must compare strings.
  std::string state;
  std::uint64_t ciphertext_bytes = 0;
  std::string envelope_version;
  std::uint32_t recipient_key_version = 0;
};
// One offered handoff: who sends it, which project and revision it holds, and the artifact that
// carries it.
struct IncomingHandoff {
  std::string handoff_id;
  SafePerson sender;
  SafeProject project;
  std::string revision_id;
  std::optional<std::string> parent_revision_id;
  IncomingArtifact artifact;
  // Kept as the text received; nothing here parses it or checks its format, and the same goes for
  // expires_at.
  std::string created_at;
  std::optional<std::string> expires_at;
};
// Keeps the whole handoff next to the destination, so a restart has the sender, project and
// artifact details at hand.
struct IncomingRestart {
  IncomingHandoff handoff;
  std::string destination;
};
struct IncomingList {
  std::vector<IncomingHandoff> handoffs;
};

// ---- readers of reply bodies ---------------------------------------------------------------

// Each reads the whole body as one envelope; any failure is the invalid-response failure.
TResult<Envelope<IncomingList>> parse_incoming_list_response(std::string_view body);
// Members beside data are skipped, but an unknown member inside data fails the read, since the
// inner table refuses it.
TResult<Envelope<DownloadMetadata>> parse_download_metadata_response(std::string_view body);
TResult<Envelope<NodeArtifactDownload>> parse_node_artifact_download_response(std::string_view body);
// Strict at both levels: an unknown member beside data or inside it fails the read.
TResult<UploadProgressEnvelope> parse_upload_progress_response(std::string_view body);

// The manifest's canonical bytes; a writing failure is the invalid-response failure.
TResult<std::string> handoff_manifest_to_json(const HandoffManifest& manifest);

// The generic JSON value of an authorization: "kind" and the variant's members, as strings.
json::Value transfer_authorization_to_value(const TransferAuthorization& authorization);

// The reply of `list_interrupted_transfers`: the elements, each already written, in a JSON array.
std::string write_interrupted_transfer_list(const std::vector<std::string>& elements);

}  // namespace brisel::encrypted_transfer

// ---- field tables ----------------------------------------------------------------------------

namespace brisel::json {

// Specializes EnumTraits for one enumeration. The alias V exists for the arguments: they expand
// inside the struct, so V::created there names the right enumeration. The array type is deduced
// from the EnumName entries, so at least one is needed, and the caller writes the closing
// semicolon.
#define BRISEL_ET_ENUM(E, ...)                         \
  template <>                                          \
  struct EnumTraits<brisel::encrypted_transfer::E> {   \
    using V = brisel::encrypted_transfer::E;           \
    static constexpr std::array names = {__VA_ARGS__}; \
    static constexpr bool object_form = true;          \
  }

BRISEL_ET_ENUM(CommittedTransport, EnumName{V::artifact_relay, "artifact_relay"}, EnumName{V::p2p_direct, "p2p_direct"},
               EnumName{V::p2p_turn, "p2p_turn"});
// Any other state string has no entry to match.
BRISEL_ET_ENUM(DownloadArtifactState, EnumName{V::available, "available"});
// These strings are what the service and stored JSON contain; an enumerator can be renamed freely
// in the code, but its string cannot.
BRISEL_ET_ENUM(ArtifactState, EnumName{V::created, "created"}, EnumName{V::uploading, "uploading"},
               EnumName{V::uploaded, "uploaded"}, EnumName{V::committed, "committed"}, EnumName{V::failed, "failed"},
               EnumName{V::revoked, "revoked"}, EnumName{V::expired, "expired"});
BRISEL_ET_ENUM(AuthorizationState, EnumName{V::active, "active"}, EnumName{V::revoked, "revoked"},
               EnumName{V::expired, "expired"});
// The names active and expired appear in AuthorizationState as well; the tables are separate, so
// the same string maps to a different type in each.
BRISEL_ET_ENUM(SignalingOutcome, EnumName{V::none, "none"}, EnumName{V::active, "active"},
               EnumName{V::fallback, "fallback"}, EnumName{V::completed, "completed"},
               EnumName{V::cancelled, "cancelled"}, EnumName{V::expired, "expired"});
BRISEL_ET_ENUM(TransferDirection, EnumName{V::outgoing, "outgoing"}, EnumName{V::incoming, "incoming"});
// The strings match the enumerators letter for letter; the longer name keeps its underscore in
// JSON.
BRISEL_ET_ENUM(CustodyReconciliationState, EnumName{V::committed, "committed"},
               EnumName{V::reconciliation_required, "reconciliation_required"});
BRISEL_ET_ENUM(P2pTransferRole, EnumName{V::sender, "sender"}, EnumName{V::receiver, "receiver"});
#undef BRISEL_ET_ENUM

// Specializes RecordTraits for one record. R stands for the record inside the field arguments, as
// in &R::path. UNKNOWN is pasted as skip or refuse, and ARRAY says whether an array may replace
// the object; there values are matched by position, so reordering the fields of such a table
// changes what an array means.
#define BRISEL_ET_RECORD(T, NAME, UNKNOWN, ARRAY, ...)      \
  template <>                                               \
  struct RecordTraits<brisel::encrypted_transfer::T> {      \
    using R = brisel::encrypted_transfer::T;                \
    static constexpr std::string_view name = NAME;          \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
    static constexpr Unknown unknown = Unknown::UNKNOWN;    \
    static constexpr bool array_form = ARRAY;               \
  }

BRISEL_ET_RECORD(ManifestEntry, "ManifestEntry", skip, true, field("path", &R::path), field("size", &R::size),
                 field("compressed_size", &R::compressed_size), field("is_directory", &R::is_directory));
// The array form takes eleven values, starting with schema_version and ending with entries.
BRISEL_ET_RECORD(HandoffManifest, "HandoffManifest", skip, true, field("schema_version", &R::schema_version),
                 field("envelope_version", &R::envelope_version), field("artifact_id", &R::artifact_id),
                 field("project_id", &R::project_id), field("revision_id", &R::revision_id),
                 field("parent_revision_id", &R::parent_revision_id), field("recipient_user_id", &R::recipient_user_id),
                 field("recipient_device_id", &R::recipient_device_id),
                 field("source_fingerprint_sha256", &R::source_fingerprint_sha256),
                 field("collector_zip_sha256", &R::collector_zip_sha256), field("entries", &R::entries));
// Object form only: the members must be given by name, so the order here is no part of how input
// is matched.
BRISEL_ET_RECORD(TransferProgress, "TransferProgress", skip, false, field("artifact_id", &R::artifact_id),
                 field("handoff_id", &R::handoff_id), field("state", &R::state),
                 field("completed_parts", &R::completed_parts), field("total_parts", &R::total_parts),
                 field("ciphertext_bytes", &R::ciphertext_bytes));
BRISEL_ET_RECORD(ReceivedWorkspace, "ReceivedWorkspace", skip, false, field("handoff_id", &R::handoff_id),
                 field("artifact_id", &R::artifact_id), field("project_id", &R::project_id),
                 field("revision_id", &R::revision_id), field("parent_revision_id", &R::parent_revision_id),
                 field("project_display_name", &R::project_display_name), field("workspace_path", &R::workspace_path),
                 field("project_paths", &R::project_paths),
                 field("source_fingerprint_sha256", &R::source_fingerprint_sha256));
BRISEL_ET_RECORD(IncomingTransferResult, "IncomingTransferResult", skip, false, field("progress", &R::progress),
                 field("workspace", &R::workspace));
BRISEL_ET_RECORD(TransportKeyRegistration, "TransportKeyRegistration", skip, false, field("device_id", &R::device_id),
                 field("key_version", &R::key_version), field("algorithm", &R::algorithm),
                 field("envelope_version", &R::envelope_version));
// Skips unknown members, so a key described with extra members can still be read.
BRISEL_ET_RECORD(DraftTransportKey, "DraftTransportKey", skip, true, field("algorithm", &R::algorithm),
                 field("envelope_version", &R::envelope_version), field("key_version", &R::key_version),
                 field("public_recipient", &R::public_recipient));
// Differs from the table above in two ways: unknown members are refused and the array form is off.
BRISEL_ET_RECORD(OutputTransportKey, "OutputTransportKey", refuse, false, field("algorithm", &R::algorithm),
                 field("envelope_version", &R::envelope_version), field("key_version", &R::key_version),
                 field("public_recipient", &R::public_recipient));

template <>
struct RecordTraits<brisel::encrypted_transfer::EnsureTransportKeyArgs> {
  static constexpr std::string_view name = "EnsureTransportKeyArgs";
  // An empty table: no member is required. Together with the skip policy below, an object with
  // members is accepted and they are ignored.
  static constexpr auto fields = std::tuple{};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};

// A partial specialization, so one table serves every payload type; T needs a table of its own for
// data to be read.
template <class T>
struct RecordTraits<brisel::encrypted_transfer::Envelope<T>> {
  using R = brisel::encrypted_transfer::Envelope<T>;
  static constexpr std::string_view name = "Envelope";
  static constexpr auto fields = std::tuple{field("data", &R::data)};
  static constexpr Unknown unknown = Unknown::skip;
  // Lets [x] stand for {"data":x}.
  static constexpr bool array_form = true;
};
template <class T>
struct RecordTraits<brisel::encrypted_transfer::DataEnvelope<T>> {
  using R = brisel::encrypted_transfer::DataEnvelope<T>;
  static constexpr std::string_view name = "DataEnvelope";
  static constexpr auto fields = std::tuple{field("data", &R::data)};
  // The one difference in policy from Envelope: {"data":x,"extra":1} is refused here and accepted
  // there.
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

BRISEL_ET_RECORD(DownloadMetadata, "DownloadMetadata", refuse, true, field("artifact_id", &R::artifact_id),
                 field("state", &R::state), field("ciphertext_bytes", &R::ciphertext_bytes),
                 field("ciphertext_sha256", &R::ciphertext_sha256), field("envelope_version", &R::envelope_version),
                 field("recipient_key_version", &R::recipient_key_version),
                 field("committed_transport", &R::committed_transport));
template <>
struct RecordTraits<brisel::encrypted_transfer::NodeArtifactDownload> {
  using R = brisel::encrypted_transfer::NodeArtifactDownload;
  using B = brisel::encrypted_transfer::DownloadMetadata;
  static constexpr std::string_view name = "NodeArtifactDownload";
  // The casts are needed because &R::artifact_id of an inherited member has a pointer type that
  // belongs to the base class. Converting it to a member pointer of R makes the fields belong to
  // the same type as this table. The list repeats the table of DownloadMetadata and must be kept
  // in step with it, since tables are not inherited.
  static constexpr auto fields =
      std::tuple{field("artifact_id", static_cast<std::string R::*>(&B::artifact_id)),
                 field("state", static_cast<brisel::encrypted_transfer::DownloadArtifactState R::*>(&B::state)),
                 field("ciphertext_bytes", static_cast<std::uint64_t R::*>(&B::ciphertext_bytes)),
                 field("ciphertext_sha256", static_cast<std::string R::*>(&B::ciphertext_sha256)),
                 field("envelope_version", static_cast<std::string R::*>(&B::envelope_version)),
                 field("recipient_key_version", static_cast<std::uint32_t R::*>(&B::recipient_key_version)),
                 field("committed_transport",
                       static_cast<brisel::encrypted_transfer::CommittedTransport R::*>(&B::committed_transport))};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};
// Strict, so a member the service adds inside this record makes the progress reply unreadable
// until it is listed here.
BRISEL_ET_RECORD(UploadProgressState, "UploadProgressState", refuse, true, field("schema_version", &R::schema_version),
                 field("artifact_id", &R::artifact_id), field("ciphertext_bytes", &R::ciphertext_bytes),
                 field("total_parts", &R::total_parts), field("uploaded_parts", &R::uploaded_parts));
BRISEL_ET_RECORD(UploadProgressEnvelope, "UploadProgressEnvelope", refuse, true, field("data", &R::data));
BRISEL_ET_RECORD(ArtifactActor, "ArtifactActor", refuse, true, field("user_id", &R::user_id),
                 field("device_id", &R::device_id));
// Its four members must arrive under data's declaration member as an object or as an array in this
// order.
BRISEL_ET_RECORD(ReconciledDeclaration, "ReconciledDeclaration", refuse, true,
                 field("ciphertext_bytes", &R::ciphertext_bytes), field("ciphertext_sha256", &R::ciphertext_sha256),
                 field("envelope_version", &R::envelope_version),
                 field("recipient_key_version", &R::recipient_key_version));
BRISEL_ET_RECORD(ReconciledProvenance, "ReconciledProvenance", refuse, true,
                 field("source_fingerprint_commitment", &R::source_fingerprint_commitment),
                 field("package_manifest_commitment", &R::package_manifest_commitment));
// Refusal applies level by level: the actors, declaration and provenance are checked by their own
// tables, which are strict as well.
BRISEL_ET_RECORD(ArtifactReconciliation, "ArtifactReconciliation", refuse, true,
                 field("schema_version", &R::schema_version), field("artifact_id", &R::artifact_id),
                 field("handoff_id", &R::handoff_id), field("revision_id", &R::revision_id),
                 field("sender", &R::sender), field("recipient", &R::recipient),
                 field("artifact_state", &R::artifact_state), field("authorization_state", &R::authorization_state),
                 field("signaling_outcome", &R::signaling_outcome),
                 field("signaling_safe_reason_code", &R::signaling_safe_reason_code),
                 field("committed_transport", &R::committed_transport),
                 field("integrity_verified", &R::integrity_verified), field("declaration", &R::declaration),
                 field("provenance", &R::provenance));
BRISEL_ET_RECORD(CiphertextDeclaration, "CiphertextDeclaration", refuse, true, field("transfer_id", &R::transfer_id),
                 field("ciphertext_bytes", &R::ciphertext_bytes), field("ciphertext_sha256", &R::ciphertext_sha256),
                 field("envelope_version", &R::envelope_version));
// The table alone decides the JSON form, and here the order differs from CiphertextDeclaration;
// with the array form off, that order cannot confuse a reader.
BRISEL_ET_RECORD(DraftArtifactDeclaration, "DraftArtifactDeclaration", refuse, false,
                 field("envelope_version", &R::envelope_version),
                 field("recipient_key_version", &R::recipient_key_version),
                 field("ciphertext_bytes", &R::ciphertext_bytes), field("part_size", &R::part_size),
                 field("part_count", &R::part_count), field("ciphertext_sha256", &R::ciphertext_sha256));

// Replaces a field table for this type, because the members depend on the "kind" tag. It is
// declared before the tables whose authorization field uses it.
template <>
struct CustomTraits<brisel::encrypted_transfer::TransferAuthorization> {
  // The error is message text, not a transfer failure; turning it into one is left to the caller.
  static std::expected<brisel::encrypted_transfer::TransferAuthorization, std::string> read(const Value& value);
  static Value write(const brisel::encrypted_transfer::TransferAuthorization& authorization);
};

// The name includes the outer type because this table is used for the members left after the tag.
// Unknown members are skipped, so extra ones beside "kind" do no harm.
BRISEL_ET_RECORD(FriendAuthorization, "TransferAuthorization::Friend", skip, true,
                 field("recipient_user_id", &R::recipient_user_id),
                 field("recipient_device_id", &R::recipient_device_id));
// The order must match the array form: tag, invite, claim, user, device.
BRISEL_ET_RECORD(QuickHandoffAuthorization, "TransferAuthorization::QuickHandoff", skip, true,
                 field("invite_id", &R::invite_id), field("claim_id", &R::claim_id),
                 field("recipient_user_id", &R::recipient_user_id),
                 field("recipient_device_id", &R::recipient_device_id));
// In the array form the fingerprint is the second value, so arrays for this record and for
// OutgoingRestart are not interchangeable.
BRISEL_ET_RECORD(SendRevisionRequest, "SendRevisionRequest", skip, true,
                 field("collector_zip_path", &R::collector_zip_path),
                 field("source_fingerprint_sha256", &R::source_fingerprint_sha256), field("project_id", &R::project_id),
                 field("project_display_name", &R::project_display_name),
                 field("parent_revision_id", &R::parent_revision_id), field("authorization", &R::authorization));
// Since unknown members are skipped, an object that holds a whole send request can be read by this
// table too; its fingerprint is dropped.
BRISEL_ET_RECORD(OutgoingRestart, "OutgoingRestart", skip, true, field("collector_zip_path", &R::collector_zip_path),
                 field("project_id", &R::project_id), field("project_display_name", &R::project_display_name),
                 field("parent_revision_id", &R::parent_revision_id), field("authorization", &R::authorization));
template <>
struct RecordTraits<brisel::encrypted_transfer::PersistedOutgoingRequest> {
  using R = brisel::encrypted_transfer::PersistedOutgoingRequest;
  using B = brisel::encrypted_transfer::OutgoingRestart;
  static constexpr std::string_view name = "PersistedOutgoingRequest";
  // Casts the base's member pointers for the same reason as NodeArtifactDownload; a field added to
  // OutgoingRestart must be added here by hand.
  static constexpr auto fields = std::tuple{
      field("collector_zip_path", static_cast<std::string R::*>(&B::collector_zip_path)),
      field("project_id", static_cast<std::optional<std::string> R::*>(&B::project_id)),
      field("project_display_name", static_cast<std::string R::*>(&B::project_display_name)),
      field("parent_revision_id", static_cast<std::optional<std::string> R::*>(&B::parent_revision_id)),
      field("authorization", static_cast<brisel::encrypted_transfer::TransferAuthorization R::*>(&B::authorization))};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};
// Skips members it does not name, so a fuller person record from the service is reduced to the id
// and display name.
BRISEL_ET_RECORD(SafePerson, "SafePerson", skip, true, field("id", &R::id), field("display_name", &R::display_name));
BRISEL_ET_RECORD(SafeProject, "SafeProject", skip, true, field("id", &R::id), field("display_name", &R::display_name));
BRISEL_ET_RECORD(IncomingArtifact, "IncomingArtifact", skip, true, field("id", &R::id), field("state", &R::state),
                 field("ciphertext_bytes", &R::ciphertext_bytes), field("envelope_version", &R::envelope_version),
                 field("recipient_key_version", &R::recipient_key_version));
// The nested sender, project and artifact are read by their own tables, which skip unknown members
// too; the whole listing therefore tolerates additions from the service.
BRISEL_ET_RECORD(IncomingHandoff, "IncomingHandoff", skip, true, field("handoff_id", &R::handoff_id),
                 field("sender", &R::sender), field("project", &R::project), field("revision_id", &R::revision_id),
                 field("parent_revision_id", &R::parent_revision_id), field("artifact", &R::artifact),
                 field("created_at", &R::created_at), field("expires_at", &R::expires_at));
BRISEL_ET_RECORD(IncomingRestart, "IncomingRestart", skip, true, field("handoff", &R::handoff),
                 field("destination", &R::destination));
// Read inside Envelope, so a reply has the shape {"data":{"handoffs":[...]}}; an empty array gives
// an empty list, not a failure.
BRISEL_ET_RECORD(IncomingList, "IncomingList", skip, true, field("handoffs", &R::handoffs));

#undef BRISEL_ET_RECORD

}  // namespace brisel::json
