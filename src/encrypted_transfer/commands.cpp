// The page's transfer-core command: the device's transport key, made and registered once.

#include "core/runtime/runtime.hpp"
#include "desktop/command_binding.hpp"
#include "encrypted_transfer/commands.hpp"
#include "encrypted_transfer/failure.hpp"
#include "encrypted_transfer/protocol.hpp"
#include "encrypted_transfer/records.hpp"

namespace brisel::encrypted_transfer {
namespace {

TransferFailure stopped(const runtime::TaskFailure& f) { return transfer_task_stopped(f.message); }

}  // namespace

const commands::CommandTable& command_table() {
  using commands::row;
  using enum commands::Execution;
  static constexpr commands::CommandRow rows[] = {
      // Reads and writes the credential store, and may register the key with the service.
      row<&ensure_transport_key_command>("ensure_transport_key", task_blocking, {"broker"}),
  };
  static constexpr commands::CommandTable table{"encrypted_transfer", &commands::stopped<&stopped>, rows};
  return table;
}

}  // namespace brisel::encrypted_transfer
