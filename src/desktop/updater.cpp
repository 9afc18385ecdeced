/*
 * Covers the local steps of a self-update, from settings to the started installer. The facility
 * reads the default endpoints and key when the app is built; an `Updater` then holds one endpoint,
 * decoded key and target, and gives the address to ask. `read_update_offer` turns the answer into
 * a version, a download address and a signature. The caller fetches the bytes and must pass them
 * through `verify` before `start_installer`, which itself looks only at their first characters.
 * Failures come back as texts, not exceptions.
 */
#include "desktop/updater.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::desktop {

namespace {

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again: "a" to "aa" in "a-a" gives "aa-aa". `from` must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// `where` is appended to the message as it stands, so it is empty or starts with a space.
Result<std::string, std::string> string_member(const nlohmann::json& object, const char* key, const char* where) {
  auto it = object.find(key);
  if (it == object.end()) return fail(std::string("the update response has no `") + key + "`" + where);
  if (!it->is_string()) return fail(std::string("the update response's `") + key + "`" + where + " is not a string");
  return it->get<std::string>();
}

}  // namespace

Result<UpdaterSettings, std::string> read_updater_settings(const std::string* settings_json) {
  UpdaterSettings out;
  if (settings_json == nullptr) return out;
  // With exceptions off, broken JSON gives a discarded value, which is no object and so fails in
  // the next check. Absent members keep their empty defaults and unknown ones are ignored.
  auto tree = nlohmann::json::parse(*settings_json, nullptr, false);
  if (!tree.is_object()) return fail(std::string("the updater settings are not a JSON object"));
  if (auto it = tree.find("endpoints"); it != tree.end()) {
    if (!it->is_array()) return fail(std::string("the updater's endpoints are not a list"));
    for (const auto& e : *it) {
      if (!e.is_string()) return fail(std::string("an updater endpoint is not a text"));
      out.endpoints.push_back(e.get<std::string>());
    }
  }
  if (auto it = tree.find("pubkey"); it != tree.end()) {
    if (!it->is_string()) return fail(std::string("the updater's public key is not a text"));
    out.pubkey = it->get<std::string>();
  }
  return out;
}

Status<Error> UpdaterFacility::on_build(App& app) {
  auto settings = read_updater_settings(app.context().plugin("updater"));
  if (!settings) return fail(Error{"updater_settings", settings.error()});
  defaults_ = std::move(*settings);
  return {};
}

Result<UpdateOffer, std::string> read_update_offer(const json::Value& body, std::string_view target,
                                                   std::string current_version) {
  const nlohmann::json& tree = body.tree();
  if (!tree.is_object()) return fail(std::string("the update response is not a JSON object"));
  UpdateOffer offer;
  offer.current_version = std::move(current_version);
  // "name" counts only when "version" is absent; a "version" of the wrong type is an error, not a
  // reason to fall back.
  if (tree.contains("version")) {
    BRISEL_TRY(offer.version, string_member(tree, "version", ""));
  } else if (tree.contains("name")) {
    BRISEL_TRY(offer.version, string_member(tree, "name", ""));
  } else {
    return fail(std::string("the update response has no `version`"));
  }
  if (offer.version.empty()) return fail(std::string("the update response's `version` is empty"));
  // A null date counts as no date. A valid one is kept as its original text.
  if (auto it = tree.find("pub_date"); it != tree.end() && !it->is_null()) {
    if (!it->is_string() || !time::parse_rfc3339(it->get<std::string>()))
      return fail(std::string("the update response's `pub_date` is not an RFC 3339 date and time"));
    offer.pub_date = it->get<std::string>();
  }
  std::string url_text;
  // The presence of "platforms" decides the form: if it lacks the target, the offer fails even
  // when a top-level "url" exists.
  if (auto it = tree.find("platforms"); it != tree.end()) {
    if (!it->is_object()) return fail(std::string("the update response's `platforms` is not an object"));
    auto entry = it->find(std::string(target));
    if (entry == it->end() || !entry->is_object())
      return fail("the update response has no entry for the target `" + std::string(target) + "`");
    BRISEL_TRY(url_text, string_member(*entry, "url", " for the target"));
    BRISEL_TRY(offer.signature, string_member(*entry, "signature", " for the target"));
  } else {
    BRISEL_TRY(url_text, string_member(tree, "url", ""));
    BRISEL_TRY(offer.signature, string_member(tree, "signature", ""));
  }
  auto parsed = url::parse(url_text);
  if (!parsed) return fail("the update response's download URL is not a valid URL: " + url_text);
  offer.download_url = std::move(*parsed);
  offer.body = body;
  return offer;
}

// The key is decoded before the object is made, so a bad key is reported here and not at the first
// `verify`.
Result<Updater, std::string> Updater::create(url::Url endpoint, std::string public_key, std::string target) {
  auto key = minisign::decode_public_key(public_key);
  if (!key) return fail(key.error());
  Updater u;
  u.endpoint_ = std::move(endpoint);
  u.key_ = *key;
  u.target_ = std::move(target);
  return u;
}

std::string Updater::check_url(std::string_view current_version) const {
  std::string text = endpoint_.href();
  // The placeholder is looked for in both spellings, since the braces may stand percent-encoded in
  // the address text.
  text = replace_all(std::move(text), "{{current_version}}", current_version);
  return replace_all(std::move(text), "%7B%7Bcurrent_version%7D%7D", current_version);
}

Status<std::string> Updater::verify(std::string_view bytes, std::string_view signature_base64) const {
  auto signature = minisign::decode_signature(signature_base64);
  if (!signature) return fail(signature.error());
  return minisign::verify(key_, *signature, bytes);
}

Status<std::string> start_installer(std::string_view bytes, std::vector<std::string> args,
                                    platform::Environment environment,
                                    std::optional<std::filesystem::path> working_dir) {
  // The literal is split because "\x7fELF" would read the E as a further hex digit of the escape.
  if (!(bytes.starts_with("\x7f"
                          "ELF") ||
        bytes.starts_with("#!")))
    return fail(std::string("the downloaded update is not an installer program"));
  // No MFD_CLOEXEC: an interpreter named by "#!" opens the program through its descriptor.
  const int fd = ::memfd_create("Brisel Installer", MFD_ALLOW_SEALING);
  if (fd < 0) return fail(std::string("the installer could not be held in memory: ") + std::strerror(errno));
  // Closes the descriptor on every return below, failures included.
  platform::UniqueFd owned(fd);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the bytes, so the loop goes on from `done`. A result of 0
    // counts as failure, or the loop could spin without progress.
    if (n <= 0) return fail(std::string("the installer could not be held in memory: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  // The seals come after the last write, since they forbid writing and resizing; F_SEAL_SEAL then
  // fixes the set of seals. Mode 0500 lets the owner read and execute the file.
  if (::fchmod(fd, 0500) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return fail(std::string("the installer could not be sealed: ") + std::strerror(errno));
  platform::Command command{"Brisel Installer", std::move(args), std::move(environment), std::move(working_dir)};
  // The descriptor is only lent: `owned` keeps it open until `start_detached` has returned.
  command.program_fd = fd;
  if (auto started = platform::start_detached(command); !started) return fail(started.error().message);
  return {};
}

}  // namespace brisel::desktop
