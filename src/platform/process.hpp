#pragma once
// Child processes: started from an argument vector and an explicit environment, never through
// a shell. run_process waits for the child and collects its output; start_detached starts a
// program that is left running on its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime/cancellation.hpp"
#include "platform/error.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::platform {

// An environment for a child: an ordered set of NAME=value pairs with unique names.
class Environment {
 public:
  Environment() = default;       // empty: the child gets no variables at all
  static Environment current();  // a copy of this process's environment

  Environment& set(std::string name, std::string value);  // adds or replaces
  Environment& unset(std::string_view name);
  // Copies with one change, for building an environment in one expression.
  [[nodiscard]] Environment with(std::string name, std::string value) const;
  [[nodiscard]] Environment without(std::string_view name) const;

  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& variables() const noexcept { return vars_; }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

// What to start. `program` is used as the path it is (no search of PATH); the child's argv[0]
// is that path and `args` follow it unchanged, one argument each.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  Environment environment;  // exactly what the child gets; Environment::current() to pass ours on
  std::optional<std::filesystem::path> working_dir;
  // start_detached only: execute this open descriptor (execveat with AT_EMPTY_PATH) in place of
  // `program`, which then only names the child's argv[0]. The descriptor stays open in the
  // child, so that an interpreter of a "#!" program can read it.
  std::optional<int> program_fd;
};

enum class OutputMode {
  discard,  // /dev/null
  inherit,  // this process's own stream
  capture,  // a pipe, read to its end while the child runs
};

struct RunOptions {
  OutputMode stdout_mode = OutputMode::capture;
  OutputMode stderr_mode = OutputMode::capture;
  // Bytes kept per captured stream. Output beyond it is read and dropped, so that the child
  // never blocks on a full pipe, and the stream is marked truncated.
  std::size_t output_limit = std::size_t{64} << 20;
  // When set, a stream that goes past output_limit kills the child's whole process group at
  // once (ProcessResult::output_limit_exceeded) instead of being drained.
  bool kill_on_output_limit = false;
  // The same for standard output alone; standard error past the limit is drained and dropped.
  bool kill_on_stdout_limit = false;
  // When set, the streams are read only until the child has exited: what it wrote before it
  // ended is read then, and a pipe that something it started still holds open does not keep
  // the run (and a complete answer) waiting for that helper or for the time limit.
  bool stop_reading_at_exit = false;
  // When the time runs out the child's whole process group is killed.
  std::optional<std::chrono::milliseconds> time_limit;
  // Cancelling it kills the child's whole process group.
  std::optional<runtime::CancellationToken> cancel;
  // Runs the program under a keeper (spawn_contained): when the program ends, is killed for a
  // limit or a cancel, or this process ends by any means, everything the program started ends
  // too, also what left its process group or started a session of its own.
  bool contain = false;
};

struct ProcessResult {
  std::optional<int> exit_code;  // set when the child exited by itself
  std::optional<int> signal;     // set when a signal ended it
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  bool timed_out = false;
  bool cancelled = false;
  bool output_limit_exceeded = false;  // killed for going past the limit (kill_on_output_limit)
};

// Starts the child in a process group of its own, with standard input from /dev/null and
// every descriptor of ours closed, reads the captured streams to their end and reaps it.
// Failures to start: "not_found" (no such program), "working_dir_not_found",
// "invalid_argument" (a NUL byte in an argument, a bad variable name), "spawn_failed".
// Blocks the calling thread: run it on the blocking pool.
PResult<ProcessResult> run_process(const Command& command, const RunOptions& options = {});

// Starts the program in a new session, its standard streams on /dev/null, and lets it go: it
// is not a child of this process afterwards (no zombie is left) and it outlives us. Returns
// once the program has been executed, or with the same failures as run_process.
PStatus start_detached(const Command& command);

// How spawn_guarded wires the child.
struct GuardedSpawn {
  int stdout_fd = -1;  // the child's standard output; -1 is /dev/null
  int stderr_fd = -1;  // the same for standard error
  int keep_fd = -1;    // passed on as descriptor 3 when not -1
};

// Starts `command` as a direct child of the calling thread: a new session and process group
// (the group id is the child's pid), the parent-death signal SIGKILL (delivered when the
// calling thread ends, so a crash of this process takes the child with it), default signal
// handling, standard input from /dev/null, and no descriptor of ours beyond the ones named.
// The caller reaps the child. Failures as for run_process.
PResult<pid_t> spawn_guarded(const Command& command, const GuardedSpawn& options = {});

// A program started under a keeper.
struct ContainedSpawn {
  pid_t keeper = -1;  // our child; it mirrors the program's exit status in its own
  pid_t root = -1;    // the program, the keeper's child
  // While this is open, the keeper leaves a program that has ended unreaped (and what it started
  // running), so `root` still names it however fast it ended: open it, then close this.
  UniqueFd hold;
};

// Starts `command` below a keeper: a child of the calling thread that marks itself the
// subreaper of everything below it, starts the program (in a process group of its own, a new
// session when `new_session`, wired as spawn_guarded wires it, with the parent-death signal
// SIGKILL) and holds no descriptor of ours. Every process that the program starts stays below
// the keeper, whatever sessions or groups it makes, because orphans are handed to the nearest
// subreaper. The keeper ends them all, the program's group included, when the program ends,
// when it receives SIGTERM, or when this process (or the thread that started it) ends by any
// means, even SIGKILL; then it exits with the program's exit status (or dies of the program's
// signal), once `hold` is closed. The caller reaps the keeper. Failures as for run_process.
PResult<ContainedSpawn> spawn_contained(const Command& command, const GuardedSpawn& options = {},
                                        bool new_session = true);

// Every program started below a keeper carries this variable, naming the process that started
// it ("<id>:<start time>"), and passes it on to what it starts.
inline constexpr std::string_view contained_starter_variable = "BRISEL_RUN_STARTER";

// The starter that a process's environment (NUL-separated, as /proc/<pid>/environ gives it)
// names in contained_starter_variable: its first such entry, when its value is "<id>:<start
// time>" with an id of digits. None otherwise.
struct RunStarter {
  std::string_view pid;
  std::string_view start_time;
};
std::optional<RunStarter> run_starter_in(std::string_view environment);

// What /proc/<pid>/stat says of a process: its parent (field 4) and its start time (field 22,
// clock ticks since boot). The command name (field 2) may itself hold spaces and parentheses:
// the last ')' ends it. None for a line that does not hold both fields.
struct ProcessStat {
  pid_t parent = -1;
  std::uint64_t start_time = 0;
};
std::optional<ProcessStat> parse_process_stat(std::string_view line);

// Ends what contained runs of this user left running when their starter and both keepers ended
// at once (a kill of every process named like Brisel's): every process of this user whose
// environment names a starter that is gone. Called at the client's start.
void end_runs_of_ended_starters();

// The keeper program's main (brisel-keeper, beside the client's programs): the inner keeper of
// spawn_contained, which starts it in a session and group of its own with the descriptors and
// the description of the program it is to run. Answers --help and --version; otherwise it runs
// the program and ends with its status.
int keeper_main(int argc, char** argv);

// Hands the free parts of this process's heap back to the system. The allocator keeps what
// large, short-lived buffers freed (in every thread's arena) for later use; after a reply of
// many megabytes that would stay counted against the idle program.
void return_free_memory() noexcept;

// Has every large allocation (128 KiB and more) mapped on its own and returned to the system
// when freed. By default the allocator raises that threshold each time such a buffer is freed
// and serves the next ones from the heap, where the long-lived records made around them (the
// library's, say) keep the pages from ever going back. Called once, at the program's start.
void map_large_buffers_apart() noexcept;

}  // namespace brisel::platform
