#include "background_render/render_process_tree.hpp"

#include <chrono>
#include <thread>
#include <vector>

namespace brisel::render_process_tree {

using Clock = std::chrono::steady_clock;

platform::PStatus refresh_render_process_tree(RenderProcessTree& tree) {
  if (tree.root == nullptr) return {};
  BRISEL_TRY(std::vector<platform::ProcessEntry> table, tree.process_table());
  const pid_t root = tree.root->pid;
  for (bool added = true; added;) {
    added = false;
    for (const platform::ProcessEntry& entry : table) {
      if (entry.pid == root || tree.descendants.contains(entry.pid)) continue;
      // A tracked process's id is its own only while it runs: once it has ended and been reaped
      // (by whatever parent it had) the id may name an unrelated process.
      const platform::ProcessHandle* parent = nullptr;
      if (entry.parent == root) {
        parent = tree.root;
      } else if (auto it = tree.descendants.find(entry.parent); it != tree.descendants.end()) {
        parent = &it->second;
      } else {
        continue;
      }
      if (!parent->running()) continue;
      auto opened = platform::open_process(entry.pid);
      if (!opened) continue;
      // The opened process must still be that parent's child, the parent must still run (so the
      // id named it when the child was read), and it cannot be older than its parent.
      if (opened->parent != entry.parent) continue;
      if (!parent->running()) continue;
      if (opened->start_time < parent->start_time) continue;
      if (tree.descendants.size() >= tree.limit)
        return fail(platform::make_error(platform::codes::io_error, "the render started too many processes"));
      tree.descendants.emplace(entry.pid, std::move(*opened));
      added = true;
    }
  }
  return {};
}

void terminate_render_process_tree(RenderProcessTree& tree) {
  (void)refresh_render_process_tree(tree);
  if (tree.root != nullptr && tree.root->running()) {
    tree.root->kill();
    tree.root->wait_for_exit(std::chrono::seconds(5));
  }
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    const std::size_t before = tree.descendants.size();
    (void)refresh_render_process_tree(tree);
    bool killed = false;
    for (const auto& [pid, process] : tree.descendants) {
      if (process.running()) {
        process.kill();
        killed = true;
      }
    }
    if (tree.descendants.size() == before && !killed) return;
    if (Clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace brisel::render_process_tree
