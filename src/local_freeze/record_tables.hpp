/*
 * Maps structs and enums of the local freeze to their JSON form at compile time; nothing here runs
 * by itself. A struct's table pairs key text with a pointer to the member, and settings beside it
 * give the record's name, what to do with unknown keys and whether an array may stand for the
 * object. An enum's table pairs a value with its text. The json templates pick a table by type, so
 * it has to be visible before its type is first read or written, and the structs have to be
 * complete before this point because `&T::name` needs that.
 */
#pragma once
// The record tables of the local freeze records (included by records.hpp).

#include "core/json/json.hpp"

namespace brisel::json {

namespace lf = brisel::local_freeze;

// A pointer to member has a type that depends on the member, so the rows of a table can differ in
// type and are held in a tuple instead of an array. The static constexpr members are implicitly
// inline, which lets several source files include this header without defining them twice.
template <>
struct RecordTraits<lf::ProjectGraphDawRequirement> {
  using T = lf::ProjectGraphDawRequirement;
  static constexpr std::string_view name = "ProjectGraphDawRequirement";
  // Row order is part of the format wherever `array_form` is true. An array has no keys, so a
  // value is known only by its place: the first element goes to `name`, the second to `version`.
  // Swapping the two rows would leave the object form readable and exchange the values in the
  // array form.
  static constexpr auto fields = std::tuple{field("name", &T::name), field("version", &T::version)};
  // With `refuse`, a misspelt or newly added key is an error and not something silently dropped. A
  // sender that gains a member therefore needs a row here first.
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// Nodes carry the `node_id` that edges and issues refer to by their own `*_node_id` keys. Renaming
// the key here leaves those others as they are, since no table derives its text from another.
template <>
struct RecordTraits<lf::ProjectGraphNode> {
  using T = lf::ProjectGraphNode;
  static constexpr std::string_view name = "ProjectGraphNode";
  // None of these rows is marked as one that may be missing. A node with nothing to say for
  // `parent_ordinal` or `plugin_format` still needs a place for it in the array form, or
  // `plugin_format` would be read from the wrong position.
  static constexpr auto fields = std::tuple{field("node_id", &T::node_id),
                                            field("kind", &T::kind),
                                            field("event_index", &T::event_index),
                                            field("ordinal", &T::ordinal),
                                            field("parent_ordinal", &T::parent_ordinal),
                                            field("plugin_format", &T::plugin_format)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// An edge names its two ends by node id and does not nest the nodes. The direction rests on which
// key holds which id, and in the array form on the second element being the source and the third
// the target.
template <>
struct RecordTraits<lf::ProjectGraphEdge> {
  using T = lf::ProjectGraphEdge;
  static constexpr std::string_view name = "ProjectGraphEdge";
  static constexpr auto fields = std::tuple{field("kind", &T::kind), field("source_node_id", &T::source_node_id),
                                            field("target_node_id", &T::target_node_id)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// Evidence travels inside the graph under the key `evidence`. `exact_roundtrip` comes first, so an
// array in the order of the member names alone would not fit by chance alone: place, not spelling,
// decides.
template <>
struct RecordTraits<lf::ProjectGraphEvidence> {
  using T = lf::ProjectGraphEvidence;
  static constexpr std::string_view name = "ProjectGraphEvidence";
  static constexpr auto fields =
      std::tuple{field("exact_roundtrip", &T::exact_roundtrip), field("topology_scope", &T::topology_scope),
                 field("unsupported_constructs", &T::unsupported_constructs), field("warnings", &T::warnings)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// The outer record of the graph: two fingerprints, then the parts. A nested member is converted
// through the table of its own type, so a change to such a table also changes the JSON of the
// graph, and of the reviews and orchestrations that carry a graph.
template <>
struct RecordTraits<lf::ProjectGraphData> {
  using T = lf::ProjectGraphData;
  static constexpr std::string_view name = "ProjectGraphData";
  // `graph_fingerprint` is the second element here but the third in FreezePlanData, where
  // `plan_fingerprint` comes between. The array forms of the two records can't be read by one
  // shared index.
  static constexpr auto fields = std::tuple{field("source_fingerprint_commitment", &T::source_fingerprint_commitment),
                                            field("graph_fingerprint", &T::graph_fingerprint),
                                            field("daw_requirement", &T::daw_requirement),
                                            field("nodes", &T::nodes),
                                            field("edges", &T::edges),
                                            field("evidence", &T::evidence)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// One issue as the plan carries it. ResolutionReviewIssue repeats these seven keys and adds the
// choice that was made, so a key renamed here has to be renamed there too if the two are to stay
// alike.
template <>
struct RecordTraits<lf::ResolutionIssue> {
  using T = lf::ResolutionIssue;
  static constexpr std::string_view name = "ResolutionIssue";
  // `recommended_action` is a single row and `allowed_actions` another. The table carries both as
  // given and does not express that the first should be found in the second.
  static constexpr auto fields = std::tuple{field("issue_id", &T::issue_id),
                                            field("kind", &T::kind),
                                            field("subject_node_id", &T::subject_node_id),
                                            field("compatibility_status", &T::compatibility_status),
                                            field("recommended_action", &T::recommended_action),
                                            field("allowed_actions", &T::allowed_actions),
                                            field("reason_codes", &T::reason_codes)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// A decision is tied to its issue by `issue_id`. Its first two keys are those of
// ResolutionOverrideInput; the third, `source`, is refused there as an unknown key, so a decision
// object can't be passed off unchanged as an override.
template <>
struct RecordTraits<lf::ResolutionDecision> {
  using T = lf::ResolutionDecision;
  static constexpr std::string_view name = "ResolutionDecision";
  static constexpr auto fields =
      std::tuple{field("issue_id", &T::issue_id), field("action", &T::action), field("source", &T::source)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// A unit links back to issues through `issue_ids` and is itself referred to by `unit_id` in render
// specs, frozen artifacts and manifest artifacts. The link is by equal value, so the id has to be
// carried over unchanged from record to record.
template <>
struct RecordTraits<lf::FreezeUnit> {
  using T = lf::FreezeUnit;
  static constexpr std::string_view name = "FreezeUnit";
  // `requested_boundaries` and `proven_dependency_closure` are neighbours and separate rows. If
  // they were exchanged, the object form would still read correctly, while the array form would
  // take what was asked for as what was proven.
  static constexpr auto fields = std::tuple{field("unit_id", &T::unit_id),
                                            field("issue_ids", &T::issue_ids),
                                            field("requested_boundaries", &T::requested_boundaries),
                                            field("proven_dependency_closure", &T::proven_dependency_closure),
                                            field("strategy", &T::strategy),
                                            field("safety", &T::safety),
                                            field("reason_codes", &T::reason_codes),
                                            field("output_role", &T::output_role),
                                            field("output_relative_path", &T::output_relative_path)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// A render spec names its unit by id instead of holding it, so `units` and `render_specs` can be
// listed side by side in the plan.
template <>
struct RecordTraits<lf::FreezeRenderSpec> {
  using T = lf::FreezeRenderSpec;
  static constexpr std::string_view name = "FreezeRenderSpec";
  static constexpr auto fields = std::tuple{field("unit_id", &T::unit_id), field("operation", &T::operation),
                                            field("expected_output_kind", &T::expected_output_kind),
                                            field("source_immutable", &T::source_immutable)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// The plan joins issues, decisions, units and render specs in one record. `issue_id` and `unit_id`
// connect the lists, and the fingerprints connect the plan to its graph and to the recipient's
// capability.
template <>
struct RecordTraits<lf::FreezePlanData> {
  using T = lf::FreezePlanData;
  static constexpr std::string_view name = "FreezePlanData";
  // `plan_fingerprint` and `graph_fingerprint` are the two values that plan_differs_from_review
  // compares with the reviewed ones. Both are rows without a mark, so a plan is not meant to
  // arrive without them.
  static constexpr auto fields =
      std::tuple{field("source_fingerprint_commitment", &T::source_fingerprint_commitment),
                 field("plan_fingerprint", &T::plan_fingerprint),
                 field("graph_fingerprint", &T::graph_fingerprint),
                 field("recipient_capability_fingerprint", &T::recipient_capability_fingerprint),
                 field("issues", &T::issues),
                 field("decisions", &T::decisions),
                 field("units", &T::units),
                 field("render_specs", &T::render_specs),
                 field("fallback", &T::fallback),
                 field("verification_requirements", &T::verification_requirements)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// The hash and size have the keys `expected_sha256` and `expected_bytes`, unlike `sha256` and
// `byte_length` in PortableManifestArtifact. Because unknown keys are refused, an object of one
// kind does not pass as the other.
template <>
struct RecordTraits<lf::FrozenArtifact> {
  using T = lf::FrozenArtifact;
  static constexpr std::string_view name = "FrozenArtifact";
  static constexpr auto fields =
      std::tuple{field("unit_id", &T::unit_id), field("path", &T::path), field("expected_sha256", &T::expected_sha256),
                 field("expected_bytes", &T::expected_bytes), field("media_type", &T::media_type)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// The plan fingerprint stands once, beside the list, and not in the single artifacts. Artifacts
// taken out of this record lose the tie to their plan.
template <>
struct RecordTraits<lf::FrozenArtifactsData> {
  using T = lf::FrozenArtifactsData;
  static constexpr std::string_view name = "FrozenArtifactsData";
  static constexpr auto fields =
      std::tuple{field("plan_fingerprint", &T::plan_fingerprint), field("artifacts", &T::artifacts)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// Six counts: the total first, then one for an action in each of the five remaining rows. Adding
// an action needs a row here, and placing it before an existing row moves the later counts in the
// array form.
template <>
struct RecordTraits<lf::ResolutionActionCounts> {
  using T = lf::ResolutionActionCounts;
  static constexpr std::string_view name = "ResolutionActionCounts";
  // `issues_total` is carried as its own value and is not worked out from the others by the table.
  // Whoever fills the struct has to keep it in step with them.
  static constexpr auto fields = std::tuple{field("issues_total", &T::issues_total),
                                            field("keep_live", &T::keep_live),
                                            field("freeze_closure", &T::freeze_closure),
                                            field("full_render", &T::full_render),
                                            field("render_original_environment", &T::render_original_environment),
                                            field("unavailable", &T::unavailable)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// ResolutionIssue with the outcome added: `selected_action` and `decision_source` sit between the
// recommended and the allowed actions.
template <>
struct RecordTraits<lf::ResolutionReviewIssue> {
  using T = lf::ResolutionReviewIssue;
  static constexpr std::string_view name = "ResolutionReviewIssue";
  // The two added rows shift what follows. `allowed_actions` is the sixth element in
  // ResolutionIssue and the eighth here, and `reason_codes` moves from seventh to ninth, so the
  // array forms of the two records are not interchangeable.
  static constexpr auto fields = std::tuple{field("issue_id", &T::issue_id),
                                            field("kind", &T::kind),
                                            field("subject_node_id", &T::subject_node_id),
                                            field("compatibility_status", &T::compatibility_status),
                                            field("recommended_action", &T::recommended_action),
                                            field("selected_action", &T::selected_action),
                                            field("decision_source", &T::decision_source),
                                            field("allowed_actions", &T::allowed_actions),
                                            field("reason_codes", &T::reason_codes)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// A requirement has its own `code` and points to issues and units by lists of ids, so one
// requirement can cover several of them without copying their records.
template <>
struct RecordTraits<lf::ResolutionReviewRequirement> {
  using T = lf::ResolutionReviewRequirement;
  static constexpr std::string_view name = "ResolutionReviewRequirement";
  static constexpr auto fields =
      std::tuple{field("code", &T::code), field("issue_ids", &T::issue_ids), field("unit_ids", &T::unit_ids)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// `recommended_counts` and `selected_counts` are two sets under different keys, which lets a
// reader see how far the choices depart from the advice. In the array form the recommended set has
// to come first, or the comparison is turned round.
template <>
struct RecordTraits<lf::ResolutionReviewSummary> {
  using T = lf::ResolutionReviewSummary;
  static constexpr std::string_view name = "ResolutionReviewSummary";
  static constexpr auto fields =
      std::tuple{field("recommended_counts", &T::recommended_counts), field("selected_counts", &T::selected_counts),
                 field("issues", &T::issues), field("review_requirements", &T::review_requirements)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// How the reviewed plan may be carried out. `disposition` is text and not an enum with a table, so
// reading accepts a spelling that is_executable_disposition does not list; that function decides
// which ones can be run.
template <>
struct RecordTraits<lf::ResolutionReviewExecution> {
  using T = lf::ResolutionReviewExecution;
  static constexpr std::string_view name = "ResolutionReviewExecution";
  // `requires_execution` and `executable` are separate answers: a plan may need work that can't be
  // done. In the array form they are neighbours, second and third, so their order must not be
  // changed.
  static constexpr auto fields = std::tuple{
      field("disposition", &T::disposition), field("requires_execution", &T::requires_execution),
      field("executable", &T::executable), field("subset", &T::subset), field("reason_code", &T::reason_code)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// The graph and the plan come whole, followed by what is derived for a reader: the summary and the
// execution verdict. Changing any table nested below changes this JSON as well.
template <>
struct RecordTraits<lf::ResolutionReviewData> {
  using T = lf::ResolutionReviewData;
  static constexpr std::string_view name = "ResolutionReviewData";
  static constexpr auto fields =
      std::tuple{field("project_graph", &T::project_graph), field("freeze_plan", &T::freeze_plan),
                 field("summary", &T::summary), field("execution", &T::execution)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// An envelope: `schema` and `schema_version` stand outside `data`, so that a reader can tell the
// kind and version apart from the content. The table accepts whatever values the member types
// allow; checking them is a separate step after reading.
template <>
struct RecordTraits<lf::ResolutionReview> {
  using T = lf::ResolutionReview;
  static constexpr std::string_view name = "ResolutionReview";
  static constexpr auto fields =
      std::tuple{field("schema", &T::schema), field("schema_version", &T::schema_version), field("data", &T::data)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// Shares its first two keys with ResolutionReviewData but has `executable_subset` where that
// record has `summary` and `execution`. As unknown keys are refused, neither object is accepted in
// place of the other.
template <>
struct RecordTraits<lf::ResolutionOrchestrationData> {
  using T = lf::ResolutionOrchestrationData;
  static constexpr std::string_view name = "ResolutionOrchestrationData";
  static constexpr auto fields =
      std::tuple{field("project_graph", &T::project_graph), field("freeze_plan", &T::freeze_plan),
                 field("executable_subset", &T::executable_subset)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// The same three envelope keys as ResolutionReview. What tells the two apart from outside is the
// value of `schema`, so that value has to be looked at before `data` is trusted to be an
// orchestration.
template <>
struct RecordTraits<lf::ResolutionOrchestration> {
  using T = lf::ResolutionOrchestration;
  static constexpr std::string_view name = "ResolutionOrchestration";
  static constexpr auto fields =
      std::tuple{field("schema", &T::schema), field("schema_version", &T::schema_version), field("data", &T::data)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// An override gives just the issue and the action wanted for it. There is no row for a source or a
// reason, and an object that brings one is refused.
template <>
struct RecordTraits<lf::ResolutionOverrideInput> {
  using T = lf::ResolutionOverrideInput;
  static constexpr std::string_view name = "ResolutionOverrideInput";
  static constexpr auto fields = std::tuple{field("issue_id", &T::issue_id), field("action", &T::action)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// Overrides come with the fingerprints of the graph and of the recipient's capability they were
// chosen for. This lets a caller find out that the issue ids belong to another graph before
// applying them.
template <>
struct RecordTraits<lf::ResolutionOverridesData> {
  using T = lf::ResolutionOverridesData;
  static constexpr std::string_view name = "ResolutionOverridesData";
  // Neither fingerprint is marked as optional, so a bare list of overrides is not a valid record.
  // The list is the third element of the array form.
  static constexpr auto fields =
      std::tuple{field("graph_fingerprint", &T::graph_fingerprint),
                 field("recipient_capability_fingerprint", &T::recipient_capability_fingerprint),
                 field("overrides", &T::overrides)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// The stored outcome of a portable build. It shares destination, project, companion audio and plan
// fingerprint with LocalFreezeResult, and adds hashes for the project and the audio so that the
// files can be compared with what was recorded.
template <>
struct RecordTraits<lf::PersistedPortableResult> {
  using T = lf::PersistedPortableResult;
  static constexpr std::string_view name = "PersistedPortableResult";
  // The last two rows are marked `defaulted`, so a stored record without them can still be read.
  // They have to stay at the end: in the array form a value can be left out only when nothing
  // follows it, which here allows six, seven or eight elements.
  static constexpr auto fields = std::tuple{field("destination", &T::destination),
                                            field("open_project", &T::open_project),
                                            field("open_project_sha256", &T::open_project_sha256),
                                            field("companion_audio", &T::companion_audio),
                                            field("companion_audio_sha256", &T::companion_audio_sha256),
                                            field("plan_fingerprint", &T::plan_fingerprint),
                                            field("semantics_mode", &T::semantics_mode).defaulted(),
                                            field("live_project_rewritten", &T::live_project_rewritten).defaulted()};
  // Refusing and defaulting work in opposite directions. A missing `semantics_mode` is filled in,
  // while a key without a row makes the whole stored record fail to read.
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// The stored review and what it was decided for: the source by path, hash and candidate, the
// recipient, the graph, the plan and the overrides. `schema_version` is a plain member here, as
// this record has no envelope around it.
template <>
struct RecordTraits<lf::PersistedResolutionReviewAuthority> {
  using T = lf::PersistedResolutionReviewAuthority;
  static constexpr std::string_view name = "PersistedResolutionReviewAuthority";
  // `portable_result` is the last of thirteen rows and has no mark, unlike `production_freeze` in
  // PortableManifestData. Its place in the array form has to be filled even when there is no
  // result to store. The other fixed places matter as well: four neighbouring rows end in a
  // fingerprint or disposition and could be mixed up unnoticed.
  static constexpr auto fields =
      std::tuple{field("schema_version", &T::schema_version),
                 field("revision", &T::revision),
                 field("operation_id", &T::operation_id),
                 field("source_path", &T::source_path),
                 field("source_sha256", &T::source_sha256),
                 field("source_candidate_id", &T::source_candidate_id),
                 field("recipient_capability", &T::recipient_capability),
                 field("recipient_capability_fingerprint", &T::recipient_capability_fingerprint),
                 field("graph_fingerprint", &T::graph_fingerprint),
                 field("plan_fingerprint", &T::plan_fingerprint),
                 field("execution_disposition", &T::execution_disposition),
                 field("overrides", &T::overrides),
                 field("portable_result", &T::portable_result)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// States what a portable build is and what it contains. PortableBuildData and PortableManifestData
// both have it under the key `semantics`, so a change here reaches the build report and the
// manifest together.
template <>
struct RecordTraits<lf::PortableSemantics> {
  using T = lf::PortableSemantics;
  static constexpr std::string_view name = "PortableSemantics";
  // The first four rows must be present; the other eleven may be missing. An object with just
  // those four is complete, and an array may have from four to fifteen elements. A new row without
  // a mark would make such shorter records unreadable, and one put in the middle would move the
  // later places, so new rows belong at the end with a mark.
  static constexpr auto fields =
      std::tuple{field("mode", &T::mode),
                 field("live_project_rewritten", &T::live_project_rewritten),
                 field("partial_freeze_applied", &T::partial_freeze_applied),
                 field("original_is_authoritative", &T::original_is_authoritative),
                 field("full_mix_reference_present", &T::full_mix_reference_present).defaulted(),
                 field("mixer_stem_set_present", &T::mixer_stem_set_present).defaulted(),
                 field("mixer_stem_session_present", &T::mixer_stem_session_present).defaulted(),
                 field("mixer_stem_session_playback_count", &T::mixer_stem_session_playback_count).defaulted(),
                 field("portable_samples_localized", &T::portable_samples_localized).defaulted(),
                 field("stems_reconstruct_master_mix_exactly", &T::stems_reconstruct_master_mix_exactly).defaulted(),
                 field("reconstructed_project_present", &T::reconstructed_project_present).defaulted(),
                 field("validated_frozen_stem_set_present", &T::validated_frozen_stem_set_present).defaulted(),
                 field("freeze_subset", &T::freeze_subset).may_be_left_off(),
                 field("exact_reconstruction_verified", &T::exact_reconstruction_verified).defaulted(),
                 field("unsupported_shapes_fail_closed", &T::unsupported_shapes_fail_closed).defaulted()};
  // `freeze_subset` is marked `may_be_left_off` and its neighbours `defaulted`. It is the
  // thirteenth element, so an array that gives `exact_reconstruction_verified` has to fill its
  // place first.
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// Six yes-or-no style results of a build. PortableManifestVerification ends with the same six keys
// in the same order, after three hashes.
template <>
struct RecordTraits<lf::PortableVerification> {
  using T = lf::PortableVerification;
  static constexpr std::string_view name = "PortableVerification";
  // `derived_parse_serialize_exact` and `derived_matches_source_bytes` are different claims: the
  // first is about the derived project going through a parse and back, the second about it
  // equalling the source. They must stay separate rows and not be merged.
  static constexpr auto fields = std::tuple{field("source_unchanged", &T::source_unchanged),
                                            field("derived_parse_serialize_exact", &T::derived_parse_serialize_exact),
                                            field("derived_matches_source_bytes", &T::derived_matches_source_bytes),
                                            field("unknown_events_preserved", &T::unknown_events_preserved),
                                            field("frozen_artifacts_verified", &T::frozen_artifacts_verified),
                                            field("manifest_complete", &T::manifest_complete)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// The project to open has a single relative path and its companions a list. The keys say
// `relative`, so a reader needs the folder from elsewhere to reach the files.
template <>
struct RecordTraits<lf::OpenReady> {
  using T = lf::OpenReady;
  static constexpr std::string_view name = "OpenReady";
  static constexpr auto fields = std::tuple{field("project_relative_path", &T::project_relative_path),
                                            field("companion_relative_paths", &T::companion_relative_paths)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// The report of a build. It gives the number of artifacts where the manifest gives the artifacts
// themselves, and ties both to a plan: here by fingerprint, in the manifest by the plan itself.
template <>
struct RecordTraits<lf::PortableBuildData> {
  using T = lf::PortableBuildData;
  static constexpr std::string_view name = "PortableBuildData";
  static constexpr auto fields = std::tuple{field("plan_fingerprint", &T::plan_fingerprint),
                                            field("artifact_count", &T::artifact_count),
                                            field("trusted", &T::trusted),
                                            field("semantics", &T::semantics),
                                            field("open_ready", &T::open_ready),
                                            field("verification", &T::verification)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// What the manifest says about its own content, as data for the recipient. These rows only carry
// the statements; setting one to false removes no path or hash from the other records.
template <>
struct RecordTraits<lf::PortableManifestPrivacy> {
  using T = lf::PortableManifestPrivacy;
  static constexpr std::string_view name = "PortableManifestPrivacy";
  static constexpr auto fields =
      std::tuple{field("scope", &T::scope), field("local_paths_included", &T::local_paths_included),
                 field("public_freeze_plan_includes_source_hash", &T::public_freeze_plan_includes_source_hash)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// One file of the portable folder, with the size and hash to compare it against. The four rows at
// the end are meant for artifacts to which they apply, and others can do without them.
template <>
struct RecordTraits<lf::PortableManifestArtifact> {
  using T = lf::PortableManifestArtifact;
  // The array form takes six to ten elements. With eight, `artifact_id` and `mapping_state` are
  // given and the last two are absent. `master_fx_included` can't be given alone there, because
  // the places before it have to be filled.
  static constexpr std::string_view name = "PortableManifestArtifact";
  // In the array form `unit_id` must be there (it may be null); the last four may be left off.
  static constexpr auto fields = std::tuple{field("role", &T::role),
                                            field("relative_path", &T::relative_path),
                                            field("byte_length", &T::byte_length),
                                            field("sha256", &T::sha256),
                                            field("media_type", &T::media_type),
                                            field("unit_id", &T::unit_id),
                                            field("artifact_id", &T::artifact_id).may_be_left_off(),
                                            field("mapping_state", &T::mapping_state).may_be_left_off(),
                                            field("mixer_insert_ordinal", &T::mixer_insert_ordinal).may_be_left_off(),
                                            field("master_fx_included", &T::master_fx_included).may_be_left_off()};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// Adds the evidence to the results: the container's hash before and after, and the project's own
// hash. `source_unchanged` is carried next to them as its own value, so whoever fills the struct
// has to keep it in line with the two container hashes.
template <>
struct RecordTraits<lf::PortableManifestVerification> {
  using T = lf::PortableManifestVerification;
  static constexpr std::string_view name = "PortableManifestVerification";
  // The three hashes come first, so `source_unchanged` is the fourth element here and the first in
  // PortableVerification.
  static constexpr auto fields = std::tuple{field("source_container_sha256_before", &T::source_container_sha256_before),
                                            field("source_container_sha256_after", &T::source_container_sha256_after),
                                            field("source_project_sha256", &T::source_project_sha256),
                                            field("source_unchanged", &T::source_unchanged),
                                            field("derived_parse_serialize_exact", &T::derived_parse_serialize_exact),
                                            field("derived_matches_source_bytes", &T::derived_matches_source_bytes),
                                            field("unknown_events_preserved", &T::unknown_events_preserved),
                                            field("frozen_artifacts_verified", &T::frozen_artifacts_verified),
                                            field("manifest_complete", &T::manifest_complete)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// The manifest holds the plan under `plan`, whereas the review and orchestration records call it
// `freeze_plan`. A reader written for one key is refused by the other record.
template <>
struct RecordTraits<lf::PortableManifestData> {
  using T = lf::PortableManifestData;
  static constexpr std::string_view name = "PortableManifestData";
  // `production_freeze` is last because it may be left off: an array of five elements is a
  // manifest without one, an array of six has it. A further required row would have to go before
  // it and would then change its place.
  static constexpr auto fields = std::tuple{field("plan", &T::plan),
                                            field("semantics", &T::semantics),
                                            field("privacy", &T::privacy),
                                            field("artifacts", &T::artifacts),
                                            field("verification", &T::verification),
                                            field("production_freeze", &T::production_freeze).may_be_left_off()};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// A prepared stem names two locations: `path`, where the file is now, and `output_relative_path`,
// where it belongs in the result. Hash and length between them allow the file to be checked when
// it is moved from one to the other.
template <>
struct RecordTraits<lf::PreparedMixerStem> {
  using T = lf::PreparedMixerStem;
  static constexpr std::string_view name = "PreparedMixerStem";
  static constexpr auto fields = std::tuple{field("artifact_id", &T::artifact_id),
                                            field("path", &T::path),
                                            field("sha256", &T::sha256),
                                            field("byte_length", &T::byte_length),
                                            field("output_relative_path", &T::output_relative_path),
                                            field("mixer_insert_ordinal", &T::mixer_insert_ordinal)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// The middle of PreparedMixerStem without the rest: path, hash and length, but no id, output path
// or insert. The same three values are elements one to three here and two to four there.
template <>
struct RecordTraits<lf::CapturedMixerWave> {
  using T = lf::CapturedMixerWave;
  static constexpr std::string_view name = "CapturedMixerWave";
  static constexpr auto fields =
      std::tuple{field("path", &T::path), field("sha256", &T::sha256), field("byte_length", &T::byte_length)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// The stems and the full mix come in one record, and `master_fx_included` is stated once for the
// set instead of per stem. PortableManifestArtifact states it per artifact, so the value has to be
// passed on to each entry that needs it.
template <>
struct RecordTraits<lf::PreparedMixerStemsData> {
  using T = lf::PreparedMixerStemsData;
  static constexpr std::string_view name = "PreparedMixerStemsData";
  static constexpr auto fields =
      std::tuple{field("plan_fingerprint", &T::plan_fingerprint), field("master_fx_included", &T::master_fx_included),
                 field("outputs", &T::outputs), field("full_mix", &T::full_mix),
                 field("render_session_count", &T::render_session_count)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// Same envelope shape as the reviews, so a reader needs the `schema` text to know that `data`
// holds mixer stems.
template <>
struct RecordTraits<lf::PreparedMixerStemsEnvelope> {
  using T = lf::PreparedMixerStemsEnvelope;
  static constexpr std::string_view name = "PreparedMixerStemsEnvelope";
  static constexpr auto fields =
      std::tuple{field("schema", &T::schema), field("schema_version", &T::schema_version), field("data", &T::data)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// What the Engine reports after preparing a proven freeze. Reading through this table settles the
// shape alone; check_prepared_freeze then compares the plan, the stem count and the two paths with
// what was expected.
template <>
struct RecordTraits<lf::PreparedProductionFreezeData> {
  using T = lf::PreparedProductionFreezeData;
  static constexpr std::string_view name = "PreparedProductionFreezeData";
  // `state_path` and `reconstructed_project_path` are neighbours, and the check expects a
  // particular file for each. Exchanging the rows would make a correct array fail it with
  // contract_mismatch.
  static constexpr auto fields = std::tuple{field("status", &T::status),
                                            field("subset", &T::subset),
                                            field("plan_fingerprint", &T::plan_fingerprint),
                                            field("state_path", &T::state_path),
                                            field("reconstructed_project_path", &T::reconstructed_project_path),
                                            field("mapped_stem_count", &T::mapped_stem_count)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// The type that check_prepared_freeze takes. Version 3 is required there and not in this table, so
// an envelope of another version can be read here and is turned down afterwards, in phase
// "freeze_prepare".
template <>
struct RecordTraits<lf::PreparedProductionFreezeEnvelope> {
  using T = lf::PreparedProductionFreezeEnvelope;
  static constexpr std::string_view name = "PreparedProductionFreezeEnvelope";
  static constexpr auto fields =
      std::tuple{field("schema", &T::schema), field("schema_version", &T::schema_version), field("data", &T::data)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// A failure as the Engine words it, which is not the shape the page gets: LocalFreezeFailure has
// no `error` key and adds a phase, so one has to be turned into the other.
template <>
struct RecordTraits<lf::EngineFailurePayload> {
  using T = lf::EngineFailurePayload;
  static constexpr std::string_view name = "EngineFailurePayload";
  static constexpr auto fields =
      std::tuple{field("error", &T::error), field("code", &T::code), field("message", &T::message)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

// Progress of a running render. LocalFreezeProgress has the same five stream and frame counters
// under snake_case keys, so the values have to be copied member by member and not passed on as
// JSON.
template <>
struct RecordTraits<lf::BridgeRenderProgress> {
  using T = lf::BridgeRenderProgress;
  static constexpr std::string_view name = "BridgeRenderProgress";
  // Six of the seven keys are camelCase and differ from the C++ member names: `writtenFrames`
  // fills `written_frames`. The text is what the other side writes, so renaming a member is free,
  // while "correcting" a key to match it would break reading.
  static constexpr auto fields = std::tuple{field("schemaVersion", &T::schema_version),
                                            field("state", &T::state),
                                            field("streamCount", &T::stream_count),
                                            field("activeStreams", &T::active_streams),
                                            field("completedStreams", &T::completed_streams),
                                            field("writtenFrames", &T::written_frames),
                                            field("totalFrames", &T::total_frames)};
  // The one record here that skips unknown keys. Extra members in a progress report are passed
  // over, so they do not stop the reading of the counters; the rows above still have no mark that
  // lets them be missing.
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};

// The `code` of a LocalFreezeFailure is written through this table. The texts are part of what the
// page sees, so changing one changes the interface even though the C++ code still builds.
template <>
struct EnumTraits<lf::LocalFreezeFailureCode> {
  using E = lf::LocalFreezeFailureCode;
  // The rows all have the type EnumName, so an array is enough and its length is deduced from
  // them. A new enumerator gets no text until a row is added for it.
  static constexpr std::array names = {EnumName{E::invalid_input, "invalid_input"},
                                       EnumName{E::private_workspace_unavailable, "private_workspace_unavailable"},
                                       EnumName{E::engine_failure, "engine_failure"},
                                       EnumName{E::engine_timed_out, "engine_timed_out"},
                                       EnumName{E::contract_mismatch, "contract_mismatch"},
                                       EnumName{E::plan_unavailable, "plan_unavailable"},
                                       EnumName{E::unsupported_plan, "unsupported_plan"},
                                       EnumName{E::render_failed, "render_failed"},
                                       EnumName{E::render_blocked, "render_blocked"},
                                       EnumName{E::render_plugin_load_failed, "render_plugin_load_failed"},
                                       EnumName{E::render_timed_out, "render_timed_out"},
                                       EnumName{E::source_changed, "source_changed"},
                                       EnumName{E::output_mismatch, "output_mismatch"},
                                       EnumName{E::cancelled, "cancelled"},
                                       EnumName{E::cleanup_failed, "cleanup_failed"}};
  static constexpr bool object_form = false;
};

// Sent to the page, hence the object form. An absent `detail_code` or `message` is a missing key
// and not null, so the receiver has to test for the key.
template <>
struct RecordTraits<lf::LocalFreezeFailure> {
  using T = lf::LocalFreezeFailure;
  static constexpr std::string_view name = "LocalFreezeFailure";
  // The page receives the failure as a JSON object value: members in ascending byte order of
  // their names, `detail_code` and `message` left out when absent.
  static constexpr auto fields =
      std::tuple{field("code", &T::code), field("detail_code", &T::detail_code).omit_when_absent(),
                 field("message", &T::message).omit_when_absent(), field("phase", &T::phase)};
  static constexpr Unknown unknown = Unknown::refuse;
  // False here and in the three result and progress records below: their values are found by key,
  // never by place, and a row can be added without moving others.
  static constexpr bool array_form = false;
};

// `operation_id` lets a receiver match a report to its operation. `step` and `elapsed_seconds`
// have no counterpart in BridgeRenderProgress and have to be filled by the caller.
template <>
struct RecordTraits<lf::LocalFreezeProgress> {
  using T = lf::LocalFreezeProgress;
  static constexpr std::string_view name = "LocalFreezeProgress";
  static constexpr auto fields =
      std::tuple{field("operation_id", &T::operation_id),           field("phase", &T::phase),
                 field("stream_count", &T::stream_count),           field("active_streams", &T::active_streams),
                 field("completed_streams", &T::completed_streams), field("written_frames", &T::written_frames),
                 field("total_frames", &T::total_frames),           field("step", &T::step),
                 field("elapsed_seconds", &T::elapsed_seconds)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};

// Whether mixer stems were made is a status of its own, so a freeze result can report
// `unavailable` stems and still carry a destination and a project.
template <>
struct EnumTraits<lf::MixerStemStatus> {
  static constexpr std::array names = {EnumName{lf::MixerStemStatus::generated, "generated"},
                                       EnumName{lf::MixerStemStatus::unavailable, "unavailable"}};
  static constexpr bool object_form = false;
};

// A single reason for now, kept as an enum so that a receiver compares a fixed text. The array is
// deduced with one element.
template <>
struct EnumTraits<lf::MixerStemReasonCode> {
  static constexpr std::array names = {
      EnumName{lf::MixerStemReasonCode::mixer_stem_render_unavailable, "mixer_stem_render_unavailable"}};
  static constexpr bool object_form = false;
};

// The final answer for the page. It includes semantics and verification as nested objects through
// their own tables, so their keys are part of this interface too.
template <>
struct RecordTraits<lf::LocalFreezeResult> {
  using T = lf::LocalFreezeResult;
  static constexpr std::string_view name = "LocalFreezeResult";
  // `mixer_stem_reason_code` has no `omit_when_absent` mark, in contrast to the optional keys of
  // LocalFreezeFailure. `cleanup_pending` reports leftover cleanup within a result, while the
  // failure code `cleanup_failed` reports it as a failure.
  static constexpr auto fields = std::tuple{field("destination", &T::destination),
                                            field("open_project", &T::open_project),
                                            field("companion_audio", &T::companion_audio),
                                            field("plan_fingerprint", &T::plan_fingerprint),
                                            field("semantics", &T::semantics),
                                            field("verification", &T::verification),
                                            field("mixer_stem_status", &T::mixer_stem_status),
                                            field("mixer_stem_reason_code", &T::mixer_stem_reason_code),
                                            field("mixer_stem_count", &T::mixer_stem_count),
                                            field("cleanup_pending", &T::cleanup_pending)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};

// The source's hash is reported from before and after the packaging, next to `source_unchanged`,
// so a receiver can repeat the comparison and does not have to rely on the flag alone.
template <>
struct RecordTraits<lf::FreezeHandoffPackageResult> {
  using T = lf::FreezeHandoffPackageResult;
  static constexpr std::string_view name = "FreezeHandoffPackageResult";
  static constexpr auto fields = std::tuple{field("destination", &T::destination),
                                            field("source_sha256_before", &T::source_sha256_before),
                                            field("source_sha256_after", &T::source_sha256_after),
                                            field("source_unchanged", &T::source_unchanged),
                                            field("file_count", &T::file_count),
                                            field("artifact_bytes", &T::artifact_bytes)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};

}  // namespace brisel::json
