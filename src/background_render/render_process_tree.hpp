#pragma once
// Every descendant of a background render's program, followed while it runs and ended with it.
// A descendant that left the program's process group (a new session, say) is still found by
// its parent chain, as long as a refresh saw it before its parent ended.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <vector>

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
  // The process table; tests put their own in.
  std::function<platform::PResult<std::vector<platform::ProcessEntry>>()> process_table = platform::list_processes;
};

// Adds the descendants that appeared since the last refresh, going over one process table until
// a pass adds nobody. A process id is only taken for a child of a tracked process while that
// process still runs: a tracked descendant that has ended no longer holds its id, which may then
// name an unrelated process. So a child is taken only when its tracked parent still runs after
// the child was opened, the opened child still names that parent, and it started no earlier
// than the parent. Fails when the process table cannot be read or the limit would be passed.
platform::PStatus refresh_render_process_tree(RenderProcessTree& tree);

// Kills the root and every tracked descendant that still runs, refreshing in between so that
// children started meanwhile are caught too; gives up 5 s after its loop began.
void terminate_render_process_tree(RenderProcessTree& tree);

}  // namespace brisel::render_process_tree
