/*
 * Runs one program on a hidden display until it exits, fails a check or is told to stop, then
 * cleans up before handing back the outcome. The plain run does the launch and the clean-up around
 * a watch loop that only decides the outcome. The capturing run wraps it: two reader threads drain
 * the program's streams and share a flag with the watch loop, so too much output ends the run. A
 * second flag tells the readers that the run is over.
 */
#include "background_render/background_render.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "core/digest.hpp"
#include "platform/hidden_desktop.hpp"
#include "platform/safe_fs.hpp"
#include "background_render/render_process_tree.hpp"

namespace brisel::background_render {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The loop of a started program; the program has been started and is left to the caller to end.
BackgroundRenderOutcome watch_background_render(const BackgroundRenderRequest& request, platform::JobProcess& job,
                                                const platform::HiddenDisplay& display,
                                                std::chrono::nanoseconds time_limit, const CancelFlag& cancel,
                                                const CancelFlag* stop, const BackgroundRenderOptions& options,
                                                render_process_tree::RenderProcessTree& tree) {
  // The time limit counts from here, so the time spent starting the display and the program is not
  // charged to it.
  const auto start = Clock::now();
  RenderWatchdogState state;
  // Due at once: the first tree refresh and window check follow the first 25 ms wait that finds
  // the program still running.
  auto next_check = start;
  for (;;) {
    // The output cap is asked first, so a run that is both over its cap and cancelled reports
    // output_limit_exceeded. An exit noticed by the wait below wins over a limit that passes
    // during that same wait.
    if (stop != nullptr && stop->load()) return fail(BackgroundRenderFailure::output_limit_exceeded);
    if (cancel.load()) return fail(BackgroundRenderFailure::run_cancelled);
    if (Clock::now() - start >= time_limit) return fail(BackgroundRenderFailure::timed_out);
    if (!job.handle.wait_for_exit(std::chrono::milliseconds(25))) {
      const auto now = Clock::now();
      if (now < next_check) continue;
      if (!render_process_tree::refresh_render_process_tree(tree)) return fail(BackgroundRenderFailure::process_failed);
      if (request.source_guard && options.watchdog != nullptr) {
        if (auto finding = options.watchdog->check(state, display, job.handle.pid, request)) return fail(*finding);
      }
      // Counted from before the checks: if they take 300 ms, the next ones are due 700 ms after
      // they end.
      next_check = now + std::chrono::seconds(1);
      continue;
    }
    if (auto changed = check_render_output_unchanged(state, request)) return fail(*changed);
    // The root stays unreaped until the tree is ended, so its id cannot be reused meanwhile.
    const auto code = job.peek_exit_code();
    // A missing exit code counts as an unsuccessful exit, not as a failure of the run.
    return BackgroundRenderExit{code && *code == 0};
  }
}

}  // namespace

std::optional<std::string> sha256_file_hex(const fs::path& path) {
  auto digest = digest::sha256_file(path);
  if (!digest) return std::nullopt;
  return std::move(digest->hex);
}

std::optional<BackgroundRenderFailure> check_render_output_unchanged(const RenderWatchdogState& state,
                                                                     const BackgroundRenderRequest& request) {
  // No digest means no render was confirmed, as in an unguarded run, where nothing fills the
  // state.
  if (!state.output_digest) return std::nullopt;
  const auto now = sha256_file_hex(request.output_path);
  // A file that can no longer be hashed is treated like a changed one.
  if (!now || *now != *state.output_digest) return BackgroundRenderFailure::output_invalid;
  return std::nullopt;
}

BackgroundRenderOutcome run_background_render(const BackgroundRenderRequest& request,
                                              const std::optional<fs::path>& working_dir,
                                              std::chrono::nanoseconds time_limit, const CancelFlag& cancel,
                                              const OutputPipes* pipes, const CancelFlag* stop,
                                              const BackgroundRenderOptions& options) {
  if (cancel.load()) return fail(BackgroundRenderFailure::run_cancelled);
  // POSIX hands a program its path and arguments as NUL-terminated strings, so an embedded NUL
  // would cut them short; such a request is refused before anything starts.
  if (has_nul(request.program.native()) || (working_dir && has_nul(working_dir->native())))
    return fail(BackgroundRenderFailure::launch_failed);
  for (const std::string& argument : request.arguments)
    if (has_nul(argument)) return fail(BackgroundRenderFailure::launch_failed);

  const platform::Environment base = options.environment ? *options.environment : platform::Environment::current();
  std::error_code ec;
  const fs::path display_parent = options.display_parent ? *options.display_parent : fs::temp_directory_path(ec);
  auto display = platform::HiddenDisplay::start(base, display_parent);
  if (!display) return fail(BackgroundRenderFailure::launch_failed);

  platform::Command command;
  command.program = request.program;
  command.args = request.arguments;
  command.environment = display->environment_for(base);
  command.working_dir = working_dir;
  auto job = platform::start_job(command, pipes ? pipes->stdout_fd : -1, pipes ? pipes->stderr_fd : -1);
  if (!job) return fail(BackgroundRenderFailure::launch_failed);

  // The tree points at the job's handle, so the job must stay alive until the tree is ended.
  render_process_tree::RenderProcessTree tree{&job->handle, {}, options.process_limit};
  BackgroundRenderOutcome outcome =
      watch_background_render(request, *job, *display, time_limit, cancel, stop, options, tree);
  // Whatever the outcome: the tree, then what is left of the job's group, then the display.
  render_process_tree::terminate_render_process_tree(tree);
  job->kill_group();
  job->reap();
  tree.descendants.clear();
  display->stop();
  return outcome;
}

namespace {

struct PipeReader {
  std::string bytes;
  bool failed = false;
};

// Reads one stream until its end or until it holds cap + 1 bytes. Once the run is over, a stream
// still held open by something the run could not end is given a second more, then left.
void read_child_pipe(UniqueFd fd, std::size_t cap, std::atomic<bool>& over_cap, const std::atomic<bool>& run_over,
                     PipeReader& out) {
  std::optional<Clock::time_point> give_up;
  char buffer[65536];
  for (;;) {
    if (run_over.load() && !give_up) give_up = Clock::now() + std::chrono::seconds(1);
    if (give_up && Clock::now() >= *give_up) break;
    pollfd p{fd.get(), POLLIN, 0};
    // The 100 ms timeout lets the reader of a silent stream notice run_over.
    const int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      out.failed = true;
      break;
    }
    if (r == 0) continue;
    // One byte past the cap is asked for, since only that byte proves an excess: with a cap of 10
    // and 8 bytes held, want is 3. It is never 0 here, which read would answer like an end of
    // stream.
    const std::size_t want = std::min(sizeof buffer, cap + 1 - out.bytes.size());
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      out.failed = true;
      break;
    }
    if (n == 0) break;
    out.bytes.append(buffer, static_cast<std::size_t>(n));
    if (out.bytes.size() > cap) {
      over_cap.exchange(true);
      break;
    }
  }
  fd.reset();
}

}  // namespace

Result<BackgroundRenderOutput, BackgroundRenderFailure> run_background_render_with_output(
    const BackgroundRenderRequest& request, const std::optional<fs::path>& working_dir,
    std::chrono::nanoseconds time_limit, const CancelFlag& cancel, std::size_t cap,
    const BackgroundRenderOptions& options) {
  int out_fds[2], err_fds[2];
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return fail(BackgroundRenderFailure::launch_failed);
  UniqueFd out_read(out_fds[0]), out_write(out_fds[1]);
  if (::pipe2(err_fds, O_CLOEXEC) != 0) return fail(BackgroundRenderFailure::launch_failed);
  UniqueFd err_read(err_fds[0]), err_write(err_fds[1]);

  std::atomic<bool> over_cap{false};
  std::atomic<bool> run_over{false};
  PipeReader out, err;
  std::thread out_thread, err_thread;
  try {
    out_thread =
        std::thread(read_child_pipe, std::move(out_read), cap, std::ref(over_cap), std::cref(run_over), std::ref(out));
    err_thread =
        std::thread(read_child_pipe, std::move(err_read), cap, std::ref(over_cap), std::cref(run_over), std::ref(err));
  } catch (const std::system_error&) {
    // Without its readers the run cannot keep its cap: it is not started.
    run_over = true;
    // Closing the write ends gives a reader that did start its end of stream, so the join returns;
    // a thread destroyed while joinable would terminate the process.
    out_write.reset();
    err_write.reset();
    if (out_thread.joinable()) out_thread.join();
    return fail(BackgroundRenderFailure::launch_failed);
  }

  const OutputPipes pipes{out_write.get(), err_write.get()};
  BackgroundRenderOutcome outcome =
      run_background_render(request, working_dir, time_limit, cancel, &pipes, &over_cap, options);
  // The parent's copies must go before the joins, or the streams would not end and a reader could
  // wait out its extra second.
  out_write.reset();
  err_write.reset();
  run_over = true;
  out_thread.join();
  err_thread.join();

  if (!outcome) return fail(outcome.error());
  if (out.failed || err.failed) return fail(BackgroundRenderFailure::process_failed);
  // Catches a program that exited before the watch loop saw the flag.
  if (over_cap.load()) return fail(BackgroundRenderFailure::output_limit_exceeded);
  return BackgroundRenderOutput{std::move(out.bytes), std::move(err.bytes), outcome->success};
}

}  // namespace brisel::background_render
