/*
 * Decides whether a page may call a command and whether the program or the framework handles it.
 * check_page_call lets unchecked local program commands through at once and sends the rest to
 * authorize_page_call, which keeps the grants whose origin and label patterns fit the caller.
 */
#include "desktop/permissions.hpp"

namespace brisel::desktop {

// Scans once and remembers only the latest star. On a mismatch that star takes in one more
// character and matching resumes after it: for "a*c" and "abcc" the star first covers "b", then
// "bc", and the final "c" matches.
bool glob_match(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

bool any_match(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& p : patterns) {
    if (glob_match(p, label)) return true;
  }
  return false;
}

// Origin kinds never mix: a local grant ignores the URL, and a remote one needs a remote origin
// whose URL fits its pattern.
bool context_matches(const CommandGrant& grant, const CallOrigin& origin) {
  if (grant.context == CommandGrant::Context::local) return origin.local;
  return !origin.local && glob_match(grant.remote_url_pattern, origin.url);
}

std::vector<CommandGrant> passing(const std::vector<CommandGrant>& grants, std::string_view window,
                                  std::string_view webview, const CallOrigin& origin) {
  std::vector<CommandGrant> out;
  for (const auto& g : grants) {
    if (!context_matches(g, origin)) continue;
    // One matching label is enough, web view or window. A grant with both lists empty matches no
    // caller.
    if (any_match(g.webviews, webview) || any_match(g.windows, window)) out.push_back(g);
  }
  return out;
}

}  // namespace

std::optional<std::vector<CommandGrant>> authorize_page_call(const PagePermissions& table, std::string_view key,
                                                             std::string_view window, std::string_view webview,
                                                             const CallOrigin& origin) {
  // Denial is tested first and by key alone, so it overrides any allowed entry.
  if (table.denied.contains(key)) return std::nullopt;
  auto it = table.allowed.find(key);
  if (it == table.allowed.end()) return std::nullopt;
  auto grants = passing(it->second, window, webview, origin);
  // An empty result becomes nullopt, so a returned list has at least one grant.
  if (grants.empty()) return std::nullopt;
  return grants;
}

std::string acl_refusal(std::string_view key) {
  std::string out = "Command ";
  out += key;
  out += " not allowed by ACL";
  return out;
}

AccessDecision check_page_call(const PagePermissions& table, std::string_view key, std::string_view window,
                               std::string_view webview, const CallOrigin& origin) {
  const bool framework = key.starts_with("plugin:");
  // A remote page does not get this shortcut: its program commands need a matching grant even when
  // the table leaves application commands unchecked.
  if (!framework && origin.local && !table.check_application_commands) return {true, CallRoute::program, {}};
  if (authorize_page_call(table, key, window, webview, origin))
    return {true, framework ? CallRoute::framework : CallRoute::program, {}};
  return {false, framework ? CallRoute::framework : CallRoute::program, acl_refusal(key)};
}

}  // namespace brisel::desktop
