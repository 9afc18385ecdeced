/*
 * Holds the data of one page call and makes sure its reply sink is used at most once. The reply
 * methods, the destructor and the move assignment all have to win State::claim() before they touch
 * the sink, so whichever comes first decides the outcome. The value overloads serialize first and
 * then pass through the JSON-text overloads, which do the claiming.
 */
#include "desktop/invocation.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

namespace brisel::desktop {

struct Invocation::State {
  App app;
  std::string command;
  nlohmann::json args;
  std::string window_label;
  std::string webview_label;
  CallOrigin origin;
  std::vector<CommandGrant> grants;
  std::shared_ptr<ReplySink> sink;
  std::atomic<bool> answered{false};

  // exchange returns the previous value, so exactly one caller sees false and gets true back, even
  // when two threads reply together.
  bool claim() { return !answered.exchange(true); }
};

Invocation::Invocation(App app, std::string command, std::string args_json, std::string window_label,
                       std::string webview_label, CallOrigin origin, std::vector<CommandGrant> grants,
                       std::shared_ptr<ReplySink> sink)
    : state_(std::make_unique<State>()) {
  state_->app = std::move(app);
  state_->command = std::move(command);
  // With exceptions off, malformed text parses to a discarded value. That is not an object, so it
  // becomes {} on the next line, as does valid JSON such as [1].
  state_->args = nlohmann::json::parse(args_json, nullptr, false);
  if (!state_->args.is_object()) state_->args = nlohmann::json::object();
  state_->window_label = std::move(window_label);
  state_->webview_label = std::move(webview_label);
  state_->origin = std::move(origin);
  state_->grants = std::move(grants);
  state_->sink = std::move(sink);
}

// Moving leaves the source's state_ null, so its destructor sends no rejection.
Invocation::Invocation(Invocation&&) noexcept = default;
Invocation& Invocation::operator=(Invocation&& other) noexcept {
  if (this != &other) {
    // The call being overwritten must be answered before its state is replaced, or its page would
    // wait forever.
    if (state_ && state_->claim())
      state_->sink->reject(nlohmann::json("The command " + state_->command + " ended without a reply.").dump());
    state_ = std::move(other.state_);
  }
  return *this;
}

Invocation::~Invocation() {
  if (state_ && state_->claim())
    state_->sink->reject(nlohmann::json("The command " + state_->command + " ended without a reply.").dump());
}

std::string_view Invocation::command() const { return state_->command; }
const nlohmann::json& Invocation::args() const { return state_->args; }
std::string_view Invocation::window_label() const { return state_->window_label; }
std::string_view Invocation::webview_label() const { return state_->webview_label; }
const CallOrigin& Invocation::origin() const { return state_->origin; }
const std::vector<CommandGrant>& Invocation::grants() const { return state_->grants; }
App& Invocation::app() { return state_->app; }

std::optional<Window> Invocation::window() const { return state_->app.get_window(state_->window_label); }

void Invocation::resolve_json(std::string json_text) {
  if (state_->claim()) state_->sink->resolve(std::move(json_text));
}

void Invocation::resolve(const nlohmann::json& value) {
  std::string text;
  try {
    // Strict mode throws on invalid UTF-8. Nothing has been claimed at this point, so the failure
    // can still be reported as a rejection.
    text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    reject_message(e.what());
    return;
  }
  resolve_json(std::move(text));
}

void Invocation::reject_json(std::string json_text) {
  if (state_->claim()) state_->sink->reject(std::move(json_text));
}

void Invocation::reject(const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    reject_message(e.what());
    return;
  }
  reject_json(std::move(text));
}

void Invocation::reject_message(std::string_view message) {
  // Replacing invalid UTF-8 instead of throwing lets this serve as the fallback for failed
  // serialization.
  reject_json(nlohmann::json(std::string(message)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool Invocation::answered() const { return state_->answered.load(); }

}  // namespace brisel::desktop
