#pragma once
// Running a program where nobody sees it and where it cannot outlive its run.
//
// The "desktop" is a private X server (Xvfb) started for one run: its own display number, a
// fresh authorisation cookie in a 0600 file of a private folder, no TCP listener. The "job" is
// the program started in a session of its own below a keeper process that is the subreaper of
// everything the program starts, so that the whole tree ends with the run and nothing survives
// the thread that started it, whatever ends it. Processes are followed through pidfds, so a process id that is reused
// after an exit is never mistaken for the process that was tracked.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::platform {

// A process held through its pidfd. Its start time (clock ticks since boot, from /proc) tells it
// apart from any later process that is given the same id.
struct ProcessHandle {
  pid_t pid = -1;
  std::uint64_t start_time = 0;
  pid_t parent = -1;  // its parent's id when it was opened
  UniqueFd pidfd;

  // True while the process has not ended (a pidfd becomes readable at the exit).
  [[nodiscard]] bool running() const;
  // Waits up to `limit` for the end; true when it has ended.
  bool wait_for_exit(std::chrono::milliseconds limit) const;
  // SIGKILL through the pidfd; a process that has ended already is left alone.
  void kill() const;
};

// One line of the process table: a process and its parent.
struct ProcessEntry {
  pid_t pid = -1;
  pid_t parent = -1;
};

// Every process of the system, read from /proc. A process that ends during the walk is left out;
// only a /proc that cannot be listed is a failure.
PResult<std::vector<ProcessEntry>> list_processes();

// Opens a process by id: the pidfd first, then its start time and parent, then a check that the
// pidfd's process still runs, which proves that what was read belongs to it. "not_found" when the
// process is gone or cannot be opened. With `ended_too`, a process that has ended but is not yet
// reaped is opened as well: only for an id that its parent holds unreaped, so that it cannot name
// another process meanwhile.
PResult<ProcessHandle> open_process(pid_t pid, bool ended_too = false);

// The private X server of one run. Destroying it ends the server (SIGTERM, then SIGKILL after a
// second) and removes its folder with the cookie.
class HiddenDisplay {
 public:
  // Starts Xvfb (looked up in the PATH of `environment`, never through a shell) and waits up to
  // `start_limit` for it to name its display. "not_found" when there is no Xvfb,
  // "spawn_failed" when it does not come up.
  static PResult<HiddenDisplay> start(const Environment& environment, const std::filesystem::path& parent_folder,
                                      std::chrono::milliseconds start_limit = std::chrono::seconds(10));

  HiddenDisplay(HiddenDisplay&&) noexcept;
  HiddenDisplay& operator=(HiddenDisplay&&) noexcept;
  HiddenDisplay(const HiddenDisplay&) = delete;
  HiddenDisplay& operator=(const HiddenDisplay&) = delete;
  ~HiddenDisplay();

  [[nodiscard]] const std::string& display() const noexcept { return display_; }  // ":N"
  [[nodiscard]] std::filesystem::path xauthority() const;
  [[nodiscard]] pid_t server_pid() const noexcept { return server_.pid; }

  // The environment a program on this display gets: `base` with DISPLAY and XAUTHORITY set to
  // this display and WAYLAND_DISPLAY removed.
  [[nodiscard]] Environment environment_for(const Environment& base) const;

  // Ends the server now (what the destructor does).
  void stop() noexcept;

 private:
  HiddenDisplay(std::optional<TempDir> folder, ProcessHandle server, std::string display);
  std::optional<TempDir> folder_;
  UniqueFd in_use_;  // the folder, locked while the display lives (see sweep_hidden_display_leftovers)
  ProcessHandle server_;
  std::string display_;
};

// A display's Xauthority file: one entry valid for any host and display number, holding the
// cookie under the protocol "MIT-MAGIC-COOKIE-1"; and the cookie a client takes from such a file
// (the protocol name and data of its first entry, within its first 4 KiB).
struct XauthorityCookie {
  std::string name;
  std::string data;
};
std::string xauthority_entry(std::string_view cookie);
std::optional<XauthorityCookie> read_xauthority_cookie(const std::filesystem::path& file);

// Removes the folders of displays under `parent_folder` that no running display holds: what a
// crashed run left ("brisel-display-" and six characters, owned by this user, with no lock
// on them). Folders of displays that run, in this process or another, are left alone.
void sweep_hidden_display_leftovers(const std::filesystem::path& parent_folder);

// A program started as the root of a job, below a keeper (spawn_contained): a new session and
// process group (its id is the group's id), the parent-death signal SIGKILL, standard input
// from /dev/null and, as standard output and standard error, the two given descriptors or
// /dev/null. No other descriptor of ours reaches it. Everything it starts, whatever session or
// group it makes, ends with it, when the job is ended, or when this process ends by any means.
// The keeper is ours: `reap` collects it, and with it the program's exit status.
struct JobProcess {
  ProcessHandle handle;  // the program
  pid_t keeper = -1;
  UniqueFd keeper_fd;  // the keeper's pidfd

  // Ends the program and every process below it, and waits (up to 5 s) until they are gone.
  void kill_group() const;
  // The exit code of an ended program, once the keeper has ended what it left (waited for up
  // to 5 s), without reaping: nothing while it runs, when a signal ended it, or when the status
  // cannot be read.
  [[nodiscard]] std::optional<int> peek_exit_code() const;
  // Reaps the keeper once it has ended: the program's exit code, or nothing when a signal ended
  // it or the status cannot be read.
  std::optional<int> reap();

 private:
  bool reaped_ = false;
  std::optional<int> exit_code_;
};

// Starts `command` as a job root. `stdout_fd`/`stderr_fd` of -1 mean /dev/null. Failures as for
// run_process ("not_found", "invalid_argument", "working_dir_not_found", "spawn_failed").
PResult<JobProcess> start_job(const Command& command, int stdout_fd = -1, int stderr_fd = -1);

// The first executable file called `name` in the PATH of `environment`.
std::optional<std::filesystem::path> find_in_path(const Environment& environment, std::string_view name);

}  // namespace brisel::platform
