/*
 * Turns service replies and manifest bytes into typed records, and a manifest back into text. The
 * three reply readers go through `read_data`, which parses the envelope and hands out its `data`;
 * the manifest functions call the JSON layer directly, since a manifest has no envelope. Failures
 * of the JSON layer are passed on unchanged.
 */
#include "node_output/records.hpp"

namespace brisel::node_output {

namespace {

// The service's reply envelope as the node output reads it: an object with `data` alone.
template <class T>
struct StrictEnvelope {
  T data{};
};

}  // namespace
}  // namespace brisel::node_output

namespace brisel::json {
// Stands between two parts of the node output namespace because the traits must be declared before
// `read_data` makes the JSON layer use them.
template <class T>
struct RecordTraits<brisel::node_output::StrictEnvelope<T>> {
  using R = brisel::node_output::StrictEnvelope<T>;
  static constexpr std::string_view name = "DataEnvelope";
  static constexpr auto fields = std::tuple{field("data", &R::data)};
  // A reply such as {"data":{},"meta":1} is refused even when its `data` is valid.
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};
}  // namespace brisel::json

namespace brisel::node_output {

namespace {

template <class T>
json::ReadResult<T> read_data(std::string_view body) {
  auto envelope = json::read<StrictEnvelope<T>>(body);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  // A member of a local is not moved implicitly on return; without the move the whole record would
  // be copied.
  return std::move(envelope->data);
}

}  // namespace

std::string_view to_string(NodeOutputFailure failure) {
  switch (failure) {
    case NodeOutputFailure::reservation_mismatch: return "reservation_mismatch";
    case NodeOutputFailure::reply_invalid: return "reply_invalid";
    case NodeOutputFailure::lease_lost: return "lease_lost";
    case NodeOutputFailure::output_changed: return "output_changed";
    case NodeOutputFailure::output_unusable: return "output_unusable";
    case NodeOutputFailure::packaging_failed: return "packaging_failed";
    case NodeOutputFailure::encryption_failed: return "encryption_failed";
    case NodeOutputFailure::service_failed: return "service_failed";
    case NodeOutputFailure::commit_mismatch: return "commit_mismatch";
    case NodeOutputFailure::cancelled: return "cancelled";
    case NodeOutputFailure::output_record_failed: return "output_record_failed";
  }
  // Reached only by a value outside the listed enumerators, such as a cast integer.
  return "service_failed";
}

json::ReadResult<OutputReservation> read_reservation_reply(std::string_view body) {
  return read_data<OutputReservation>(body);
}

json::ReadResult<CommittedArtifact> read_commit_reply(std::string_view body) {
  return read_data<CommittedArtifact>(body);
}

json::ReadResult<json::Value> read_declaration_reply(std::string_view body) { return read_data<json::Value>(body); }

json::ReadResult<NodeOutputPackageManifest> read_node_output_manifest(std::string_view bytes) {
  return json::read<NodeOutputPackageManifest>(bytes);
}

std::string write_node_output_manifest(const NodeOutputPackageManifest& manifest) {
  return json::write_compact(manifest);
}

}  // namespace brisel::node_output
