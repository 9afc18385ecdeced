#pragma once
// Self-update: the updater's settings (the "updater" plug-in settings of the context: endpoint
// templates and the minisign public key), the reader of an update offer, the signature check of
// a downloaded installer and the start of a verified installer. It has no page calls; the
// network side belongs to the program that drives it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/minisign.hpp"
#include "core/result.hpp"
#include "core/url.hpp"
#include "desktop/application.hpp"
#include "platform/process.hpp"

namespace brisel::desktop {

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

// The settings of an "updater" plug-in settings text; empty settings for none.
Result<UpdaterSettings, std::string> read_updater_settings(const std::string* settings_json);

class UpdaterFacility final : public Facility {
 public:
  std::string_view name() const override { return "updater"; }
  Status<Error> on_build(App& app) override;
  const UpdaterSettings& defaults() const { return defaults_; }

 private:
  UpdaterSettings defaults_;
};

// What a 2xx answer of the update check offers.
struct UpdateOffer {
  std::string version;          // "version", or "name" in its place
  std::string current_version;  // the running version as the check sent it
  url::Url download_url;
  std::string signature;  // base64 of a minisign signature file
  std::optional<std::string> pub_date;
  json::Value body;  // the whole parsed body, which other readers check too
};

// Reads the offer from the parsed body: "version" (or "name"), "pub_date" (RFC 3339),
// "platforms" with the target's "url" and "signature", or top-level "url" and "signature".
Result<UpdateOffer, std::string> read_update_offer(const json::Value& body, std::string_view target,
                                                   std::string current_version);

// An updater for one check: endpoint, key and target. Fails when the key is no minisign public key.
class Updater {
 public:
  static Result<Updater, std::string> create(url::Url endpoint, std::string public_key, std::string target);
  const url::Url& endpoint() const { return endpoint_; }
  const std::string& target() const { return target_; }
  // The endpoint with the version in place of "{{current_version}}" (plain and percent-encoded).
  std::string check_url(std::string_view current_version) const;
  // The downloaded bytes against the offer's signature.
  Status<std::string> verify(std::string_view bytes, std::string_view signature_base64) const;

 private:
  Updater() = default;
  url::Url endpoint_;
  minisign::PublicKey key_;
  std::string target_;
};

// Starts verified installer bytes without writing them anywhere: a sealed in-memory file,
// executed in a new session with the given arguments, environment and working folder. Only
// programs ("\x7fELF" or "#!") are started.
Status<std::string> start_installer(std::string_view bytes, std::vector<std::string> args,
                                    platform::Environment environment,
                                    std::optional<std::filesystem::path> working_dir);

}  // namespace brisel::desktop
