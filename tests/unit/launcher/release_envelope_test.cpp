// The release envelope's reader and its checks, in their order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "launcher/release_envelope.hpp"

namespace brisel::launcher {
namespace {

using nlohmann::json;

// The path spells target, architecture, kind and version in that order, and good() repeats the
// same four values in its package and version. Change one side without the other and the rows that
// expect "ok" fail.
const char* const kArtifact = "https://updates.example/v1/updates/desktop/windows/x86_64/nsis/1.5.0/download";

// Builds the one accepted body that the rows below break in one place. The keys notes and
// platforms belong to no envelope check, so the "ok" row for this body also shows that unknown
// keys are tolerated.
json good() {
  return json{{"schema_version", 1},
              {"channel", "production"},
              {"version", "1.5.0"},
              {"url", kArtifact},
              {"signature", "c2ln"},
              {"package", {{"kind", "nsis"}, {"target", "windows"}, {"arch", "x86_64"}}},
              // the updater's own keys stand beside the envelope's
              {"notes", "x"},
              {"platforms", {{"windows-x86_64-nsis", {{"url", kArtifact}, {"signature", "c2ln"}}}}}};
}

// Replaces a top-level member in a fresh copy, so rows cannot affect each other. Passing "package"
// swaps the whole nested object, which is why those rows spell out kind, target and arch again.
json with(std::string key, json value) {
  json j = good();
  j[key] = std::move(value);
  return j;
}
// Erasing a key that is not there does nothing, so a misspelled key would leave the body valid and
// the row would get "ok".
json without(std::string key) {
  json j = good();
  j.erase(key);
  return j;
}
// The tail starts at the version segment. Origin, target, architecture and kind stay right, so a
// row built with it can fail only on the version or on what follows it.
std::string artifact(std::string_view tail) {
  return "https://updates.example/v1/updates/desktop/windows/x86_64/nsis/" + std::string(tail);
}

// Runs the validator against a fixed origin and the production channel, and turns the result into
// text so that one table can hold both acceptances and rejections.
std::string check(const json& body, std::string_view running = "1.4.0") {
  auto base = url::parse("https://updates.example/");
  // A running version that cannot be parsed becomes the default Version here, before the validator
  // sees it.
  auto version = semver::parse(running).value_or(semver::Version{});
  auto got = validate_release_envelope(brisel::json::Value(body), UpdateChannel::production, version, *base);
  return got ? "ok" : std::string(rejection_code_text(got.error()));
}

// The validator reports one code, the first check that fails. Rows that change only the version
// keep the URL of 1.5.0 and still get a version code, so the version checks must come before the
// path check.
TEST(ReleaseEnvelope, ChecksInOrder) {
  // The positional form of the envelope: schema version, channel, version, url, signature,
  // package. The nested package array runs kind, target, arch, so swapping its first two strings
  // is still readable and fails later, as a target mismatch.
  json arrayed = json::array({1, "production", "1.5.0", kArtifact, "c2ln", json::array({"nsis", "windows", "x86_64"})});
  // The schema version must be an integer that fits 32 unsigned bits: 4294967295 is read and then
  // refused as unsupported, while 4294967296, -1 and 1.0 already make the manifest invalid.
  const std::vector<std::pair<json, std::string>> cases = {
      {good(), "ok"},
      {with("package", json::array({"nsis", "windows", "x86_64"})), "ok"},
      {arrayed, "ok"},
      {with("package", json::array({"windows", "nsis", "x86_64"})), "package_target_mismatch"},
      {with("package", json::array({"nsis", "windows"})), "manifest_invalid"},
      {with("package", json::array({"nsis", "windows", "x86_64", "x"})), "manifest_invalid"},
      {json::array({1, "production", "1.5.0", kArtifact, "c2ln"}), "manifest_invalid"},
      {json("text"), "manifest_invalid"},
      {json(nullptr), "manifest_invalid"},
      {without("package"), "manifest_invalid"},
      {with("signature", nullptr), "manifest_invalid"},
      {with("schema_version", 1.0), "manifest_invalid"},
      {with("schema_version", -1), "manifest_invalid"},
      {with("schema_version", 4294967296ull), "manifest_invalid"},
      {with("schema_version", "1"), "manifest_invalid"},
      {with("url", "/relative"), "manifest_invalid"},
      {with("schema_version", 2), "manifest_schema_unsupported"},
      {with("schema_version", 4294967295ull), "manifest_schema_unsupported"},
      {with("channel", "Production"), "channel_mismatch"},
      {with("package", {{"kind", "NSIS"}, {"target", "windows"}, {"arch", "x86_64"}}), "package_target_mismatch"},
      {with("package", {{"kind", "nsis"}, {"target", "windows"}, {"arch", "x64"}}), "package_target_mismatch"},
      {with("version", "v1.5.0"), "version_invalid"},
      {with("version", "1.5"), "version_invalid"},
      {with("version", "01.5.0"), "version_invalid"},
      {with("version", "1.5.0-"), "version_invalid"},
      {with("version", " 1.5.0"), "version_invalid"},
      {with("version", "1.4.0"), "same_version"},
      // same version and no signature: the earlier check decides
      {[] {
         // The body has two faults, a version equal to the running 1.4.0 and an empty signature.
         json j = with("version", "1.4.0");
         j["signature"] = "";
         return j;
       }(),
       "same_version"},
      {with("version", "1.3.9"), "downgrade_rejected"},
      {with("version", "1.4.0-rc.1"), "downgrade_rejected"},
      {with("signature", ""), "signature_missing"},
      {with("signature", " \t\r\n\u00a0\u3000"), "signature_missing"},
      {with("url", "http://updates.example/v1/updates/desktop/windows/x86_64/nsis/1.5.0/download"),
       "artifact_origin_mismatch"},
      {with("url", "https://other.example/v1/updates/desktop/windows/x86_64/nsis/1.5.0/download"),
       "artifact_origin_mismatch"},
      {with("url", "https://updates.example:8443/v1/updates/desktop/windows/x86_64/nsis/1.5.0/download"),
       "artifact_origin_mismatch"},
      {with("url", "https://UPDATES.example:443/v1/updates/desktop/windows/x86_64/nsis/1.5.0/download"), "ok"},
      {with("url", artifact("1.5.0/download/")), "artifact_url_invalid"},
      {with("url", artifact("1.5.0/Download")), "artifact_url_invalid"},
      {with("url", artifact("1.6.0/download")), "artifact_url_invalid"},
      {with("url", artifact("1.5.0/download?")), "artifact_url_invalid"},
      {with("url", artifact("1.5.0/download#")), "artifact_url_invalid"},
      {with("url", artifact("x/../1.5.0/download")), "ok"},
  };
  for (const auto& [body, code] : cases) {
    // EXPECT_EQ goes on after a failure, so the trace is what ties a message to its row.
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(check(body), code);
  }
}

// Each body changes version and URL together, because the path must name the same version, build
// metadata included, to get as far as "ok".
TEST(ReleaseEnvelope, VersionsAreComparedWithTheirBuildMetadata) {
  json v = with("version", "1.4.0+7");
  v["url"] = artifact("1.4.0+7/download");
  EXPECT_EQ(check(v, "1.4.0"), "ok");
  json a = with("version", "1.4.0+a");
  a["url"] = artifact("1.4.0+a/download");
  // The two differ only after the plus sign. "a" sorts before "b", so the offer counts as older,
  // not as the same version.
  EXPECT_EQ(check(a, "1.4.0+b"), "downgrade_rejected");
  // A running version that does not parse counts as 0.0.0.
  json zero = with("version", "0.0.0");
  zero["url"] = artifact("0.0.0/download");
  EXPECT_EQ(check(zero, "not a version"), "same_version");
  json pre = with("version", "0.0.0-alpha");
  pre["url"] = artifact("0.0.0-alpha/download");
  // A pre-release sorts before its release, so 0.0.0-alpha is below even the fallback version
  // 0.0.0.
  EXPECT_EQ(check(pre, "not a version"), "downgrade_rejected");
  EXPECT_EQ(check(good(), "not a version"), "ok");
}

// The code's text is part of the sentence, so renaming a code changes this message too.
TEST(ReleaseEnvelope, RejectionMessage) {
  EXPECT_EQ(manifest_rejection_message(RejectionCode::artifact_url_invalid),
            "The update manifest was rejected (artifact_url_invalid).");
}

}  // namespace
}  // namespace brisel::launcher
