#pragma once
// The page commands of peer-to-peer custody that need no transport: the retained list and the
// discard of one retained handoff.

namespace brisel::commands {
struct CommandTable;
}

namespace brisel::p2p_handoff {

const commands::CommandTable& custody_command_table();

}  // namespace brisel::p2p_handoff
