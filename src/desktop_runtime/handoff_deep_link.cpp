#include "desktop_runtime/handoff_deep_link.hpp"

#include "core/url.hpp"

namespace brisel::handoff_deep_link {

namespace {

bool is_code_character(char c) { return (c >= '2' && c <= '9') || (c >= 'A' && c <= 'Z' && c != 'I' && c != 'O'); }

}  // namespace

std::string handoff_link_json(const HandoffLink& link) { return json::write_compact(link); }

bool is_canonical_handoff_code(std::string_view code) {
  if (code.size() != 23 || !code.starts_with("BH1")) return false;
  for (std::size_t i = 3; i < code.size(); ++i) {
    const bool dash_position = i == 3 || i == 8 || i == 13 || i == 18;
    if (dash_position ? code[i] != '-' : !is_code_character(code[i])) return false;
  }
  return true;
}

std::optional<HandoffLink> parse_handoff_link(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return std::nullopt;
  const url::Url& u = *parsed;
  if (u.scheme != "brisel") return std::nullopt;
  if (!u.host || *u.host != "handoff") return std::nullopt;
  if (u.port) return std::nullopt;
  if (!u.username.empty() || !u.password.empty()) return std::nullopt;
  if (u.query || u.fragment) return std::nullopt;
  if (u.opaque_path || u.path.size() != 1) return std::nullopt;
  std::string segment = u.path.front();
  if (segment.find('%') != std::string::npos) return std::nullopt;
  for (char& c : segment) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (!is_canonical_handoff_code(segment)) return std::nullopt;
  return HandoffLink{std::move(segment)};
}

std::optional<HandoffLink> find_handoff_link(std::span<const std::string> args) {
  for (const auto& arg : args) {
    if (auto link = parse_handoff_link(arg)) return link;
  }
  return std::nullopt;
}

std::optional<std::string> find_handoff_deep_link(std::span<const std::string> args) {
  for (const auto& arg : args) {
    if (parse_handoff_link(arg)) return arg;
  }
  return std::nullopt;
}

Result<std::optional<HandoffLink>, std::string> take_pending_handoff_link(PendingHandoffState& state) {
  auto guard = state.slot().lock();
  if (guard.poisoned()) return fail(std::string(pending_unavailable_message));
  return std::exchange(*guard, std::nullopt);
}

void store_pending_handoff_link(PendingHandoffState& state, HandoffLink link) {
  auto guard = state.slot().lock();
  if (guard.poisoned()) return;
  *guard = std::move(link);
}

}  // namespace brisel::handoff_deep_link
