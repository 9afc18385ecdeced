#pragma once
// The page permission table: which framework commands ("plugin:<plug-in>|<command>") a page may
// call, from which window or web view and from which kind of origin. The program's own commands
// go to its handler when they come from a local page and the table does not check them.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::desktop {

struct CommandGrant {
  enum class Context { local, remote };
  Context context = Context::local;
  std::string remote_url_pattern;     // glob over the page URL, for remote grants
  std::vector<std::string> windows;   // glob patterns over the calling window's label
  std::vector<std::string> webviews;  // glob patterns over the calling web view's label
  friend bool operator==(const CommandGrant&, const CommandGrant&) = default;
};

struct PagePermissions {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  bool check_application_commands = false;
};

// Where a page call comes from: a page the program serves itself, or a remote address.
struct CallOrigin {
  bool local = true;
  std::string url;
};

// Whole-string glob match: "*" any run, "?" any one character; case-sensitive.
bool glob_match(std::string_view pattern, std::string_view text);

// The grants that allow a framework command for this caller; nothing when it is refused.
std::optional<std::vector<CommandGrant>> authorize_page_call(const PagePermissions& table, std::string_view key,
                                                             std::string_view window, std::string_view webview,
                                                             const CallOrigin& origin);

enum class CallRoute { program, framework };

// The access test of one page call: the program's own command or an allowed framework command,
// or the refusal text "Command <key> not allowed by ACL".
struct AccessDecision {
  bool allowed = false;
  CallRoute route = CallRoute::program;
  std::string refusal;
};
AccessDecision check_page_call(const PagePermissions& table, std::string_view key, std::string_view window,
                               std::string_view webview, const CallOrigin& origin);

std::string acl_refusal(std::string_view key);

}  // namespace brisel::desktop
