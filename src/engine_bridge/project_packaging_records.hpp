/*
 * Tells the JSON layer, at compile time, which key belongs to which member of each packaging
 * record. The tables nest as the records do: a collection result contains a plan, and the plan
 * contains its source, summary, items and dependencies, each handled by its own table. The tables
 * for documents and replies skip unknown keys and accept an array form, while the failure is
 * written only and as an object. A specialization must be seen before the first code that reads or
 * writes its record, so code that binds packaging commands includes this header.
 */
#pragma once
// The record tables of packaging's records: the Engine's documents, the page's replies and the
// failure.

#include "core/json/json.hpp"
#include "engine_bridge/project_packaging.hpp"

namespace brisel::json {

// One entry of an inspection's candidates. Its keys are snake case, unlike the camel case keys of
// the page's command arguments, so candidate_id comes out here and goes back in as candidateId.
template <>
struct RecordTraits<brisel::project_packaging::ProjectSourceCandidate> {
  using T = brisel::project_packaging::ProjectSourceCandidate;
  static constexpr std::string_view name = "ProjectSourceCandidate";
  // The order counts as well as the names: in the array form a value is matched by its place, so
  // file_size is the third element. Moving a field changes how such an array is read.
  static constexpr auto fields = std::tuple{field("candidate_id", &T::candidate_id),
                                            field("entry_path", &T::entry_path), field("file_size", &T::file_size),
                                            field("compressed_size", &T::compressed_size), field("crc32", &T::crc32)};
  // A key that is not in the table is passed over, so a document that gains a key can still be
  // read.
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};

template <>
struct RecordTraits<brisel::project_packaging::ProjectSourceInspection> {
  using T = brisel::project_packaging::ProjectSourceInspection;
  static constexpr std::string_view name = "ProjectSourceInspection";
  // The candidates are read and written through the table above. requires_selection is a key of
  // its own: this table does not derive it from the number of candidates.
  static constexpr auto fields =
      std::tuple{field("source_kind", &T::source_kind), field("source_sha256", &T::source_sha256),
                 field("source_size", &T::source_size), field("candidates", &T::candidates),
                 field("requires_selection", &T::requires_selection)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};

template <>
struct RecordTraits<brisel::project_packaging::CollectionPlanSource> {
  using T = brisel::project_packaging::CollectionPlanSource;
  static constexpr std::string_view name = "CollectionPlanSource";
  // The keys are kind, sha256 and size here, but source_kind, source_sha256 and source_size in an
  // inspection, so one record's JSON cannot stand in for the other's.
  static constexpr auto fields =
      std::tuple{field("kind", &T::kind), field("sha256", &T::sha256), field("size", &T::size),
                 field("candidate_id", &T::candidate_id), field("candidate_entry_path", &T::candidate_entry_path)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};

template <>
struct RecordTraits<brisel::project_packaging::CollectionSummary> {
  using T = brisel::project_packaging::CollectionSummary;
  static constexpr std::string_view name = "CollectionSummary";
  // Ten places in the array form, with the two portability and rewrite flags ninth and tenth. Put
  // a new field at the end: in the middle it would shift each later value by one place.
  static constexpr auto fields = std::tuple{field("item_count", &T::item_count),
                                            field("asset_count", &T::asset_count),
                                            field("estimated_bytes", &T::estimated_bytes),
                                            field("resolved_dependencies", &T::resolved_dependencies),
                                            field("external_dependencies", &T::external_dependencies),
                                            field("missing_dependencies", &T::missing_dependencies),
                                            field("unknown_dependencies", &T::unknown_dependencies),
                                            field("conflicts", &T::conflicts),
                                            field("fully_portable", &T::fully_portable),
                                            field("reference_rewrite_performed", &T::reference_rewrite_performed)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};

template <>
struct RecordTraits<brisel::project_packaging::CollectionItem> {
  using T = brisel::project_packaging::CollectionItem;
  static constexpr std::string_view name = "CollectionItem";
  // reference_rewrite_required belongs to a single item, while the summary's
  // reference_rewrite_performed speaks for the whole plan. They are separate keys, and neither is
  // computed from the other here.
  static constexpr auto fields = std::tuple{field("kind", &T::kind),
                                            field("origin", &T::origin),
                                            field("output_path", &T::output_path),
                                            field("size", &T::size),
                                            field("content_sha256", &T::content_sha256),
                                            field("source_reference_sha256", &T::source_reference_sha256),
                                            field("dependency_event_indexes", &T::dependency_event_indexes),
                                            field("reference_rewrite_required", &T::reference_rewrite_required)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};

template <>
struct RecordTraits<brisel::project_packaging::CollectionDependency> {
  using T = brisel::project_packaging::CollectionDependency;
  static constexpr std::string_view name = "CollectionDependency";
  // Two fields stand on each line and the order runs across before it runs down: event_index,
  // kind, reference_name, reference_sha256. So reference_name is third in the array form, not
  // second.
  static constexpr auto fields =
      std::tuple{field("event_index", &T::event_index),       field("kind", &T::kind),
                 field("reference_name", &T::reference_name), field("reference_sha256", &T::reference_sha256),
                 field("existence", &T::existence),           field("provenance", &T::provenance),
                 field("portability", &T::portability),       field("source_candidate_id", &T::source_candidate_id)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};

template <>
struct RecordTraits<brisel::project_packaging::CollectionPlan> {
  using T = brisel::project_packaging::CollectionPlan;
  static constexpr std::string_view name = "CollectionPlan";
  // source, summary, items and dependencies go through the tables above, so a key changed there
  // changes each plan, and also each result that carries one. schema_version is an ordinary field
  // to this table, which sets no accepted value for it.
  static constexpr auto fields = std::tuple{field("schema_version", &T::schema_version),
                                            field("source", &T::source),
                                            field("mode", &T::mode),
                                            field("summary", &T::summary),
                                            field("items", &T::items),
                                            field("dependencies", &T::dependencies)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};

// The reply of both the collect and the prepare handoff commands, so a key changed here changes
// what the page receives from either.
template <>
struct RecordTraits<brisel::project_packaging::CollectionResult> {
  using T = brisel::project_packaging::CollectionResult;
  static constexpr std::string_view name = "CollectionResult";
  // The two hashes and source_unchanged travel as three separate values, and the table does not
  // compare them. The whole plan comes last, nested as an object of its own.
  static constexpr auto fields = std::tuple{field("destination", &T::destination),
                                            field("output_kind", &T::output_kind),
                                            field("file_count", &T::file_count),
                                            field("artifact_bytes", &T::artifact_bytes),
                                            field("source_sha256_before", &T::source_sha256_before),
                                            field("source_sha256_after", &T::source_sha256_after),
                                            field("source_unchanged", &T::source_unchanged),
                                            field("plan", &T::plan)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};

// Written only, as a generic tree: members come out sorted by name.
template <>
struct RecordTraits<brisel::project_packaging::PackagingError> {
  using T = brisel::project_packaging::PackagingError;
  static constexpr std::string_view name = "PackagingError";
  // An absent code or detail leaves its key out instead of writing null: with both absent the page
  // gets only kind and message. A new field belongs at its alphabetical place, to keep the list in
  // the order in which it is written.
  static constexpr auto fields =
      std::tuple{// In key order: the form the page has always received.
                 field("code", &T::code).omit_when_absent(), field("detail", &T::detail).omit_when_absent(),
                 field("kind", &T::kind), field("message", &T::message)};
  static constexpr Unknown unknown = Unknown::skip;
  // Fields that can be left out have no fixed place, so an array could not tell a missing code
  // from a missing detail.
  static constexpr bool array_form = false;
};

}  // namespace brisel::json
