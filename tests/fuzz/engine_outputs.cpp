// What the Engine leaves behind for the local freeze, the first byte choosing: the portable
// manifest it writes beside a portable build or a set of mixer stems (what the build and its
// recovery read it as), and the failure document it writes to its standard error. An accepted
// manifest, written by the record layer, reads back as the same record, as does its compact
// text; any failure document gives a failure (an unreadable one, the Engine's generic one).

#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "fuzz_target.hpp"
#include "local_freeze/acceptance.hpp"
#include "local_freeze/records.hpp"

namespace {

namespace json = brisel::json;
namespace freeze = brisel::local_freeze;
using brisel::fuzz::require;

bool unrepresentable(const json::ReadError& error) {
  return error.message == "number out of range" || error.message == "lone leading surrogate in hex escape" ||
         error.message == "unexpected end of hex escape";
}

void portable_manifest(std::string_view text) {
  const auto manifest = json::read<freeze::PortableManifestEnvelope>(text);
  if (!manifest) return;
  const std::string written = json::write_compact(*manifest);
  const auto value = json::read<json::Value>(text);
  if (!value) {
    require(unrepresentable(value.error()), "an accepted manifest is well-formed JSON");
    return;
  }
  const auto compact = json::read<freeze::PortableManifestEnvelope>(json::write_compact(*value));
  require(compact && json::write_compact(*compact) == written, "a manifest written compactly reads the same");
  const auto again = json::read<freeze::PortableManifestEnvelope>(written);
  require(again && json::write_compact(*again) == written, "a manifest written reads back the same");
}

void engine_failure(std::string_view text) {
  const auto failure = freeze::failure_from_engine(text, "render");
  if (!json::read<json::Value>(text)) {
    require(failure.code == freeze::LocalFreezeFailureCode::engine_failure,
            "unreadable Engine output is its generic failure");
  }
}

}  // namespace

BRISEL_FUZZ_TARGET(engine_outputs) {
  if (size == 0) return 0;
  const std::string_view text = brisel::fuzz::text(data + 1, size - 1);
  switch (data[0] % 2) {
    case 0: portable_manifest(text); break;
    case 1: engine_failure(text); break;
  }
  return 0;
}
