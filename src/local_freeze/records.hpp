/*
 * Declares the value types that carry a local freeze from project graph and plan to build,
 * manifest and page result. Larger documents nest smaller ones: the review and the plan document
 * each embed a graph envelope and a plan envelope, and the manifest embeds a plan envelope again.
 * Fingerprints repeated across records, such as plan_fingerprint, let a consumer tie one document
 * to another. The types hold data and compare member by member; judging the contents is left to
 * code such as the portable build. The table header comes last, after the types it can refer to.
 */
#pragma once
// The local freeze records: the Engine's documents of a freeze, the files the client writes for
// the Engine, the stored review authority and the records handed to the page.
//
// Every record is one table on the strict record layer. Readers refuse an undeclared, repeated
// or missing member (only `BridgeRenderProgress` skips undeclared ones) and also take the
// positional array form; a document is the whole text. Writers are compact, members in declared
// order, absent optionals as null. The readers check no tag, version or vocabulary: the step
// that consumes a document does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"

namespace brisel::local_freeze {

// ---- project graph ----

struct ProjectGraphDawRequirement {
  std::string name;
  // Absent and empty are different values: an optional without a string compares unequal to one
  // that holds "".
  std::optional<std::string> version;
  friend bool operator==(const ProjectGraphDawRequirement&, const ProjectGraphDawRequirement&) = default;
};

struct ProjectGraphNode {
  std::string node_id;
  std::string kind;
  std::optional<std::uint64_t> event_index;
  std::optional<std::uint64_t> ordinal;
  std::optional<std::uint64_t> parent_ordinal;
  std::optional<std::string> plugin_format;
  friend bool operator==(const ProjectGraphNode&, const ProjectGraphNode&) = default;
};

// Refers to nodes by id text, not by pointer, so copying or moving a graph leaves no edge
// dangling. The type does not ensure that either id exists among the nodes.
struct ProjectGraphEdge {
  std::string kind;
  std::string source_node_id;
  std::string target_node_id;
  friend bool operator==(const ProjectGraphEdge&, const ProjectGraphEdge&) = default;
};

struct ProjectGraphEvidence {
  // Starts false, so evidence that nobody filled in claims no exact round trip.
  bool exact_roundtrip = false;
  std::string topology_scope;
  std::vector<std::string> unsupported_constructs;
  std::vector<std::string> warnings;
  friend bool operator==(const ProjectGraphEvidence&, const ProjectGraphEvidence&) = default;
};

// Equality depends on order, since vectors compare element by element: the same nodes listed in
// another order make an unequal graph.
struct ProjectGraphData {
  std::string source_fingerprint_commitment;
  std::string graph_fingerprint;
  ProjectGraphDawRequirement daw_requirement;
  std::vector<ProjectGraphNode> nodes;
  std::vector<ProjectGraphEdge> edges;
  ProjectGraphEvidence evidence;
  friend bool operator==(const ProjectGraphData&, const ProjectGraphData&) = default;
};

// ---- freeze plan ----

struct ResolutionIssue {
  std::string issue_id;
  std::string kind;
  std::string subject_node_id;
  std::string compatibility_status;
  // Held as text, so a word outside resolution_actions can be stored; is_resolution_action is the
  // test for membership.
  std::string recommended_action;
  std::vector<std::string> allowed_actions;
  std::vector<std::string> reason_codes;
  friend bool operator==(const ResolutionIssue&, const ResolutionIssue&) = default;
};

// Linked to its issue by issue_id. The plan keeps issues and decisions in separate vectors, and
// the types tie neither their lengths nor their order, so do not pair them by position.
struct ResolutionDecision {
  std::string issue_id;
  std::string action;
  std::string source;
  friend bool operator==(const ResolutionDecision&, const ResolutionDecision&) = default;
};

// The member order matters to code as well as to the written form: remote_unit fills this struct
// by position, and neighbours such as strategy and safety share a type, so swapping them would
// still compile and put the words in the wrong places.
struct FreezeUnit {
  std::string unit_id;
  std::vector<std::string> issue_ids;
  std::vector<std::string> requested_boundaries;
  std::vector<std::string> proven_dependency_closure;
  std::string strategy;
  std::string safety;
  std::vector<std::string> reason_codes;
  std::string output_role;
  std::string output_relative_path;
  friend bool operator==(const FreezeUnit&, const FreezeUnit&) = default;
};

struct FreezeRenderSpec {
  std::string unit_id;
  std::string operation;
  std::string expected_output_kind;
  // A remote full render needs this to be true: manifest_holds refuses a spec left at the default.
  bool source_immutable = false;
  friend bool operator==(const FreezeRenderSpec&, const FreezeRenderSpec&) = default;
};

// Units and render specs are separate vectors joined by unit_id. For a remote full render,
// manifest_holds demands exactly one of each, both naming the unit of the build input.
struct FreezePlanData {
  std::string source_fingerprint_commitment;
  std::string plan_fingerprint;
  std::string graph_fingerprint;
  std::string recipient_capability_fingerprint;
  std::vector<ResolutionIssue> issues;
  std::vector<ResolutionDecision> decisions;
  std::vector<FreezeUnit> units;
  std::vector<FreezeRenderSpec> render_specs;
  std::string fallback;
  std::vector<std::string> verification_requirements;
  friend bool operator==(const FreezePlanData&, const FreezePlanData&) = default;
};

struct FrozenArtifact {
  std::string unit_id;
  // Text and not a filesystem path, because the record is written as JSON; the remote build makes
  // it from the native WAV path with json::to_valid_utf8.
  std::string path;
  std::string expected_sha256;
  // Zero is the unset value for a remote build, which refuses a WAV size of 0 before it writes an
  // artifact.
  std::uint64_t expected_bytes = 0;
  std::string media_type;
  friend bool operator==(const FrozenArtifact&, const FrozenArtifact&) = default;
};

// Ties the listed files to one plan through plan_fingerprint. The remote build writes this
// document with a single artifact, the full-mix WAV, and hands its path to the Engine.
struct FrozenArtifactsData {
  std::string plan_fingerprint;
  std::vector<FrozenArtifact> artifacts;
  friend bool operator==(const FrozenArtifactsData&, const FrozenArtifactsData&) = default;
};

using ProjectGraphEnvelope = json::SchemaEnvelope<ProjectGraphData>;
using FreezePlanEnvelope = json::SchemaEnvelope<FreezePlanData>;
using FrozenArtifactsEnvelope = json::SchemaEnvelope<FrozenArtifactsData>;

// ---- the review document ----

struct ResolutionActionCounts {
  // Independent of the five counts below: the type does not derive the total or compare it with
  // their sum, so code that fills the record sets each number itself.
  std::uint64_t issues_total = 0;
  std::uint64_t keep_live = 0;
  std::uint64_t freeze_closure = 0;
  std::uint64_t full_render = 0;
  std::uint64_t render_original_environment = 0;
  std::uint64_t unavailable = 0;
  friend bool operator==(const ResolutionActionCounts&, const ResolutionActionCounts&) = default;
};

// Holds the members of ResolutionIssue plus the selected action and the source of that decision,
// so a reader of the summary needs no join with the plan's decisions.
struct ResolutionReviewIssue {
  std::string issue_id;
  std::string kind;
  std::string subject_node_id;
  std::string compatibility_status;
  std::string recommended_action;
  std::string selected_action;
  std::string decision_source;
  std::vector<std::string> allowed_actions;
  std::vector<std::string> reason_codes;
  friend bool operator==(const ResolutionReviewIssue&, const ResolutionReviewIssue&) = default;
};

// The two id lists are independent and either may be empty, so a requirement can point at issues,
// at units, at both or at neither.
struct ResolutionReviewRequirement {
  std::string code;
  std::vector<std::string> issue_ids;
  std::vector<std::string> unit_ids;
  friend bool operator==(const ResolutionReviewRequirement&, const ResolutionReviewRequirement&) = default;
};

struct ResolutionReviewSummary {
  ResolutionActionCounts recommended_counts;
  // Equal tallies do not prove equal choices: if one issue moves from keep_live to full_render and
  // another moves the opposite way, both counts stay as they were.
  ResolutionActionCounts selected_counts;
  std::vector<ResolutionReviewIssue> issues;
  std::vector<ResolutionReviewRequirement> review_requirements;
  friend bool operator==(const ResolutionReviewSummary&, const ResolutionReviewSummary&) = default;
};

struct ResolutionReviewExecution {
  std::string disposition;
  // Separate from executable: a review that requires execution but is not executable can be
  // expressed, so test both flags and do not infer one from the other.
  bool requires_execution = false;
  bool executable = false;
  std::optional<std::string> subset;
  std::optional<std::string> reason_code;
  friend bool operator==(const ResolutionReviewExecution&, const ResolutionReviewExecution&) = default;
};

// Each nested envelope has its own schema tag and version, so accepting the outer document says
// nothing about the inner ones. manifest_holds shows the pattern by testing both levels of the
// manifest.
struct ResolutionReviewData {
  ProjectGraphEnvelope project_graph;
  FreezePlanEnvelope freeze_plan;
  ResolutionReviewSummary summary;
  ResolutionReviewExecution execution;
  friend bool operator==(const ResolutionReviewData&, const ResolutionReviewData&) = default;
};

struct ResolutionReview {
  std::string schema;
  // Starts at 0, so a review built in code carries version 0 until it is set.
  std::uint32_t schema_version = 0;
  ResolutionReviewData data;
  friend bool operator==(const ResolutionReview&, const ResolutionReview&) = default;
};

// ---- the plan document ----

struct ResolutionOrchestrationData {
  ProjectGraphEnvelope project_graph;
  FreezePlanEnvelope freeze_plan;
  std::string executable_subset;
  friend bool operator==(const ResolutionOrchestrationData&, const ResolutionOrchestrationData&) = default;
};

struct ResolutionOrchestration {
  std::string schema;
  std::uint32_t schema_version = 0;
  ResolutionOrchestrationData data;
  friend bool operator==(const ResolutionOrchestration&, const ResolutionOrchestration&) = default;
};

// ---- overrides and the review authority ----

struct ResolutionOverrideInput {
  std::string issue_id;
  std::string action;
  friend bool operator==(const ResolutionOverrideInput&, const ResolutionOverrideInput&) = default;
};

// Keeps the graph and capability fingerprints beside the choices, which lets a consumer tell
// whether the overrides belong to the graph and recipient at hand.
struct ResolutionOverridesData {
  std::string graph_fingerprint;
  std::string recipient_capability_fingerprint;
  // A vector, so two entries with the same issue_id can both be present; the type neither merges
  // nor rejects them.
  std::vector<ResolutionOverrideInput> overrides;
  friend bool operator==(const ResolutionOverridesData&, const ResolutionOverridesData&) = default;
};

using ResolutionOverridesEnvelope = json::SchemaEnvelope<ResolutionOverridesData>;

// The semantics mode a stored portable result has when the key is missing.
inline constexpr std::string_view default_semantics_mode = "full_render_companion";

struct PersistedPortableResult {
  std::string destination;
  std::string open_project;
  std::string open_project_sha256;
  std::string companion_audio;
  std::string companion_audio_sha256;
  std::string plan_fingerprint;
  // The braces are needed: std::string's constructor from a string_view is explicit, so
  // initialising with "=" would not compile.
  std::string semantics_mode{default_semantics_mode};
  bool live_project_rewritten = false;
  friend bool operator==(const PersistedPortableResult&, const PersistedPortableResult&) = default;
};

struct PersistedResolutionReviewAuthority {
  // Unlike ResolutionReview, whose version starts at 0, a default-built authority already carries
  // version 1, and its revision starts at 1 too.
  std::uint32_t schema_version = 1;
  std::uint64_t revision = 1;
  std::string operation_id;
  std::string source_path;  // the lossless text of the project's path (core/text)
  std::string source_sha256;
  std::optional<std::string> source_candidate_id;
  // Kept as a general JSON value, so this type fixes none of its members. The fingerprint that
  // follows is stored separately and is not recomputed when the value changes.
  json::Value recipient_capability;
  std::string recipient_capability_fingerprint;
  std::string graph_fingerprint;
  std::string plan_fingerprint;
  std::string execution_disposition;
  // Absent differs from present with an empty list: the first has no envelope at all, the second
  // still carries its schema and fingerprints.
  std::optional<ResolutionOverridesEnvelope> overrides;
  std::optional<PersistedPortableResult> portable_result;
  friend bool operator==(const PersistedResolutionReviewAuthority&,
                         const PersistedResolutionReviewAuthority&) = default;
};

// ---- portable build ----

struct PortableSemantics {
  // For a remote full render, manifest_holds wants "full_render_companion" here, with
  // original_is_authoritative and full_mix_reference_present true. It wants
  // live_project_rewritten, partial_freeze_applied, mixer_stem_set_present and
  // stems_reconstruct_master_mix_exactly false. A default-built record therefore fails.
  std::string mode;
  bool live_project_rewritten = false;
  bool partial_freeze_applied = false;
  bool original_is_authoritative = false;
  bool full_mix_reference_present = true;  // the one flag whose default is true
  bool mixer_stem_set_present = false;
  bool mixer_stem_session_present = false;
  std::uint64_t mixer_stem_session_playback_count = 0;
  bool portable_samples_localized = false;
  bool stems_reconstruct_master_mix_exactly = false;
  bool reconstructed_project_present = false;
  bool validated_frozen_stem_set_present = false;
  std::optional<std::string> freeze_subset;
  bool exact_reconstruction_verified = false;
  bool unsupported_shapes_fail_closed = false;
  friend bool operator==(const PortableSemantics&, const PortableSemantics&) = default;
};

// Has the six flags of PortableManifestVerification in the same order.
// recover_remote_portable_build copies them across by position, and since they are all bool, a
// reordering here would compile and silently mix them up.
struct PortableVerification {
  bool source_unchanged = false;
  bool derived_parse_serialize_exact = false;
  bool derived_matches_source_bytes = false;
  bool unknown_events_preserved = false;
  bool frozen_artifacts_verified = false;
  bool manifest_complete = false;
  friend bool operator==(const PortableVerification&, const PortableVerification&) = default;
};

struct OpenReady {
  std::string project_relative_path;
  std::vector<std::string> companion_relative_paths;
  friend bool operator==(const OpenReady&, const OpenReady&) = default;
};

struct PortableBuildData {
  std::string plan_fingerprint;
  std::uint64_t artifact_count = 0;
  // The build document's own statement. For a remote build, recovery also hashes the source, both
  // projects and the mix again.
  bool trusted = false;
  PortableSemantics semantics;
  OpenReady open_ready;
  PortableVerification verification;
  friend bool operator==(const PortableBuildData&, const PortableBuildData&) = default;
};

using PortableBuildEnvelope = json::SchemaEnvelope<PortableBuildData>;

// ---- portable manifest ----

struct PortableManifestPrivacy {
  std::string scope;
  bool local_paths_included = false;
  bool public_freeze_plan_includes_source_hash = false;
  friend bool operator==(const PortableManifestPrivacy&, const PortableManifestPrivacy&) = default;
};

struct PortableManifestArtifact {
  std::string role;
  std::string relative_path;
  // Recovery refuses an original project with length 0 and requires the portable project to have
  // the same length.
  std::uint64_t byte_length = 0;
  std::string sha256;
  std::string media_type;
  // Part of what identifies an entry: find_unique_manifest_artifact compares the optionals, so the
  // project files must have no unit_id, while the full mix must carry the build's unit.
  std::optional<std::string> unit_id;
  std::optional<std::string> artifact_id;
  std::optional<std::string> mapping_state;
  std::optional<std::uint32_t> mixer_insert_ordinal;
  // Has three states. Using the optional itself as a condition tells whether a value is present,
  // so one holding false counts as true there; read the contained value to learn the answer.
  std::optional<bool> master_fx_included;
  friend bool operator==(const PortableManifestArtifact&, const PortableManifestArtifact&) = default;
};

struct PortableManifestVerification {
  // manifest_holds compares the two container digests with each other, not with the source file;
  // source_project_sha256 is the one matched to the digest of the source.
  std::string source_container_sha256_before;
  std::string source_container_sha256_after;
  std::string source_project_sha256;
  bool source_unchanged = false;
  bool derived_parse_serialize_exact = false;
  bool derived_matches_source_bytes = false;
  bool unknown_events_preserved = false;
  bool frozen_artifacts_verified = false;
  bool manifest_complete = false;
  friend bool operator==(const PortableManifestVerification&, const PortableManifestVerification&) = default;
};

struct PortableManifestData {
  FreezePlanEnvelope plan;
  PortableSemantics semantics;
  PortableManifestPrivacy privacy;
  // Recovery of a remote full render expects exactly three entries: the original project, the
  // portable project and the full mix.
  std::vector<PortableManifestArtifact> artifacts;
  PortableManifestVerification verification;
  // Only whether it is there counts; null reads as absent.
  std::optional<json::Value> production_freeze;
  friend bool operator==(const PortableManifestData&, const PortableManifestData&) = default;
};

using PortableManifestEnvelope = json::SchemaEnvelope<PortableManifestData>;

// ---- mixer stem capture and production freeze ----

struct PreparedMixerStem {
  std::string artifact_id;
  std::string path;
  std::string sha256;
  std::uint64_t byte_length = 0;
  std::string output_relative_path;
  // Not optional, unlike the member of the same name in PortableManifestArtifact, so an ordinal
  // left unset cannot be told from 0.
  std::uint32_t mixer_insert_ordinal = 0;
  friend bool operator==(const PreparedMixerStem&, const PreparedMixerStem&) = default;
};

struct CapturedMixerWave {
  std::string path;
  std::string sha256;
  std::uint64_t byte_length = 0;
  friend bool operator==(const CapturedMixerWave&, const CapturedMixerWave&) = default;
};

struct PreparedMixerStemsData {
  std::string plan_fingerprint;
  bool master_fx_included = false;
  std::vector<PreparedMixerStem> outputs;
  // Held apart from outputs, so outputs.size() does not count it.
  CapturedMixerWave full_mix;
  std::uint64_t render_session_count = 0;
  friend bool operator==(const PreparedMixerStemsData&, const PreparedMixerStemsData&) = default;
};

// Has its own schema, version and data members and is not a json::SchemaEnvelope, so a function
// that takes that template does not accept it.
struct PreparedMixerStemsEnvelope {
  std::string schema;
  std::uint32_t schema_version = 0;
  PreparedMixerStemsData data;
  friend bool operator==(const PreparedMixerStemsEnvelope&, const PreparedMixerStemsEnvelope&) = default;
};

struct PreparedProductionFreezeData {
  std::string status;
  std::string subset;
  std::string plan_fingerprint;
  std::string state_path;
  std::string reconstructed_project_path;
  std::uint32_t mapped_stem_count = 0;
  friend bool operator==(const PreparedProductionFreezeData&, const PreparedProductionFreezeData&) = default;
};

struct PreparedProductionFreezeEnvelope {
  std::string schema;
  std::uint32_t schema_version = 0;
  PreparedProductionFreezeData data;
  friend bool operator==(const PreparedProductionFreezeEnvelope&, const PreparedProductionFreezeEnvelope&) = default;
};

// ---- failure body and render progress ----

struct EngineFailurePayload {
  // Not tied to code and message by the type: a default payload has false here, and filling in the
  // text does not change it.
  bool error = false;
  std::string code;
  std::string message;
  friend bool operator==(const EngineFailurePayload&, const EngineFailurePayload&) = default;
};

struct BridgeRenderProgress {
  std::uint32_t schema_version = 0;
  std::string state;
  std::uint32_t stream_count = 0;
  std::uint32_t active_streams = 0;
  std::uint32_t completed_streams = 0;
  // Needs 64 bits: at 48,000 frames a second, a 32-bit count would wrap after 4,294,967,296
  // frames, a little under 25 hours.
  std::uint64_t written_frames = 0;
  // May be 0, which is also its start value, so test it before dividing written_frames by it.
  std::uint64_t total_frames = 0;
  friend bool operator==(const BridgeRenderProgress&, const BridgeRenderProgress&) = default;
};

// ---- what the page receives ----

enum class LocalFreezeFailureCode : std::uint8_t {
  // Each code's number is its index in the names table that code_name reads, from invalid_input at
  // 0 to cleanup_failed at 14. Adding, removing or moving a code needs the matching change in that
  // table, or later codes get the wrong names.
  invalid_input,
  private_workspace_unavailable,
  engine_failure,
  engine_timed_out,
  contract_mismatch,
  plan_unavailable,
  unsupported_plan,
  render_failed,
  render_blocked,
  render_plugin_load_failed,
  render_timed_out,
  source_changed,
  output_mismatch,
  cancelled,
  cleanup_failed,
};

std::string_view code_name(LocalFreezeFailureCode code);

// The failure of every local freeze command. The page receives it as a JSON object value
// (members in ascending order: code, detail_code, phase) without `detail_code` when absent.
struct LocalFreezeFailure {
  // There is no "no failure" value: a default-built record already says invalid_input, so success
  // has to be expressed outside this type.
  LocalFreezeFailureCode code = LocalFreezeFailureCode::invalid_input;
  std::string phase;
  std::optional<std::string> detail_code;
  // The Engine's own sentence, when the failure is the Engine's refusal: shown under the page's.
  std::optional<std::string> message;
  friend bool operator==(const LocalFreezeFailure&, const LocalFreezeFailure&) = default;
};

// The phase is copied into the record, so the view need only last for the call. The defaults let a
// caller give a code and a phase alone, which leaves both optionals absent.
LocalFreezeFailure failure(LocalFreezeFailureCode code, std::string_view phase,
                           std::optional<std::string> detail_code = std::nullopt,
                           std::optional<std::string> message = std::nullopt);

// The failure's reply text, as the page receives it.
std::string write_failure(const LocalFreezeFailure& failure);

// Repeats the stream and frame counters of BridgeRenderProgress without its version and state, and
// adds the operation, phase, step and elapsed time of the run.
struct LocalFreezeProgress {
  std::string operation_id;
  std::string phase;
  std::uint32_t stream_count = 0;
  std::uint32_t active_streams = 0;
  std::uint32_t completed_streams = 0;
  std::uint64_t written_frames = 0;
  std::uint64_t total_frames = 0;
  // The step the run is in (the phase word its failures carry) and whole seconds since it started.
  std::string step;
  std::uint64_t elapsed_seconds = 0;
  friend bool operator==(const LocalFreezeProgress&, const LocalFreezeProgress&) = default;
};

enum class MixerStemStatus : std::uint8_t { generated, unavailable };
enum class MixerStemReasonCode : std::uint8_t { mixer_stem_render_unavailable };

struct LocalFreezeResult {
  std::string destination;
  std::string open_project;
  std::string companion_audio;
  std::string plan_fingerprint;
  PortableSemantics semantics;
  PortableVerification verification;
  // Starts as unavailable, with no reason and a count of 0, so a result whose stems were never set
  // claims none. The type does not force a reason to accompany unavailable.
  MixerStemStatus mixer_stem_status = MixerStemStatus::unavailable;
  std::optional<MixerStemReasonCode> mixer_stem_reason_code;
  std::uint32_t mixer_stem_count = 0;
  bool cleanup_pending = false;
  friend bool operator==(const LocalFreezeResult&, const LocalFreezeResult&) = default;
};

struct FreezeHandoffPackageResult {
  std::string destination;
  std::string source_sha256_before;
  std::string source_sha256_after;
  // Stored, not derived: the type does not compare the two digests above, so whoever fills the
  // record has to set this flag to agree with them.
  bool source_unchanged = false;
  std::uint32_t file_count = 0;
  std::uint64_t artifact_bytes = 0;
  friend bool operator==(const FreezeHandoffPackageResult&, const FreezeHandoffPackageResult&) = default;
};

// ---- shared forms ----

// The five resolution actions, in the order of the count fields.
inline constexpr std::string_view resolution_actions[] = {"keep_live", "freeze_closure", "full_render",
                                                          "render_original_environment", "unavailable"};
// Matches the whole word exactly, including case: "keep_live" passes, while "Keep_live" and an
// empty string do not.
bool is_resolution_action(std::string_view action);
// 64 characters of "0"-"9" and "a"-"f".
bool is_fingerprint(std::string_view text);
// 1 to 128 characters of "A"-"Z", "a"-"z", "0"-"9", "-", ".", ":" and "_".
bool is_resolution_identifier(std::string_view text);

// The schema tags that consumers require or the client writes.
inline constexpr std::string_view review_schema = "brisel.resolution-review";
inline constexpr std::string_view project_graph_schema = "brisel.project-graph";
// manifest_holds spells this tag and the portable build tag out as literals, so a change here must
// be made there too.
inline constexpr std::string_view freeze_plan_schema = "brisel.freeze-plan";
inline constexpr std::string_view orchestration_schema = "brisel.resolution-orchestration";
// A portable manifest carries this same tag: recovery requires it, with version 1, on the manifest
// envelope.
inline constexpr std::string_view portable_build_schema = "brisel.portable-build";
inline constexpr std::string_view mixer_stem_capture_schema = "brisel.mixer-stem-capture";
inline constexpr std::string_view production_freeze_schema = "brisel.production-freeze-execution";
inline constexpr std::string_view overrides_schema = "brisel.resolution-overrides";
inline constexpr std::string_view frozen_artifacts_schema = "brisel.frozen-artifacts";

}  // namespace brisel::local_freeze

#include "local_freeze/record_tables.hpp"
