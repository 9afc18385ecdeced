// The page's command for a Handoff link that arrived before the page was ready.

#include "desktop/command_binding.hpp"
#include "desktop_runtime/handoff_deep_link.hpp"

namespace brisel::handoff_deep_link {

const commands::CommandTable& command_table() {
  using commands::row;
  using enum commands::Execution;
  static constexpr commands::CommandRow rows[] = {
      row<&take_pending_handoff_link>("take_pending_handoff", sync, {"state"}),
  };
  static constexpr commands::CommandTable table{"handoff_deep_link", nullptr, rows};
  return table;
}

}  // namespace brisel::handoff_deep_link
