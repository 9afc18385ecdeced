/*
 * Describes to the JSON reader and writer how each report and cache struct maps to a JSON object,
 * which is what lets records.cpp read and write them with single calls. One macro stamps out a
 * `RecordTraits` specialisation per struct, so all records here share the same reading rules. The
 * order of the fields in a table is part of the format: it is the order of members in the compact
 * output and the position of each value in the array form. The records nest, from
 * `DoctorCacheFile` through `CachedDoctorReport` down to the report's parts.
 */
#pragma once
// Field tables of the Project Doctor report and the cache file (records.hpp).

#include "core/json/json.hpp"
#include "project_doctor/records.hpp"
#include "project_library/records_traits.hpp"

namespace brisel::json {

// `T` stands for the record inside the expansion, so a field list can say `&T::member` for any
// struct. The expansion ends without a semicolon, which each use supplies, and it has to be used
// inside `brisel::json`, where `RecordTraits` is specialised.
#define BRISEL_DOCTOR_RECORD(Type, ...)                     \
  template <>                                               \
  struct RecordTraits<project_doctor::Type> {               \
    using T = project_doctor::Type;                         \
    static constexpr std::string_view name = #Type;         \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
    static constexpr Unknown unknown = Unknown::skip;       \
    static constexpr bool array_form = true;                \
  }

// In the array form the positions from `tempo_min_bpm` to `key_analysis` may be left off;
// the required members after them still have to follow, so in practice all fourteen
// values are needed.
BRISEL_DOCTOR_RECORD(ProjectSummary, field("filename", &T::filename), field("file_size", &T::file_size),
                     field("source_sha256", &T::source_sha256), field("fl_version", &T::fl_version),
                     field("tempo_bpm", &T::tempo_bpm), field("tempo_min_bpm", &T::tempo_min_bpm).may_be_left_off(),
                     field("tempo_max_bpm", &T::tempo_max_bpm).may_be_left_off(),
                     field("time_signature", &T::time_signature).may_be_left_off(),
                     field("musical_key", &T::musical_key).may_be_left_off(),
                     field("key_analysis", &T::key_analysis).may_be_left_off(),
                     field("channel_count", &T::channel_count), field("ppq", &T::ppq),
                     field("event_count", &T::event_count), field("exact_roundtrip", &T::exact_roundtrip));

// The optional members are not marked as ones that may be left off, so they hold their places in
// the array form: `status` is the eighth value even when the five before it are null.
BRISEL_DOCTOR_RECORD(PluginManifestEntry, field("event_index", &T::event_index), field("kind", &T::kind),
                     field("internal_name", &T::internal_name), field("display_name", &T::display_name),
                     field("vendor", &T::vendor), field("plugin_path", &T::plugin_path),
                     field("state_sha256", &T::state_sha256), field("status", &T::status),
                     field("status_reason", &T::status_reason), field("format", &T::format),
                     field("parse_error", &T::parse_error));

// No member is optional or defaulted, so an entry without `is_external` fails the read instead of
// quietly taking the struct's `false`.
BRISEL_DOCTOR_RECORD(SampleManifestEntry, field("event_index", &T::event_index), field("path", &T::path),
                     field("filename", &T::filename), field("status", &T::status),
                     field("is_external", &T::is_external), field("is_factory_reference", &T::is_factory_reference));

// In the array form `[2, 17]` is slot 2 holding the plug-in of event 17. Both values are integers,
// so swapping the two fields would still read but mix them up.
BRISEL_DOCTOR_RECORD(MixerPluginSlot, field("slot_index", &T::slot_index),
                     field("plugin_event_index", &T::plugin_event_index));

// `name` keeps its position in the array form (null allowed there).
BRISEL_DOCTOR_RECORD(MixerInsert, field("index", &T::index), field("name", &T::name), field("slots", &T::slots));

// The source comes first: an edge `[3, 0, ...]` runs from insert 3 to insert 0.
BRISEL_DOCTOR_RECORD(MixerRoutingEdge, field("source_insert", &T::source_insert),
                     field("target_insert", &T::target_insert), field("kind", &T::kind));

// The whole `mixer` may be missing from a report, but once it is present all three members are
// required.
BRISEL_DOCTOR_RECORD(MixerStructure, field("available", &T::available), field("inserts", &T::inserts),
                     field("routing", &T::routing));

BRISEL_DOCTOR_RECORD(PluginInventorySummary, field("format", &T::format), field("state", &T::state),
                     field("root_count", &T::root_count), field("plugin_count", &T::plugin_count),
                     field("unresolved_identity_count", &T::unresolved_identity_count));

// A missing `plugin_inventories` reads as an empty list; the three strings are required.
BRISEL_DOCTOR_RECORD(EnvironmentSnapshot, field("os_name", &T::os_name), field("os_version", &T::os_version),
                     field("architecture", &T::architecture),
                     field("plugin_inventories", &T::plugin_inventories).defaulted());

// `event_index` keeps its position in the array form (null allowed there).
BRISEL_DOCTOR_RECORD(DoctorIssue, field("code", &T::code), field("severity", &T::severity),
                     field("category", &T::category), field("title", &T::title), field("detail", &T::detail),
                     field("event_index", &T::event_index));

// Without `mixer` the report still reads, with `available` false and both lists empty. The other
// seven members have to be there.
BRISEL_DOCTOR_RECORD(ProjectDoctorReport, field("project", &T::project), field("plugins", &T::plugins),
                     field("samples", &T::samples), field("mixer", &T::mixer).defaulted(),
                     field("environment", &T::environment), field("issues", &T::issues),
                     field("playback_risk", &T::playback_risk), field("portability_risk", &T::portability_risk));

// This order holds for the page's reply; the cache file sorts members by name, which puts
// `analyzed_at_ms` first.
BRISEL_DOCTOR_RECORD(CachedDoctorReport, field("report", &T::report), field("analyzed_at_ms", &T::analyzed_at_ms));

// `revision` has no default, so a file without it fails to read.
BRISEL_DOCTOR_RECORD(DoctorCacheFile, field("revision", &T::revision), field("source_sha256", &T::source_sha256),
                     field("value", &T::value));

#undef BRISEL_DOCTOR_RECORD

}  // namespace brisel::json
