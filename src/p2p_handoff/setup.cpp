#include "p2p_handoff/setup.hpp"

#include "desktop/application.hpp"
#include "p2p_handoff/runtime.hpp"
#include "platform/known_folders.hpp"

namespace brisel::p2p_handoff {

Status<std::string> recover_p2p_handoff_custody(desktop::App& app) {
  auto runtime = app.state<HandoffP2pRuntime>();
  auto local = platform::local_data_dir(app.context().identifier);
  if (!runtime || !local) return fail(p2p_outcome_unknown().message);
  CustodyDisk disk = CustodyDisk::real(*local);
  // The start fails; its error names what could not be done, where and why, so that the user
  // can mend it (the same line went to standard error).
  if (auto recovered = recover_p2p_handoff_custody(runtime->custody(), disk); !recovered) {
    std::string text = recovered.error().message;
    if (!disk.failure_detail.empty()) text += " (" + disk.failure_detail + ")";
    return fail(std::move(text));
  }
  return {};
}

}  // namespace brisel::p2p_handoff
