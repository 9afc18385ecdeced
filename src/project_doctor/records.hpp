#pragma once
// The Project Doctor report as the Engine prints it, and the report cache file.
//
// The client reads the report, holds it and writes it out again; it acts on no value but the
// summary's `source_sha256`. Reading skips members a record does not declare; a record may
// also come as an array of its values in declared order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "project_library/records.hpp"

namespace brisel::project_doctor {

using project_library::MusicalKeyAnalysis;

struct ProjectSummary {
  std::string filename;
  std::uint64_t file_size = 0;
  std::string source_sha256;
  std::optional<std::string> fl_version;
  std::optional<double> tempo_bpm;
  std::optional<double> tempo_min_bpm;
  std::optional<double> tempo_max_bpm;
  std::optional<std::string> time_signature;
  std::optional<std::string> musical_key;
  std::optional<MusicalKeyAnalysis> key_analysis;
  std::uint64_t channel_count = 0;
  std::uint64_t ppq = 0;
  std::uint64_t event_count = 0;
  bool exact_roundtrip = false;
  friend bool operator==(const ProjectSummary&, const ProjectSummary&) = default;
};

struct PluginManifestEntry {
  std::uint64_t event_index = 0;
  std::string kind;
  std::optional<std::string> internal_name;
  std::optional<std::string> display_name;
  std::optional<std::string> vendor;
  std::optional<std::string> plugin_path;
  std::optional<std::string> state_sha256;
  std::string status;
  std::string status_reason;
  std::string format;
  std::optional<std::string> parse_error;
  friend bool operator==(const PluginManifestEntry&, const PluginManifestEntry&) = default;
};

struct SampleManifestEntry {
  std::uint64_t event_index = 0;
  std::string path;
  std::string filename;
  std::string status;
  bool is_external = false;
  bool is_factory_reference = false;
  friend bool operator==(const SampleManifestEntry&, const SampleManifestEntry&) = default;
};

struct MixerPluginSlot {
  std::uint64_t slot_index = 0;
  std::uint64_t plugin_event_index = 0;
  friend bool operator==(const MixerPluginSlot&, const MixerPluginSlot&) = default;
};

struct MixerInsert {
  std::uint64_t index = 0;
  std::optional<std::string> name;
  std::vector<MixerPluginSlot> slots;
  friend bool operator==(const MixerInsert&, const MixerInsert&) = default;
};

struct MixerRoutingEdge {
  std::uint64_t source_insert = 0;
  std::uint64_t target_insert = 0;
  std::string kind;
  friend bool operator==(const MixerRoutingEdge&, const MixerRoutingEdge&) = default;
};

struct MixerStructure {
  bool available = false;
  std::vector<MixerInsert> inserts;
  std::vector<MixerRoutingEdge> routing;
  friend bool operator==(const MixerStructure&, const MixerStructure&) = default;
};

struct PluginInventorySummary {
  std::string format;
  std::string state;
  std::uint64_t root_count = 0;
  std::uint64_t plugin_count = 0;
  std::uint64_t unresolved_identity_count = 0;
  friend bool operator==(const PluginInventorySummary&, const PluginInventorySummary&) = default;
};

struct EnvironmentSnapshot {
  std::string os_name;
  std::string os_version;
  std::string architecture;
  std::vector<PluginInventorySummary> plugin_inventories;
  friend bool operator==(const EnvironmentSnapshot&, const EnvironmentSnapshot&) = default;
};

struct DoctorIssue {
  std::string code;
  std::string severity;
  std::string category;
  std::string title;
  std::string detail;
  std::optional<std::uint64_t> event_index;
  friend bool operator==(const DoctorIssue&, const DoctorIssue&) = default;
};

struct ProjectDoctorReport {
  ProjectSummary project;
  std::vector<PluginManifestEntry> plugins;
  std::vector<SampleManifestEntry> samples;
  MixerStructure mixer;
  EnvironmentSnapshot environment;
  std::vector<DoctorIssue> issues;
  std::string playback_risk;
  std::string portability_risk;
  friend bool operator==(const ProjectDoctorReport&, const ProjectDoctorReport&) = default;
};

// The payload of a cache file and the reply of `get_cached_project_analysis`.
struct CachedDoctorReport {
  ProjectDoctorReport report;
  std::uint64_t analyzed_at_ms = 0;
  friend bool operator==(const CachedDoctorReport&, const CachedDoctorReport&) = default;
};

inline constexpr std::uint32_t cache_revision = 2;

struct DoctorCacheFile {
  std::uint32_t revision = 0;
  std::string source_sha256;
  CachedDoctorReport value;
  friend bool operator==(const DoctorCacheFile&, const DoctorCacheFile&) = default;
};

// One JSON document (white space around it only) as a report; the failure is the reader's
// message with " at line L column C".
Result<ProjectDoctorReport, std::string> read_project_doctor_report(std::string_view bytes);

// The report in the direct form: compact, members in declared order, absent values as null,
// whole floating-point numbers with ".0".
void serialize_project_doctor_report(const ProjectDoctorReport& report, std::string& out);
std::string serialize_project_doctor_report(const ProjectDoctorReport& report);

// The reply of `get_cached_project_analysis`: {"report": <direct form>, "analyzed_at_ms": n}.
std::string serialize_cached_doctor_report(const CachedDoctorReport& cached);

// A cache file's content, by the report's reading rules.
Result<DoctorCacheFile, std::string> read_doctor_cache_file(std::string_view bytes);

// A cache file's written form: a generic tree, so every object's members come out sorted by
// name (`revision`, `source_sha256`, `value`; inside it `analyzed_at_ms`, `report`).
std::string write_doctor_cache_file(const DoctorCacheFile& file);

}  // namespace brisel::project_doctor
