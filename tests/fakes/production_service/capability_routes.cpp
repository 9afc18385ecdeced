// A device's published capability: PUT checks the snapshot as the service would (schema,
// device and owner, no path-like members, the members the comparison needs) and GET gives the
// publication back. The people routes read the stored snapshot for collaborators.
#include "service.hpp"

namespace brisel::fakes {

namespace {

// A member named "path" or ending in "_path", at any depth.
bool holds_private_path(const json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (key == "path" || (key.size() > 5 && key.ends_with("_path"))) return true;
      if (holds_private_path(member)) return true;
    }
  } else if (value.is_array()) {
    for (auto& item : value)
      if (holds_private_path(item)) return true;
  }
  return false;
}

// The reason the service refuses this snapshot from this caller for this device, if any.
std::optional<std::string> refusal(const json& snapshot, const std::string& device_id, const std::string& user_id) {
  if (!snapshot.is_object()) return "invalid_capability";
  const json& schema = snapshot.contains("schema_version") ? snapshot["schema_version"] : json();
  if (!schema.is_number_unsigned() || (schema.get<std::uint64_t>() != 1 && schema.get<std::uint64_t>() != 2))
    return "unsupported_capability";
  const json& device = snapshot.contains("device") ? snapshot["device"] : json();
  if (!device.is_object() || !device.contains("device_id") || device["device_id"] != device_id ||
      !device.contains("owner_user_id") || device["owner_user_id"] != user_id)
    return "capability_device_mismatch";
  if (holds_private_path(snapshot)) return "private_capability_data";
  if (!snapshot.contains("daws") || !snapshot["daws"].is_array() || !snapshot.contains("plugins") ||
      !snapshot["plugins"].is_array() || !snapshot.contains("os") || !snapshot["os"].is_object() ||
      (snapshot.contains("captured_at") && !snapshot["captured_at"].is_string() && !snapshot["captured_at"].is_null()))
    return "invalid_capability";
  return std::nullopt;
}

json publication_json(const Device& device) {
  const json& snapshot = *device.capability;
  return {{"device_id", device.id},
          {"daw_count", snapshot["daws"].size()},
          {"plugin_count", snapshot["plugins"].size()},
          {"published_at", rfc3339(device.capability_published_at)},
          {"captured_at", snapshot.value("captured_at", json())},
          {"schema_version", snapshot["schema_version"]}};
}

}  // namespace

void register_capability_routes(Service& service) {
  service.route("PUT", R"(/v1/devices/([A-Za-z0-9_-]+)/capability)", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    auto body = ctx.json_body();
    if (!body) return;
    auto it = ctx.state().devices.find(ctx.param(1));
    if (it == ctx.state().devices.end() || it->second.user_id != session->user_id)
      return ctx.error(404, "device_not_found");
    if (!body->is_object() || !body->contains("snapshot")) return ctx.error(400, "invalid_capability");
    if (auto code = refusal((*body)["snapshot"], it->first, session->user_id))
      return ctx.error(*code == "capability_device_mismatch" ? 409 : 422, *code);
    it->second.capability = (*body)["snapshot"];
    it->second.capability_published_at = ctx.now();
    ctx.data(200, publication_json(it->second));
  });

  service.route("GET", R"(/v1/devices/([A-Za-z0-9_-]+)/capability)", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    auto it = ctx.state().devices.find(ctx.param(1));
    if (it == ctx.state().devices.end() || it->second.user_id != session->user_id)
      return ctx.error(404, "device_not_found");
    if (!it->second.capability) return ctx.error(404, "capability_not_found");
    ctx.data(200, publication_json(it->second));
  });
}

}  // namespace brisel::fakes
