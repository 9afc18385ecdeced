/*
 * Maps the capability records and enums to JSON at compile time, so that records.cpp can read and
 * write them without code for each member. The JSON code finds a type's table through its
 * specialisation, and nested records go through their own tables. The order of a record's entries
 * is part of the format: it is the order of the written members and of the values when the record
 * comes as an array. Snapshot records refuse unknown members, while the status and compatibility
 * records skip them.
 */
#pragma once
// Field tables of the capability records (records.hpp).

#include "capability/records.hpp"
#include "core/json/json.hpp"

namespace brisel::json {

template <>
struct EnumTraits<capability::PluginInventoryFormat> {
  using E = capability::PluginInventoryFormat;
  // These texts are the JSON spelling of the enumerators. One added to the enum needs its entry
  // here as well.
  static constexpr std::array names = {EnumName{E::vst2, "vst2"}, EnumName{E::vst3, "vst3"}};
  static constexpr bool object_form = true;
};

template <>
struct EnumTraits<capability::PluginInventoryCoverageState> {
  using E = capability::PluginInventoryCoverageState;
  static constexpr std::array names = {EnumName{E::not_requested, "not_requested"}, EnumName{E::scanned, "scanned"},
                                       EnumName{E::partial, "partial"}, EnumName{E::unavailable, "unavailable"},
                                       EnumName{E::failed, "failed"}};
  static constexpr bool object_form = true;
};

template <>
struct EnumTraits<capability::PluginInventoryRootState> {
  using E = capability::PluginInventoryRootState;
  static constexpr std::array names = {EnumName{E::scanned, "scanned"}, EnumName{E::unavailable, "unavailable"},
                                       EnumName{E::skipped, "skipped"}, EnumName{E::failed, "failed"}};
  static constexpr bool object_form = true;
};

// The body uses the type name Unknown, so the parameter carries an underscore; without it the
// preprocessor would replace the type name too. T lets the field lists, which are expanded inside
// the struct, write &T::member, and the variadic part takes their commas.
#define BRISEL_CAPABILITY_RECORD(Type, Unknown_, ...)       \
  template <>                                               \
  struct RecordTraits<capability::Type> {                   \
    using T = capability::Type;                             \
    static constexpr std::string_view name = #Type;         \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
    static constexpr Unknown unknown = Unknown::Unknown_;   \
    static constexpr bool array_form = true;                \
  }

BRISEL_CAPABILITY_RECORD(CapabilityDevice, refuse, field("device_id", &T::device_id),
                         field("owner_user_id", &T::owner_user_id), field("label", &T::label));
BRISEL_CAPABILITY_RECORD(PluginInventoryRoot, refuse, field("root_id", &T::root_id), field("state", &T::state),
                         field("plugin_count", &T::plugin_count));
BRISEL_CAPABILITY_RECORD(PluginInventoryCoverage, refuse, field("format", &T::format), field("state", &T::state),
                         field("roots", &T::roots));
// Without coverage the inventory_coverage key is left out, while an absent captured_at is written
// as null. capture_capability_commitment hashes the written snapshot, so reordering or renaming an
// entry here changes the commitment for the same content.
BRISEL_CAPABILITY_RECORD(CapabilitySnapshotWire, refuse, field("schema_version", &T::schema_version),
                         field("device", &T::device), field("os", &T::os), field("daws", &T::daws),
                         field("plugins", &T::plugins), field("plugin_inventory_scanned", &T::plugin_inventory_scanned),
                         field("inventory_coverage", &T::inventory_coverage).omit_when_absent(),
                         field("captured_at", &T::captured_at));

BRISEL_CAPABILITY_RECORD(CapabilityInventoryStatus, skip, field("state", &T::state),
                         field("last_scanned_at", &T::last_scanned_at),
                         field("last_scan_fingerprint", &T::last_scan_fingerprint),
                         field("current_fingerprint", &T::current_fingerprint), field("dirty_reason", &T::dirty_reason),
                         field("fl_studio_installation_count", &T::fl_studio_installation_count),
                         field("vst3_plugin_count", &T::vst3_plugin_count),
                         field("vst2_plugin_count", &T::vst2_plugin_count));
BRISEL_CAPABILITY_RECORD(CompatibilitySummary, skip, field("exact", &T::exact), field("compatible", &T::compatible),
                         field("unknown", &T::unknown), field("missing", &T::missing));
// The format and status are plain strings here, so texts outside the enums above are carried as
// they come instead of failing the read.
BRISEL_CAPABILITY_RECORD(PluginCompatibility, skip, field("event_index", &T::event_index),
                         field("product_name", &T::product_name), field("vendor", &T::vendor),
                         field("format", &T::format), field("status", &T::status), field("reason", &T::reason));
BRISEL_CAPABILITY_RECORD(CompatibilityResult, skip, field("project_sha256", &T::project_sha256),
                         field("device_id", &T::device_id), field("daw", &T::daw), field("plugins", &T::plugins),
                         field("summary", &T::summary), field("overall_status", &T::overall_status));

#undef BRISEL_CAPABILITY_RECORD

}  // namespace brisel::json
