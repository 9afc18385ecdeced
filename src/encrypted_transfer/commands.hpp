#pragma once
// The page's transfer-core commands (encrypted_transfer/commands.cpp).

namespace brisel::commands {
struct CommandTable;
}

namespace brisel::encrypted_transfer {

// The page's command rows of this module.
const commands::CommandTable& command_table();

}  // namespace brisel::encrypted_transfer
