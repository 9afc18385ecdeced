/*
 * Decodes the release envelope found in an update response and decides whether the offered version
 * may be installed. The two record tables tell the JSON layer which keys fill which members, and
 * the URL passes through its own reader and writer. validate_release_envelope then holds the
 * decoded record against the expected channel, the running version and the service's base URL. The
 * code of the first failed check can be turned into the text shown to the user. Nothing here keeps
 * state between calls, so a response can be checked again at will.
 */
#include "launcher/release_envelope.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace brisel::launcher {

namespace {

// The type is tested before get_ref, which throws in nlohmann::json when the value is not a
// string; a wrong type therefore comes back as error text instead.
std::expected<url::Url, std::string> read_url(const json::Value& value) {
  const auto& tree = value.tree();
  if (!tree.is_string()) return std::unexpected(std::string("invalid type, expected an absolute URL string"));
  auto parsed = url::parse(tree.get_ref<const std::string&>());
  if (!parsed) return std::unexpected(std::string("invalid value, expected an absolute URL"));
  return std::move(*parsed);
}

json::Value write_url(const url::Url& u) { return nlohmann::json(u.href()); }

}  // namespace

}  // namespace brisel::launcher

template <>
struct brisel::json::RecordTraits<brisel::launcher::ReleasePackage> {
  using R = brisel::launcher::ReleasePackage;
  static constexpr std::string_view name = "ReleasePackage";
  static constexpr auto fields =
      std::tuple{json::field("kind", &R::kind), json::field("target", &R::target), json::field("arch", &R::arch)};
  static constexpr json::Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = true;
};

template <>
struct brisel::json::RecordTraits<brisel::launcher::ReleaseEnvelope> {
  using R = brisel::launcher::ReleaseEnvelope;
  static constexpr std::string_view name = "ReleaseEnvelope";
  // The URL member is a parsed Url, not text, so it names its own pair of converters: read_url
  // parses the string and write_url gives back its href.
  static constexpr auto fields =
      std::tuple{json::field("schema_version", &R::schema_version),
                 json::field("channel", &R::channel),
                 json::field("version", &R::version),
                 json::field("url", &R::url, json::custom<&brisel::launcher::read_url, &brisel::launcher::write_url>),
                 json::field("signature", &R::signature),
                 json::field("package", &R::package)};
  // The envelope shares its JSON object with the updater's own keys, so a key outside this list
  // must not make the read fail.
  static constexpr json::Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = true;
};

namespace brisel::launcher {

// The text is compared with the envelope's channel exactly, so a change of spelling here makes
// matching envelopes fail with channel_mismatch.
std::string_view channel_name(UpdateChannel channel) {
  switch (channel) {
    case UpdateChannel::local_test: return "local_test";
    case UpdateChannel::staging: return "staging";
    case UpdateChannel::production: return "production";
  }
  return "production";
}

// The enumerator's value is the index, without a range check, so the names must stay in the order
// of RejectionCode: signature_missing has the value 7 and picks names[7]. A new code needs its
// name at the same position and a larger array.
std::string_view rejection_code_text(RejectionCode code) {
  static constexpr std::array<std::string_view, 10> names = {"manifest_invalid",         "manifest_schema_unsupported",
                                                             "channel_mismatch",         "package_target_mismatch",
                                                             "version_invalid",          "same_version",
                                                             "downgrade_rejected",       "signature_missing",
                                                             "artifact_origin_mismatch", "artifact_url_invalid"};
  return names[static_cast<std::size_t>(code)];
}

std::string manifest_rejection_message(RejectionCode code) {
  return "The update manifest was rejected (" + std::string(rejection_code_text(code)) + ").";
}

// The version goes in as written, so "1.2.3" gives a path ending in "/nsis/1.2.3/download". The
// validation compares this text with the URL's path in full.
std::string artifact_path(std::string_view version) {
  return "/v1/updates/desktop/windows/x86_64/nsis/" + std::string(version) + "/download";
}

// An https URL without a port and one that names port 443 have the same origin, because the
// missing port is filled in before the comparison.
bool same_origin(const url::Url& a, const url::Url& b) {
  auto port = [](const url::Url& u) { return u.port ? u.port : url::default_port(u.scheme); };
  return a.scheme == b.scheme && a.host == b.host && port(a) == port(b);
}

// One pass from the left is enough: the first code point that is not white settles the answer, so
// nothing has to be trimmed from the right. An empty text is blank.
bool is_blank(std::string_view text) {
  // Decodes UTF-8 and skips the White_Space code points at both ends.
  auto white = [](char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    char32_t c = b;
    std::size_t n = 1;
    // The lead byte gives the length and the top bits. For the bytes E2 80 83, n is 3 and c starts
    // as 2; the loop below makes it 0x80, then 0x2003, which is white.
    if (b >= 0xF0)
      n = 4, c = b & 0x07;
    else if (b >= 0xE0)
      n = 3, c = b & 0x0F;
    else if (b >= 0xC0)
      n = 2, c = b & 0x1F;
    // A sequence cut short by the end of the text counts as not blank, and this test keeps the
    // loop below from reading past the end.
    if (i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!white(c)) return false;
    i += n;
  }
  return true;
}

Result<ReleaseEnvelope, RejectionCode> validate_release_envelope(const json::Value& response, UpdateChannel channel,
                                                                 const semver::Version& running,
                                                                 const url::Url& base_url) {
  auto read = json::from_value<ReleaseEnvelope>(response);
  if (!read) return fail(RejectionCode::manifest_invalid);
  ReleaseEnvelope envelope = std::move(*read);
  if (envelope.schema_version != 1) return fail(RejectionCode::manifest_schema_unsupported);
  if (envelope.channel != channel_name(channel)) return fail(RejectionCode::channel_mismatch);
  if (envelope.package.kind != "nsis" || envelope.package.target != "windows" || envelope.package.arch != "x86_64")
    return fail(RejectionCode::package_target_mismatch);
  auto version = semver::parse(envelope.version);
  if (!version) return fail(RejectionCode::version_invalid);
  // With 1.4.0 running, an offer of 1.4.0 ends here, 1.3.9 ends at the next line as a downgrade,
  // and 1.4.1 goes on.
  if (*version == running) return fail(RejectionCode::same_version);
  if (*version < running) return fail(RejectionCode::downgrade_rejected);
  if (is_blank(envelope.signature)) return fail(RejectionCode::signature_missing);
  // same_origin alone would accept http against an http base URL, so the scheme is tested on its
  // own.
  if (envelope.url.scheme != "https") return fail(RejectionCode::artifact_origin_mismatch);
  if (!same_origin(envelope.url, base_url)) return fail(RejectionCode::artifact_origin_mismatch);
  // The path is built from the envelope's own version text, so a URL that points to another
  // version's installer is refused even on the right origin.
  if (envelope.url.pathname() != artifact_path(envelope.version)) return fail(RejectionCode::artifact_url_invalid);
  // Neither the origin nor the path comparison looks at the query or the fragment, so each gets
  // its own test.
  if (envelope.url.query) return fail(RejectionCode::artifact_url_invalid);
  if (envelope.url.fragment) return fail(RejectionCode::artifact_url_invalid);
  return envelope;
}

}  // namespace brisel::launcher
