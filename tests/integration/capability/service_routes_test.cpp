// The production-service stand-in's device capability routes: what a publication must hold
// before the service keeps it, and the publication it gives back.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "fakes/production_service/production_service.hpp"

namespace {

using nlohmann::json;

json good_snapshot() {
  return {{"schema_version", 2},
          {"device", {{"device_id", "dev_a"}, {"owner_user_id", "usr_a"}, {"label", "Studio"}}},
          {"os", {{"name", "Linux"}, {"version", "6"}, {"architecture", "x86_64"}}},
          {"daws", json::array({{{"name", "FL Studio"}, {"version", "21.2"}}})},
          {"plugins", json::array({{{"name", "Synth"}, {"format", "vst3"}}, {{"name", "Comp"}, {"format", "vst2"}}})},
          {"plugin_inventory_scanned", true},
          {"captured_at", "2026-03-01T10:00:00Z"}};
}

TEST(CapabilityServiceRoutes, PublicationIsCheckedKeptAndGivenBack) {
  auto service = brisel::fakes::ProductionService::start();
  const std::string token =
      service->control("/__control/sessions", {{"user_id", "usr_a"}, {"device_id", "dev_a"}})["access_token"];
  const std::string other =
      service->control("/__control/sessions", {{"user_id", "usr_b"}, {"device_id", "dev_b"}})["access_token"];
  const std::string path = "/v1/devices/dev_a/capability";

  int status = 0;
  json reply = service->call("GET", path, token, nullptr, &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(reply["error"]["code"], "capability_not_found");

  struct Case {
    const char* name;
    json snapshot;
    const char* code;
  };
  // Each call starts from a fresh good snapshot, so changes do not add up. Assigning through a
  // JSON pointer creates a member that is not there yet, which is how the path rows below get
  // their extra key.
  auto with = [](const json::json_pointer& at, json value) {
    json s = good_snapshot();
    s[at] = std::move(value);
    return s;
  };
  // The member is erased here because with() can set a value, even null, but cannot take a member
  // away.
  json without_daws = good_snapshot();
  without_daws.erase("daws");
  // The version has to be the number 2: both 3 and the text "2" are refused with the same code.
  const Case refused[] = {
      {"schema 3", with(json::json_pointer("/schema_version"), 3), "unsupported_capability"},
      {"schema as text", with(json::json_pointer("/schema_version"), "2"), "unsupported_capability"},
      {"another device", with(json::json_pointer("/device/device_id"), "dev_b"), "capability_device_mismatch"},
      {"another owner", with(json::json_pointer("/device/owner_user_id"), "usr_b"), "capability_device_mismatch"},
      {"no owner", with(json::json_pointer("/device/owner_user_id"), nullptr), "capability_device_mismatch"},
      {"a plug-in path", with(json::json_pointer("/plugins/0/path"), "/usr/lib/vst3/Synth.vst3"),
       "private_capability_data"},
      {"an install path deep down", with(json::json_pointer("/daws/0/install_path"), "/opt/fl"),
       "private_capability_data"},
      {"no daws", without_daws, "invalid_capability"},
      {"plugins not a list", with(json::json_pointer("/plugins"), json::object()), "invalid_capability"},
      {"not an object", json::array(), "invalid_capability"},
  };
  for (const auto& c : refused) {
    reply = service->call("PUT", path, token, {{"snapshot", c.snapshot}}, &status);
    EXPECT_GE(status, 400) << c.name;
    EXPECT_EQ(reply["error"]["code"], c.code) << c.name << ": " << reply;
  }
  reply = service->call("GET", path, token, nullptr, &status);
  EXPECT_EQ(reply["error"]["code"], "capability_not_found") << "nothing refused was kept";

  // A member whose name only ends in "path" without the underscore is no path.
  json kept = with(json::json_pointer("/plugins/1/xpath"), "fine");
  reply = service->call("PUT", path, token, {{"snapshot", kept}}, &status);
  ASSERT_EQ(status, 200) << reply;
  const json publication = reply["data"];
  EXPECT_EQ(publication["daw_count"], 1);
  EXPECT_EQ(publication["plugin_count"], 2);
  EXPECT_EQ(publication["captured_at"], "2026-03-01T10:00:00Z");
  EXPECT_EQ(publication["schema_version"], 2);
  EXPECT_TRUE(publication["published_at"].is_string());
  EXPECT_FALSE(publication.contains("snapshot")) << "the owner's publication carries its facts, not the snapshot";

  reply = service->call("GET", path, token, nullptr, &status);
  EXPECT_EQ(status, 200);
  // Reading gives the same object as publishing did, published_at included, so a read must not
  // renew that time.
  EXPECT_EQ(reply["data"], publication);

  // Another user can neither publish for this device nor read its publication.
  json theirs = good_snapshot();
  // The owner is set to the caller's own user, so the snapshot and the session agree on it; what
  // remains is that dev_a is not a device of usr_b. The answer is device_not_found although a
  // publication exists by now.
  theirs["device"]["owner_user_id"] = "usr_b";
  reply = service->call("PUT", path, other, {{"snapshot", theirs}}, &status);
  EXPECT_EQ(reply["error"]["code"], "device_not_found");
  reply = service->call("GET", path, other, nullptr, &status);
  EXPECT_EQ(reply["error"]["code"], "device_not_found");
}

}  // namespace
