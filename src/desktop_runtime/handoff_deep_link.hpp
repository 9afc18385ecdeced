#pragma once
// Handoff deep links: "brisel://handoff/BH1-XXXX-XXXX-XXXX-XXXX" brings a handoff code to the
// client. The recogniser is pure (the launcher carries the same rules); the pending link waits
// in PendingHandoffState until the page takes it, and a link from a later start is handed to
// the page at once with the event "desktop:handoff-link".

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/result.hpp"
#include "core/runtime/poisonable_mutex.hpp"

namespace brisel::desktop {
class App;
}

namespace brisel::handoff_deep_link {

inline constexpr std::string_view handoff_link_event = "desktop:handoff-link";
inline constexpr std::string_view pending_unavailable_message = "The pending Handoff context is unavailable.";

struct HandoffLink {
  std::string code;  // canonical: upper case, "BH1-XXXX-XXXX-XXXX-XXXX"
  friend bool operator==(const HandoffLink&, const HandoffLink&) = default;
};

// {"code":"BH1-..."}
std::string handoff_link_json(const HandoffLink& link);

// Whether a text is a canonical handoff code (23 characters, "BH1", "-" at 3, 8, 13 and 18, and
// one of 2-9, A-Z without I and O elsewhere).
bool is_canonical_handoff_code(std::string_view code);

// The link of a text that is a valid handoff deep link; nothing otherwise.
std::optional<HandoffLink> parse_handoff_link(std::string_view text);
// The link of the first argument that is one.
std::optional<HandoffLink> find_handoff_link(std::span<const std::string> args);
// The first argument that is a link, exactly as written.
std::optional<std::string> find_handoff_deep_link(std::span<const std::string> args);

class PendingHandoffState {
 public:
  explicit PendingHandoffState(std::optional<HandoffLink> link = std::nullopt) : link_(std::move(link)) {}
  // From the process arguments (program path first): the first valid link, or none.
  static PendingHandoffState from_args(std::span<const std::string> args) {
    return PendingHandoffState(find_handoff_link(args));
  }

  runtime::PoisonableMutex<std::optional<HandoffLink>>& slot() { return link_; }

 private:
  runtime::PoisonableMutex<std::optional<HandoffLink>> link_;
};

// Moves the pending link out, leaving none; a poisoned lock fails with the bare sentence above.
Result<std::optional<HandoffLink>, std::string> take_pending_handoff_link(PendingHandoffState& state);
// Stores the link (replacing an older one; skipped when the lock is poisoned).
void store_pending_handoff_link(PendingHandoffState& state, HandoffLink link);

}  // namespace brisel::handoff_deep_link

namespace brisel::commands {
struct CommandTable;
}

namespace brisel::handoff_deep_link {

// The page's command rows of this module.
const commands::CommandTable& command_table();

}  // namespace brisel::handoff_deep_link

template <>
struct brisel::json::RecordTraits<brisel::handoff_deep_link::HandoffLink> {
  static constexpr std::string_view name = "HandoffLink";
  static constexpr auto fields = std::tuple{json::field("code", &brisel::handoff_deep_link::HandoffLink::code)};
  static constexpr json::Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = false;
};
