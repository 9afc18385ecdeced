#pragma once
// Termination signals as a request to quit: the signal a session sends its programs when it
// ends, Ctrl+C and a closed terminal, handled on the main thread.

#include <functional>

namespace brisel::desktop {

// Runs `handler` on the main thread each time the process receives SIGTERM, SIGINT or SIGHUP,
// in place of their default of ending the process at once. Call it on the main thread; the
// handler runs once the main loop runs.
void on_termination_signals(std::function<void()> handler);

}  // namespace brisel::desktop
