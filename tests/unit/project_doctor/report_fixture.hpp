/*
 * Builds one complete, readable report as a JSON value, which tests change member by member before
 * printing it and handing it to the reader. The function keeps no state, so a test can erase or
 * overwrite parts of its result without touching another's. Expected strings in the record tests
 * repeat these values, so a change here has to be carried over to them.
 */
#pragma once
// A report document as the Engine prints it, and edits of it for the reading tables.

#include <nlohmann/json.hpp>
#include <string>

namespace brisel::testing {

// Some optional members, such as vendor, certainty and tempo_min_bpm, are left out on purpose of
// the default: tests see them come back as null. The plugin, the mixer slot and the issue share
// event index 4.
inline nlohmann::json doctor_report_document() {
  using nlohmann::json;
  // A braced list whose items are all pairs starting with a string becomes an object. The lists of
  // records therefore use json::array, which keeps them arrays even with a single record inside.
  // The tempo is an integer here, which lets a test check that it is read as floating point.
  return json{{"project",
               {{"filename", "song.flp"},
                {"file_size", 22},
                {"source_sha256", std::string(64, 'a')},
                {"fl_version", "21.2.3"},
                {"tempo_bpm", 140},
                {"time_signature", "4/4"},
                {"musical_key", "A minor"},
                {"key_analysis",
                 {{"root", "A"}, {"mode", "minor"}, {"confidence", 0.75}, {"source", "events"}, {"algorithm", "k1"}}},
                {"channel_count", 3},
                {"ppq", 96},
                {"event_count", 12},
                {"exact_roundtrip", true}}},
              {"plugins", json::array({{{"event_index", 4},
                                        {"kind", "generator"},
                                        {"display_name", "Sytrus"},
                                        {"status", "exact"},
                                        {"status_reason", "found"},
                                        {"format", "vst3"}}})},
              {"samples", json::array({{{"event_index", 5},
                                        {"path", "kick.wav"},
                                        {"filename", "kick.wav"},
                                        {"status", "available"},
                                        {"is_external", false},
                                        {"is_factory_reference", false}}})},
              {"mixer",
               {{"available", true},
                {"inserts", json::array({{{"index", 0},
                                          {"name", "Master"},
                                          {"slots", json::array({{{"slot_index", 0}, {"plugin_event_index", 4}}})}}})},
                {"routing", json::array({{{"source_insert", 1}, {"target_insert", 0}, {"kind", "audio"}}})}}},
              {"environment",
               {{"os_name", "Linux"},
                {"os_version", "6.1"},
                {"architecture", "x86_64"},
                {"plugin_inventories", json::array({{{"format", "vst3"},
                                                     {"state", "scanned"},
                                                     {"root_count", 1},
                                                     {"plugin_count", 2},
                                                     {"unresolved_identity_count", 0}}})}}},
              {"issues", json::array({{{"code", "plugin"},
                                       {"severity", "warning"},
                                       {"category", "plugins"},
                                       {"title", "t"},
                                       {"detail", "d"},
                                       {"event_index", 4}}})},
              {"playback_risk", "low"},
              {"portability_risk", "medium"}};
}

}  // namespace brisel::testing
