/*
 * Joins the subsystems' command tables into one index and answers lookups and dispatch from it.
 * The index is built on first use and kept for the whole run, so the command list and the
 * dispatcher agree. When the joining fails, the list is empty, no name is registered and no
 * invocation is taken over; run in lib.cpp therefore checks the index before it builds the
 * application.
 */
#include "client_shell/command_table.hpp"

#include "desktop/application.hpp"
#include "desktop_runtime/desktop_runtime.hpp"
#include "encrypted_transfer/commands.hpp"
#include "transfer_flows/transfer_commands.hpp"
#include "desktop_runtime/handoff_deep_link.hpp"
#include "local_freeze/commands.hpp"
#include "node_runtime/commands.hpp"
#include "p2p_handoff/commands.hpp"
#include "preferences/preferences.hpp"
#include "capability/commands.hpp"
#include "remote_render/commands.hpp"
#include "project_doctor/commands.hpp"
#include "project_library/commands.hpp"
#include "engine_bridge/project_packaging.hpp"
#include "session_broker/broker.hpp"

namespace brisel::commands {

std::span<const CommandTable* const> client_command_tables() {
  // A new subsystem's table must be added here, or its commands stay unknown to the dispatcher.
  static const CommandTable* const tables[] = {
      &preferences::command_table(),         &desktop_runtime::command_table(),
      &handoff_deep_link::command_table(),   &session_broker::command_table(),
      &project_library::command_table(),     &project_packaging::command_table(),
      &encrypted_transfer::command_table(),  &encrypted_transfer::transfer_flow_command_table(),
      &p2p_handoff::custody_command_table(), &project_doctor::command_table(),
      &capability::command_table(),          &local_freeze::command_table(),
      &remote_render::command_table(),       &node_runtime::command_table(),
  };
  return tables;
}

const Result<CommandIndex, std::string>& client_command_index() {
  // A static local is initialised once, even when several threads call; a failed join is kept as
  // well and not tried again.
  static const Result<CommandIndex, std::string> index = CommandIndex::join(client_command_tables());
  return index;
}

std::span<const CommandInfo> registered_commands() {
  const auto& index = client_command_index();
  return index ? index->commands() : std::span<const CommandInfo>{};
}

bool is_registered(std::string_view name) {
  const auto& index = client_command_index();
  return index && index->find(name) != nullptr;
}

bool command_dispatcher(desktop::Invocation& invocation) {
  const auto& index = client_command_index();
  return index && index->dispatch(invocation);
}

}  // namespace brisel::commands
