#pragma once
// The custody recovery as a step of the client's start, run after the node runtime's recovery
// and before the transfer coordinator: its failure ends the start with the failure's message.

#include <string>

#include "core/result.hpp"

namespace brisel::desktop {
class App;
}

namespace brisel::p2p_handoff {

Status<std::string> recover_p2p_handoff_custody(desktop::App& app);

}  // namespace brisel::p2p_handoff
