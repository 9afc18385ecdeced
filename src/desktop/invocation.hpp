#pragma once
// One page call of a named command: its name and JSON arguments, the calling window and web
// view, the origin and the grants that allowed it, and a reply channel that is answered exactly
// once. An invocation that is dropped unanswered rejects the call.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "desktop/application.hpp"
#include "desktop/permissions.hpp"

namespace brisel::desktop {

// Where the reply goes: the web view's script-message reply or the test HTTP bridge. Called
// at most once per invocation, from any thread.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void resolve(std::string json_text) = 0;
  virtual void reject(std::string json_text) = 0;
};

class Invocation {
 public:
  Invocation(App app, std::string command, std::string args_json, std::string window_label, std::string webview_label,
             CallOrigin origin, std::vector<CommandGrant> grants, std::shared_ptr<ReplySink> sink);
  Invocation(Invocation&&) noexcept;
  Invocation& operator=(Invocation&&) noexcept;
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;
  ~Invocation();

  std::string_view command() const;
  // The arguments object as the page sent it (an object; {} when the page sent none).
  const nlohmann::json& args() const;
  std::string_view window_label() const;
  std::string_view webview_label() const;
  const CallOrigin& origin() const;
  const std::vector<CommandGrant>& grants() const;
  App& app();

  // The calling window, when it still exists (main thread only).
  std::optional<Window> window() const;

  // Replies; the first one wins and later ones are ignored.
  void resolve_json(std::string json_text);
  void resolve(const nlohmann::json& value);
  void reject_json(std::string json_text);
  void reject(const nlohmann::json& value);
  void reject_message(std::string_view message);  // rejects with a JSON string
  bool answered() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace brisel::desktop
