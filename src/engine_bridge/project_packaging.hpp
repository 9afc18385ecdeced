#pragma once
// Project packaging on the Engine: inspecting a project source, planning and collecting it
// into a portable folder or ZIP, preparing a handoff package in private storage and removing
// it again.
//
// Each command is a plain blocking function (run it on the blocking pool; discard runs on the
// caller's thread): typed arguments in, the Engine's record or a PackagingError out. The
// writers give the compact JSON replies; serialize_packaging_error the failure's JSON.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/runtime/runtime.hpp"
#include "engine_bridge/engine.hpp"

namespace brisel::project_packaging {

// ---- failure record ----------------------------------------------------------------------

struct PackagingError {
  std::string kind;
  std::optional<std::string> code;
  std::string message;
  std::optional<std::string> detail;
  friend bool operator==(const PackagingError&, const PackagingError&) = default;
};

// JSON object, members sorted by name; "code" and "detail" left out when absent.
std::string serialize_packaging_error(const PackagingError& error);

// The failure of a blocking task that ended without a result (failed or cancelled).
PackagingError packaging_task_stopped_error(std::string_view task_failure);

// ---- the Engine's records ----------------------------------------------------------------

struct ProjectSourceCandidate {
  std::string candidate_id;
  std::string entry_path;
  std::uint64_t file_size = 0;
  std::uint64_t compressed_size = 0;
  std::optional<std::uint32_t> crc32;
  friend bool operator==(const ProjectSourceCandidate&, const ProjectSourceCandidate&) = default;
};

struct ProjectSourceInspection {
  std::string source_kind;
  std::string source_sha256;
  std::uint64_t source_size = 0;
  std::vector<ProjectSourceCandidate> candidates;
  bool requires_selection = false;
  friend bool operator==(const ProjectSourceInspection&, const ProjectSourceInspection&) = default;
};

struct CollectionPlanSource {
  std::string kind;
  std::string sha256;
  std::uint64_t size = 0;
  std::string candidate_id;
  std::string candidate_entry_path;
  friend bool operator==(const CollectionPlanSource&, const CollectionPlanSource&) = default;
};

struct CollectionSummary {
  std::uint64_t item_count = 0;
  std::uint64_t asset_count = 0;
  std::uint64_t estimated_bytes = 0;
  std::uint64_t resolved_dependencies = 0;
  std::uint64_t external_dependencies = 0;
  std::uint64_t missing_dependencies = 0;
  std::uint64_t unknown_dependencies = 0;
  std::vector<std::string> conflicts;
  bool fully_portable = false;
  bool reference_rewrite_performed = false;
  friend bool operator==(const CollectionSummary&, const CollectionSummary&) = default;
};

struct CollectionItem {
  std::string kind;
  std::string origin;
  std::string output_path;
  std::uint64_t size = 0;
  std::optional<std::string> content_sha256;
  std::string source_reference_sha256;
  std::vector<std::uint64_t> dependency_event_indexes;
  bool reference_rewrite_required = false;
  friend bool operator==(const CollectionItem&, const CollectionItem&) = default;
};

struct CollectionDependency {
  std::uint64_t event_index = 0;
  std::string kind;
  std::string reference_name;
  std::string reference_sha256;
  std::string existence;
  std::string provenance;
  std::string portability;
  std::string source_candidate_id;
  friend bool operator==(const CollectionDependency&, const CollectionDependency&) = default;
};

struct CollectionPlan {
  std::uint32_t schema_version = 0;
  CollectionPlanSource source;
  std::string mode;
  CollectionSummary summary;
  std::vector<CollectionItem> items;
  std::vector<CollectionDependency> dependencies;
  friend bool operator==(const CollectionPlan&, const CollectionPlan&) = default;
};

struct CollectionResult {
  std::string destination;
  std::string output_kind;
  std::uint64_t file_count = 0;
  std::uint64_t artifact_bytes = 0;
  std::string source_sha256_before;
  std::string source_sha256_after;
  bool source_unchanged = false;
  CollectionPlan plan;
  friend bool operator==(const CollectionResult&, const CollectionResult&) = default;
};

// Readers of the Engine's whole standard output (one JSON value, white space around it); the
// failure is the reader's text ending in " at line L column C".
Result<ProjectSourceInspection, std::string> read_project_source_inspection(std::string_view document);
Result<CollectionPlan, std::string> read_collection_plan(std::string_view document);
Result<CollectionResult, std::string> read_collection_result(std::string_view document);

// Compact replies, members in declared order, absent optionals as null.
std::string write_project_source_inspection(const ProjectSourceInspection& inspection);
std::string write_collection_plan(const CollectionPlan& plan);
std::string write_collection_result(const CollectionResult& result);

// ---- argument checks ---------------------------------------------------------------------

// An existing regular file (links followed) named with the extension flp or zip in any case,
// given as an absolute path (a relative one could read as an Engine option).
Status<PackagingError> validate_packaging_source(const std::string& path);
// "preserve-full" or "portable-minimal", exactly.
Status<PackagingError> validate_collection_mode(const std::string& mode);
// "zip" or "folder", exactly.
Status<PackagingError> validate_collection_output(const std::string& output_kind);
// Appends "--flp-candidate", id when an id is given.
void push_flp_candidate_args(std::vector<std::string>& args, const std::optional<std::string>& candidate_id);

// ---- runners -----------------------------------------------------------------------------

// Runs a complete "project ..." vector and reads its answer; failures as PackagingError.
Result<ProjectSourceInspection, PackagingError> run_packaging_inspect_engine(const engine::EngineHost& host,
                                                                             const std::vector<std::string>& args);
Result<CollectionPlan, PackagingError> run_packaging_plan_engine(const engine::EngineHost& host,
                                                                 const std::vector<std::string>& args);
Result<CollectionResult, PackagingError> run_packaging_collect_engine(const engine::EngineHost& host,
                                                                      const std::vector<std::string>& args);

// ---- commands ----------------------------------------------------------------------------

// What the packaging commands take from the application.
struct PackagingContext {
  engine::EngineHost engine;
  // The client's local application-data folder (not created); the failure is the resolver's text.
  std::function<Result<std::filesystem::path, std::string>()> local_app_data_dir;
};

// The context of the running client: the sidecar beside the executable and the XDG local data
// folder of the client's application id.
Result<PackagingContext, std::string> client_packaging_context();

inline constexpr std::string_view handoff_storage_folder = "handoff-packages";
inline constexpr std::string_view handoff_package_file = "project-handoff.zip";
// The package a finished freeze becomes, made in the same storage (local_freeze); the discard
// removes it the same way.
inline constexpr std::string_view freeze_package_file = "portable-handoff.zip";
// Lies in a package folder while its preparation runs: a folder that still holds it at start
// belongs to a preparation that the client's end interrupted.
inline constexpr std::string_view handoff_preparing_marker = ".preparing";

Result<ProjectSourceInspection, PackagingError> inspect_project_source(const PackagingContext& ctx,
                                                                       const std::string& path);

Result<CollectionPlan, PackagingError> plan_project_collection(const PackagingContext& ctx, const std::string& path,
                                                               const std::string& mode,
                                                               const std::optional<std::string>& candidate_id);

Result<CollectionResult, PackagingError> collect_project(const PackagingContext& ctx, const std::string& path,
                                                         const std::string& destination, const std::string& mode,
                                                         const std::string& output_kind,
                                                         const std::optional<std::string>& candidate_id,
                                                         const std::string& expected_source_sha256);

// Inspects, plans and collects a portable-minimal ZIP into
// <local data>/handoff-packages/<uuid>/project-handoff.zip.
Result<CollectionResult, PackagingError> prepare_handoff_package(const PackagingContext& ctx, const std::string& path,
                                                                 const std::optional<std::string>& candidate_id);

// At start: removes the package folders of preparations that never finished (those that still
// hold the marker), with whatever the Engine had written; returns how many.
std::size_t sweep_interrupted_handoff_packages(const std::filesystem::path& local_data);

// Removes a prepared package file (only a "project-handoff.zip" inside the storage folder),
// then its folder when that became empty.
Status<PackagingError> remove_handoff_package_file(const PackagingContext& ctx, const std::string& path);

// The page's discard: the removal above; the reply is JSON null on success.
Status<PackagingError> discard_handoff_package(const PackagingContext& ctx, const std::string& path);

}  // namespace brisel::project_packaging

namespace brisel::commands {
struct CommandTable;
}

namespace brisel::project_packaging {
// The page's command rows of this module.
const commands::CommandTable& command_table();
}  // namespace brisel::project_packaging
