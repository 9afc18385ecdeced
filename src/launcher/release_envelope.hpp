#pragma once
// The release envelope that every update offer carries beside the updater's own keys: schema,
// channel, installer flavour, version, signature and the exact artifact URL. The checks run in
// a fixed order and end with the first failing one's code.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/result.hpp"
#include "core/semver.hpp"
#include "core/url.hpp"

namespace brisel::launcher {

enum class UpdateChannel { local_test, staging, production };
std::string_view channel_name(UpdateChannel channel);

struct ReleasePackage {
  std::string kind;
  std::string target;
  std::string arch;
};

struct ReleaseEnvelope {
  std::uint32_t schema_version = 0;
  std::string channel;
  std::string version;
  url::Url url;
  std::string signature;
  ReleasePackage package;
};

enum class RejectionCode {
  manifest_invalid,
  manifest_schema_unsupported,
  channel_mismatch,
  package_target_mismatch,
  version_invalid,
  same_version,
  downgrade_rejected,
  signature_missing,
  artifact_origin_mismatch,
  artifact_url_invalid,
};
std::string_view rejection_code_text(RejectionCode code);
// "The update manifest was rejected (<code>)."
std::string manifest_rejection_message(RejectionCode code);

// The path of a version's installer on the update service.
std::string artifact_path(std::string_view version);

// Whether two URLs have the same origin: scheme, host and port (default ports filled in).
bool same_origin(const url::Url& a, const url::Url& b);

Result<ReleaseEnvelope, RejectionCode> validate_release_envelope(const json::Value& response, UpdateChannel channel,
                                                                 const semver::Version& running,
                                                                 const url::Url& base_url);

// Whether a text is empty once every Unicode White_Space character is removed from both ends.
bool is_blank(std::string_view text);

}  // namespace brisel::launcher
