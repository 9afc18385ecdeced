#pragma once
// The execution node's output-side documents: the output-artifact reservation reply, the relay
// commit reply, the artifact declaration reply and the bytes of the package manifest. Every
// record is an object with every member required; null, unknown members and repeated members
// are refused at every level, and integers must be plain JSON integers in range. The readers
// check form only: the operations that use a record check its values.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "encrypted_transfer/records.hpp"
#include "node_output/package_verification.hpp"

namespace brisel::node_output {

// What went wrong in the node output, before the delivery turns it into the node's failure code.
enum class NodeOutputFailure {
  reservation_mismatch,
  reply_invalid,
  lease_lost,
  output_changed,
  output_unusable,
  packaging_failed,
  encryption_failed,
  service_failed,
  commit_mismatch,
  cancelled,
  output_record_failed,
};
std::string_view to_string(NodeOutputFailure failure);

enum class OutputArtifactIntent { project_snapshot_age };
enum class CommittedArtifactState { committed };
enum class CommittedArtifactTransport { artifact_relay };

struct OutputRecipient {
  std::string user_id;
  std::string device_id;
};

using encrypted_transfer::OutputTransportKey;

struct OutputReservation {
  std::uint32_t schema_version = 0;
  std::string job_id;
  std::uint32_t attempt = 0;
  std::string project_id;
  std::string source_revision_id;
  std::string output_revision_id;
  std::string handoff_id;
  std::string artifact_id;
  OutputRecipient recipient;
  OutputTransportKey transport_key;
  OutputArtifactIntent artifact_intent = OutputArtifactIntent::project_snapshot_age;
  std::string approved_at;
  std::string lease_expires_at;
  std::string draft_expires_at;
};

struct CommittedArtifact {
  std::string artifact_id;
  std::string handoff_id;
  std::string revision_id;
  CommittedArtifactState state = CommittedArtifactState::committed;
  std::uint64_t ciphertext_bytes = 0;
  std::string ciphertext_sha256;
  std::string envelope_version;
  CommittedArtifactTransport committed_transport = CommittedArtifactTransport::artifact_relay;
  std::string committed_at;
};

// The whole reply body in; the record of its `data`, or the JSON layer's failure.
json::ReadResult<OutputReservation> read_reservation_reply(std::string_view body);
json::ReadResult<CommittedArtifact> read_commit_reply(std::string_view body);
// `data` may be any JSON value, null included; the envelope still refuses other members.
json::ReadResult<json::Value> read_declaration_reply(std::string_view body);

json::ReadResult<NodeOutputPackageManifest> read_node_output_manifest(std::string_view bytes);
// Compact, members in declared order, nothing after the closing brace. The package stores
// exactly these bytes and the handoff manifest carries their digest.
std::string write_node_output_manifest(const NodeOutputPackageManifest& manifest);

}  // namespace brisel::node_output

namespace brisel::json {
template <>
struct EnumTraits<brisel::node_output::OutputArtifactIntent> {
  using V = brisel::node_output::OutputArtifactIntent;
  static constexpr std::array names = {EnumName{V::project_snapshot_age, "project_snapshot_age"}};
};
template <>
struct EnumTraits<brisel::node_output::CommittedArtifactState> {
  using V = brisel::node_output::CommittedArtifactState;
  static constexpr std::array names = {EnumName{V::committed, "committed"}};
};
template <>
struct EnumTraits<brisel::node_output::CommittedArtifactTransport> {
  using V = brisel::node_output::CommittedArtifactTransport;
  static constexpr std::array names = {EnumName{V::artifact_relay, "artifact_relay"}};
};
template <>
struct RecordTraits<brisel::node_output::OutputRecipient> {
  using R = brisel::node_output::OutputRecipient;
  static constexpr std::string_view name = "OutputRecipient";
  static constexpr auto fields = std::tuple{field("user_id", &R::user_id), field("device_id", &R::device_id)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};
template <>
struct RecordTraits<brisel::node_output::OutputReservation> {
  using R = brisel::node_output::OutputReservation;
  static constexpr std::string_view name = "OutputReservation";
  static constexpr auto fields = std::tuple{field("schema_version", &R::schema_version),
                                            field("job_id", &R::job_id),
                                            field("attempt", &R::attempt),
                                            field("project_id", &R::project_id),
                                            field("source_revision_id", &R::source_revision_id),
                                            field("output_revision_id", &R::output_revision_id),
                                            field("handoff_id", &R::handoff_id),
                                            field("artifact_id", &R::artifact_id),
                                            field("recipient", &R::recipient),
                                            field("transport_key", &R::transport_key),
                                            field("artifact_intent", &R::artifact_intent),
                                            field("approved_at", &R::approved_at),
                                            field("lease_expires_at", &R::lease_expires_at),
                                            field("draft_expires_at", &R::draft_expires_at)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};
template <>
struct RecordTraits<brisel::node_output::CommittedArtifact> {
  using R = brisel::node_output::CommittedArtifact;
  static constexpr std::string_view name = "CommittedArtifact";
  static constexpr auto fields =
      std::tuple{field("artifact_id", &R::artifact_id),           field("handoff_id", &R::handoff_id),
                 field("revision_id", &R::revision_id),           field("state", &R::state),
                 field("ciphertext_bytes", &R::ciphertext_bytes), field("ciphertext_sha256", &R::ciphertext_sha256),
                 field("envelope_version", &R::envelope_version), field("committed_transport", &R::committed_transport),
                 field("committed_at", &R::committed_at)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};
}  // namespace brisel::json
