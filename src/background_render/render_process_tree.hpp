#pragma once
// Every descendant of a background render's program, followed while it runs and ended with it.
// A descendant that left the program's process group (a new session, say) is still found by
// its parent chain, as long as a refresh saw it before its parent ended.

#include <sys/types.h>

#include <cstddef>
#include <map>

#include "platform/error.hpp"
#include "platform/hidden_desktop.hpp"

namespace brisel::render_process_tree {

inline constexpr std::size_t max_descendants = 4096;

struct RenderProcessTree {
  // The launched program; the tree does not own its handle.
  const platform::ProcessHandle* root = nullptr;
  // pid -> process held open until the run ends, so the id cannot name another process meanwhile.
  std::map<pid_t, platform::ProcessHandle> descendants;
  std::size_t limit = max_descendants;  // lowered by tests
};

// Adds the descendants that appeared since the last refresh, going over one process table until
// a pass adds nobody. A process whose start time is earlier than its parent's holds a reused id
// and is passed over. Fails when the process table cannot be read or the limit would be passed.
platform::PStatus refresh_render_process_tree(RenderProcessTree& tree);

// Kills the root and every tracked descendant that still runs, refreshing in between so that
// children started meanwhile are caught too; gives up 5 s after its loop began.
void terminate_render_process_tree(RenderProcessTree& tree);

}  // namespace brisel::render_process_tree
