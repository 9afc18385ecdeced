#pragma once
// The freeze steps of the Engine stand-in: "prepare-freeze", "capture-mixer-stems",
// "finalize-freeze" and "portable-build", answered as a correct Engine answers them.
//
// The capture steps run the renderer (--renderer) on a fresh shared-memory mapping with the
// step's --workspace as output root, and FL Studio (--fl-studio) in capture mode on the same
// mapping with the capture plug-in (--bridge-module); they wait for both and rename the
// streams. The build steps copy what the frozen artifacts (or the execution state) name into
// the output folder, after checking every file's size and digest, and write its manifest.
//
// What the steps need of the plan travels in the private plan: the plan document itself, the
// source's digest and the stand-in's knobs ({"disposition", "stems", "seconds", "speed"}), which
// a "standin" member of the recipient capability sets at review and plan time.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace fake_engine {

struct StepAnswer {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// The knobs of a "standin" capability member with their defaults filled in (full render, 2
// stems, 1 s, unpaced), or nothing when a value is out of range or of the wrong type.
std::optional<nlohmann::json> read_standin_knobs(const nlohmann::json& member);
nlohmann::json standin_defaults(const std::string& disposition);

// The resolution action that leads to a disposition, and the executable subset that goes with it.
std::string action_for_disposition(const std::string& disposition);
nlohmann::json subset_for_disposition(const std::string& disposition);

bool is_freeze_step(const std::string& verb);

// `positional` begins with "resolution" and the verb; `options` holds each option's value.
StepAnswer freeze_step(const std::string& verb, const std::vector<std::string>& positional,
                       const std::map<std::string, std::string>& options);

}  // namespace fake_engine
