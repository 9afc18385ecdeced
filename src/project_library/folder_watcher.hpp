#pragma once
// Recursive folder watching with inotify: one watch per folder, folders created later are
// added as they appear, and a queue overflow counts as a change.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace brisel::project_library {

struct FolderChange {
  std::vector<std::filesystem::path> paths;  // the changed paths of one batch, without repeats
  bool overflow = false;                     // the kernel dropped events: anything may have changed
};

// What the library needs of a watcher; tests replace it to make watching fail.
class RootWatcher {
 public:
  virtual ~RootWatcher() = default;
  // Watches `root` and every folder below it; the failure's text when some could not be watched.
  virtual Status<std::string> watch_recursive(const std::filesystem::path& root) = 0;
  // Stops delivering changes; no callback runs after it returns.
  virtual void stop() = 0;
  // The watched roots whose own folder went away (removed, moved, replaced by another or
  // unmounted): nothing in them is followed until they are watched again.
  virtual std::vector<std::filesystem::path> lost_roots() { return {}; }
};

class FolderWatcher final : public RootWatcher {
 public:
  // Called on the watcher's own thread, once per batch of notifications.
  using Callback = std::function<void(FolderChange)>;

  // Starts the notification thread; fails with the system's text when inotify is unavailable.
  static Result<std::unique_ptr<FolderWatcher>, std::string> create(Callback callback);

  ~FolderWatcher() override;
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Watches `root` and every folder below it (links are not followed). Folders that cannot be
  // watched are skipped; the first failure's text is returned after the rest were watched.
  Status<std::string> watch_recursive(const std::filesystem::path& root) override;

  // Stops the thread; no callback runs after it returns.
  void stop() override;

  std::vector<std::filesystem::path> lost_roots() override;

 private:
  struct Impl;
  explicit FolderWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brisel::project_library
