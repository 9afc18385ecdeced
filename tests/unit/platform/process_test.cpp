#include "platform/process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"

namespace brisel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path probe = fs::path(BRISEL_TEST_BIN_DIR) / "process_probe";

Command probe_command(std::vector<std::string> args, Environment env = Environment::current()) {
  return Command{probe, std::move(args), std::move(env), std::nullopt};
}

std::vector<std::string> records(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\0') {
      out.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// /proc/<pid>/stat fields after the command name: state, ppid, pgrp, session.
struct ProcStat {
  char state = '?';
  pid_t ppid = 0, pgrp = 0, session = 0;
};
std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  ProcStat s;
  rest >> s.state >> s.ppid >> s.pgrp >> s.session;
  return s;
}

// Gone, or a zombie waiting for a reaper that is not us.
bool ended(pid_t pid) {
  auto s = proc_stat(pid);
  return !s || s->state == 'Z' || s->state == 'X';
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (ended(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ended(pid);
}

pid_t read_pid(const fs::path& file, std::chrono::milliseconds limit = 5s) {
  const auto until = Clock::now() + limit;
  for (;;) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    if (Clock::now() >= until) return 0;
    std::this_thread::sleep_for(10ms);
  }
}

class Process : public test::ScratchTest {};

TEST_F(Process, ArgumentsReachTheChildVerbatimWithoutAShell) {
  const std::vector<std::string> args = {
      "two words",
      "\"double\"",
      "'single'",
      "a;b",
      "$(touch " + (root() / "pwned").string() + ")",
      "`id`",
      "*",
      "",
      "back\\slash",
      "line\nbreak",
      "|",
      "> out",
      "--flag=value with spaces",
  };
  std::vector<std::string> argv = {"args"};
  argv.insert(argv.end(), args.begin(), args.end());

  auto result = run_process(probe_command(argv));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(records(result->stdout_bytes), args);
  EXPECT_FALSE(fs::exists(root() / "pwned"));
  EXPECT_FALSE(fs::exists(root() / "out"));
}

TEST_F(Process, TheChildGetsExactlyTheGivenEnvironment) {
  test::ScopedEnv parent_only("BRISEL_PROBE_PARENT_ONLY", "leaked");
  const Environment inherited =
      Environment::current().without("BRISEL_PROBE_PARENT_ONLY").with("BRISEL_PROBE_ADDED", "a b=c");
  auto from_current = run_process(probe_command({"env"}, inherited));
  ASSERT_TRUE(from_current) << from_current.error().message;
  const auto env = records(from_current->stdout_bytes);
  EXPECT_NE(std::find(env.begin(), env.end(), "BRISEL_PROBE_ADDED=a b=c"), env.end());
  for (const std::string& entry : env) EXPECT_FALSE(entry.starts_with("BRISEL_PROBE_PARENT_ONLY=")) << entry;

  auto from_empty = run_process(probe_command({"env"}, Environment().with("ONLY", "1")));
  ASSERT_TRUE(from_empty);
  EXPECT_EQ(records(from_empty->stdout_bytes), std::vector<std::string>{"ONLY=1"});
}

TEST_F(Process, WorkingFolderStdinAndExitCode) {
  Command command = probe_command({"cwd", "stdin", "exit", "7"});
  command.working_dir = root();
  auto result = run_process(command);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(records(result->stdout_bytes), (std::vector<std::string>{fs::canonical(root()).string(), "0"}));
  EXPECT_EQ(result->exit_code, 7);
  EXPECT_FALSE(result->signal);
  EXPECT_FALSE(result->timed_out || result->cancelled);
}

TEST_F(Process, OutputIsCappedPerStreamAndTheChildStillEnds) {
  struct Case {
    unsigned long long written;
    std::size_t limit;
    std::size_t kept;
    bool truncated;
  };
  const Case cases[] = {
      {0, 16, 0, false},
      {1000, 1000, 1000, false},
      {1001, 1000, 1000, true},
      {20'000'000, 1000, 1000, true},  // far beyond the pipe buffer, on both streams at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    RunOptions options;
    options.output_limit = c.limit;
    const std::string n = std::to_string(c.written);
    auto result = run_process(probe_command({"out", n, "err", n, "exit", "3"}), options);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->exit_code, 3);
    EXPECT_EQ(result->stdout_bytes.size(), c.kept);
    EXPECT_EQ(result->stderr_bytes.size(), c.kept);
    EXPECT_EQ(result->stdout_truncated, c.truncated);
    EXPECT_EQ(result->stderr_truncated, c.truncated);
  }
}

TEST_F(Process, TimeOutKillsTheWholeProcessGroup) {
  const fs::path pid_file = root() / "grandchild.pid";
  RunOptions options;
  options.time_limit = 1500ms;
  const auto start = Clock::now();
  auto result = run_process(probe_command({"grandchild", "60000", pid_file.string(), "sleep", "60000"}), options);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(result->timed_out);
  EXPECT_FALSE(result->cancelled);
  EXPECT_EQ(result->signal, SIGKILL);
  EXPECT_FALSE(result->exit_code);

  const pid_t grandchild = read_pid(pid_file, 0ms);
  ASSERT_GT(grandchild, 0) << "the grandchild did not start in time";
  EXPECT_TRUE(ends_within(grandchild, 5s));
}

// A program that ended while what it started still holds its output: until the run has
// signalled its group at the time limit, the program's id stays its own (unreaped), so that the
// group signal cannot reach a process that took the id over.
TEST_F(Process, AnEndedLeaderKeepsItsIdUntilItsGroupIsSignalled) {
  const fs::path leader_file = root() / "leader.pid", grandchild_file = root() / "grandchild.pid";
  RunOptions options;
  options.time_limit = 3s;
  std::atomic<bool> returned{false};
  std::optional<PResult<ProcessResult>> result;
  std::thread run([&] {
    result = run_process(
        probe_command({"pid", leader_file.string(), "grandchild", "60000", grandchild_file.string(), "exit", "3"}),
        options);
    returned = true;
  });
  const pid_t leader = read_pid(leader_file, 20s);
  const pid_t grandchild = read_pid(grandchild_file, 20s);
  const bool started = leader > 0 && grandchild > 0;
  EXPECT_TRUE(started);
  if (started) {
    while (!ended(leader) && !returned) std::this_thread::yield();
    const auto stat = proc_stat(leader);
    EXPECT_FALSE(returned.load());
    EXPECT_TRUE(stat && stat->state == 'Z') << "the ended program was reaped before its group was signalled";
  }
  run.join();
  ASSERT_TRUE(result && *result) << (result ? (*result).error().message : "no result");
  EXPECT_TRUE((*result)->timed_out);
  EXPECT_EQ((*result)->exit_code, 3);
  EXPECT_TRUE(ends_within(grandchild, 5s));
  EXPECT_TRUE(ends_within(leader, 5s));
}

TEST_F(Process, CancelKillsTheChild) {
  runtime::CancellationToken token;
  RunOptions options;
  options.cancel = token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  const auto start = Clock::now();
  auto result = run_process(probe_command({"sleep", "60000"}), options);
  canceller.join();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(result->cancelled);
  EXPECT_FALSE(result->timed_out);
  EXPECT_EQ(result->signal, SIGKILL);

  // A token cancelled before the start ends the run at once.
  auto early = run_process(probe_command({"sleep", "60000"}), options);
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->cancelled);
}

// A contained child takes everything it started with it, descendants in a session of their own
// included, however its run ends; one that merely exits is not waited for past its own end.
TEST_F(Process, AContainedChildTakesEverythingItStartedWithIt) {
  struct Case {
    const char* name;
    std::vector<std::string> tail;  // after the two descendants are started
    std::optional<std::chrono::milliseconds> limit;
    bool cancel;
  };
  const std::vector<Case> cases{
      {"exits", {"await", "", "await", "", "exit", "0"}, std::nullopt, false},
      {"times out", {"sleep", "60000"}, 1500ms, false},
      {"is cancelled", {"sleep", "60000"}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in_group = root() / (std::string(c.name) + "-in-group.pid");
    const fs::path own_session = root() / (std::string(c.name) + "-own-session.pid");
    std::vector<std::string> args{"grandchild", "60000", in_group.string(), "detached", "60000", own_session.string()};
    args.insert(args.end(), c.tail.begin(), c.tail.end());
    // "await" steps wait for the two pid files, in that order.
    for (std::size_t i = 0, n = 0; i < args.size(); ++i)
      if (args[i] == "await") args[i + 1] = (n++ == 0 ? in_group : own_session).string();
    runtime::CancellationToken token;
    RunOptions options;
    options.contain = true;
    options.time_limit = c.limit.value_or(60s);
    options.cancel = token;
    std::thread canceller([&] {
      if (c.cancel && read_pid(own_session, 20s) > 0 && read_pid(in_group, 20s) > 0) token.cancel();
    });
    const auto start = Clock::now();
    auto result = run_process(probe_command(args), options);
    canceller.join();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_EQ(result->exit_code.has_value(), !c.limit && !c.cancel);
    EXPECT_EQ(result->timed_out, c.limit.has_value());
    EXPECT_EQ(result->cancelled, c.cancel);
    const pid_t a = read_pid(in_group, 0ms), b = read_pid(own_session, 0ms);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_TRUE(ends_within(a, 5s));
    EXPECT_TRUE(ends_within(b, 5s));
  }
}

// The starter's whole process group is killed, as a crash handler or a session manager may do.
TEST_F(Process, AContainedChildEndsWithAStarterThatIsKilled) {
  const fs::path in_group = root() / "in-group.pid";
  const fs::path own_session = root() / "own-session.pid";
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    ::setpgid(0, 0);
    RunOptions options;
    options.contain = true;
    (void)run_process(probe_command({"grandchild", "60000", in_group.string(), "detached", "60000",
                                     own_session.string(), "sleep", "60000"}),
                      options);
    ::_exit(0);
  }
  const pid_t a = read_pid(in_group, 20s), b = read_pid(own_session, 20s);
  ::kill(-starter, SIGKILL);
  ::waitpid(starter, nullptr, 0);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_TRUE(ends_within(a, 5s));
  EXPECT_TRUE(ends_within(b, 5s));
}

// However its keeper ends, a contained program's tree ends with it, and the run with the tree.
TEST_F(Process, AContainedTreeEndsWithAKeeperThatIsKilled) {
  for (const bool starters_child : {true, false}) {
    SCOPED_TRACE(starters_child ? "the starter's child" : "the program's parent");
    const std::string tag = starters_child ? "outer-" : "inner-";
    const fs::path program_file = root() / (tag + "program.pid");
    const fs::path in_group = root() / (tag + "in-group.pid");
    const fs::path own_session = root() / (tag + "own-session.pid");
    RunOptions options;
    options.contain = true;
    options.time_limit = 60s;
    std::optional<PResult<ProcessResult>> result;
    const auto start = Clock::now();
    std::thread run([&] {
      result = run_process(probe_command({"pid", program_file.string(), "grandchild", "60000", in_group.string(),
                                          "detached", "60000", own_session.string(), "sleep", "60000"}),
                           options);
    });
    const pid_t program = read_pid(program_file, 20s);
    const pid_t a = read_pid(in_group, 20s), b = read_pid(own_session, 20s);
    pid_t target = program > 0 ? proc_stat(program).value_or(ProcStat{}).ppid : 0;
    if (starters_child)
      while (auto up = proc_stat(target)) {
        if (up->ppid == ::getpid() || up->ppid <= 1) break;
        target = up->ppid;
      }
    const bool found = a > 0 && b > 0 && target > 1 && target != ::getpid();
    EXPECT_TRUE(found);
    ::kill(found ? target : program, SIGKILL);
    run.join();
    ASSERT_TRUE(result && *result) << (result ? (*result).error().message : "no result");
    EXPECT_FALSE((*result)->timed_out);
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_TRUE(ends_within(a, 5s));
    EXPECT_TRUE(ends_within(b, 5s));
  }
}

// The name in /proc/<pid>/stat ("comm"), as a kill by name matches it.
std::string proc_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line) || line.find('(') == std::string::npos) return {};
  const auto open = line.find('(');
  return line.substr(open + 1, line.rfind(')') - open - 1);
}

// Both keepers ended in one instant, as a kill of the starter's name or of the outer keeper's
// group ends the starter's forks: the program's tree ends all the same, and so does the run.
TEST_F(Process, AContainedTreeEndsWithBothKeepersKilledTogether) {
  for (const bool by_name : {true, false}) {
    SCOPED_TRACE(by_name ? "by the starter's name" : "by the outer keeper's group");
    const std::string tag = by_name ? "name-" : "group-";
    const fs::path program_file = root() / (tag + "program.pid");
    const fs::path in_group = root() / (tag + "in-group.pid");
    const fs::path own_session = root() / (tag + "own-session.pid");
    RunOptions options;
    options.contain = true;
    options.time_limit = 60s;
    std::optional<PResult<ProcessResult>> result;
    const auto start = Clock::now();
    std::thread run([&] {
      result = run_process(probe_command({"pid", program_file.string(), "grandchild", "60000", in_group.string(),
                                          "detached", "60000", own_session.string(), "sleep", "60000"}),
                           options);
    });
    const pid_t program = read_pid(program_file, 20s);
    const pid_t a = read_pid(in_group, 20s), b = read_pid(own_session, 20s);
    // The keepers: every process between the program and us.
    std::vector<pid_t> keepers;
    for (auto up = proc_stat(program); up && up->ppid > 1 && up->ppid != ::getpid(); up = proc_stat(up->ppid))
      keepers.push_back(up->ppid);
    const auto outer = keepers.size() == 2u ? proc_stat(keepers.back()) : std::nullopt;
    const bool found = program > 0 && a > 0 && b > 0 && outer && outer->ppid == ::getpid();
    EXPECT_TRUE(found);
    if (!found) {
      if (program > 0) ::kill(program, SIGKILL);
      run.join();
      continue;
    }
    if (by_name) {
      // Every process of ours under our own name, at once.
      const std::string name = proc_name(::getpid());
      std::vector<pid_t> named;
      for (pid_t k : keepers)
        if (proc_name(k) == name) named.push_back(k);
      EXPECT_FALSE(named.empty());
      for (pid_t k : named) ::kill(k, SIGKILL);
    } else {
      ::kill(-outer->pgrp, SIGKILL);
    }
    run.join();
    ASSERT_TRUE(result && *result) << (result ? (*result).error().message : "no result");
    EXPECT_FALSE((*result)->timed_out);
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_TRUE(ends_within(a, 5s));
    EXPECT_TRUE(ends_within(b, 5s));
  }
}

// The starter and both keepers killed in one instant (a kill of every process named like
// Brisel's): what the program left in a session of its own, or double-forked, outlives them all,
// and the next start ends it.
TEST_F(Process, WhatAllKeepersLeftIsEndedByTheNextStart) {
  const fs::path program_file = root() / "program.pid";
  const fs::path in_group = root() / "in-group.pid";
  const fs::path own_session = root() / "own-session.pid";
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    RunOptions options;
    options.contain = true;
    (void)run_process(probe_command({"pid", program_file.string(), "grandchild", "60000", in_group.string(), "detached",
                                     "60000", own_session.string(), "sleep", "60000"}),
                      options);
    ::_exit(0);
  }
  const pid_t program = read_pid(program_file, 20s);
  const pid_t a = read_pid(in_group, 20s), b = read_pid(own_session, 20s);
  std::vector<pid_t> line{starter};  // the starter, then each keeper down to the program
  for (auto up = proc_stat(program); up && up->ppid != starter && up->ppid > 1; up = proc_stat(up->ppid))
    line.insert(line.begin() + 1, up->ppid);
  EXPECT_EQ(line.size(), 3u);
  for (pid_t p : line) ::kill(p, SIGKILL);
  ::waitpid(starter, nullptr, 0);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);

  end_runs_of_ended_starters();
  EXPECT_TRUE(ends_within(a, 5s));
  EXPECT_TRUE(ends_within(b, 5s));
}

// The keeper program run by hand (or by anything but an outer keeper) writes nothing into the
// caller's descriptor 3, says why on standard error and fails as the programs do.
TEST_F(Process, AKeeperNotStartedByBriselSaysSoAndTouchesNoDescriptor) {
  const fs::path keeper = fs::path(BRISEL_TEST_BIN_DIR) / "brisel-keeper";
  const fs::path fd3 = root() / "descriptor-3";
  // "$PPID": this test, the keeper's parent, named as its outer keeper.
  for (const char* id : {"4242", "abc", "$PPID"}) {
    SCOPED_TRACE(id);
    test::write_text(fd3, "");
    auto ran =
        run_process(Command{"/bin/sh",
                            {"-c", std::string("exec \"$0\" ") + id + " 3>\"$1\"", keeper.string(), fd3.string()},
                            Environment::current(),
                            std::nullopt});
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->exit_code, 1);
    EXPECT_NE(ran->stderr_bytes.find("started by Brisel's programs only"), std::string::npos) << ran->stderr_bytes;
    EXPECT_EQ(fs::file_size(fd3), 0u);
  }
}

TEST_F(Process, StartFailuresAreReportedWithTheirCodes) {
  test::write_text(root() / "not-executable", "#!/bin/sh\n");
  struct Case {
    const char* label;
    Command command;
    std::string_view code;
  };
  Command missing_dir = probe_command({});
  missing_dir.working_dir = root() / "missing";
  Case cases[] = {
      {"missing program", Command{root() / "missing", {}, {}, {}}, codes::not_found},
      {"missing folder on the way", Command{root() / "missing" / "prog", {}, {}, {}}, codes::not_found},
      {"a folder", Command{root(), {}, {}, {}}, codes::spawn_failed},
      {"not executable", Command{root() / "not-executable", {}, {}, {}}, codes::spawn_failed},
      {"missing working folder", missing_dir, codes::working_dir_not_found},
      {"NUL in an argument", probe_command({std::string("a\0b", 3)}), codes::invalid_argument},
      {"bad variable name", probe_command({}, Environment().with("A=B", "1")), codes::invalid_argument},
  };
  // Every way to start a program, with the failure it gives (none: it started).
  auto failure_of = [](const auto& started) -> std::optional<PlatformError> {
    if (started) return std::nullopt;
    return started.error();
  };
  const std::pair<const char*, std::function<std::optional<PlatformError>(const Command&)>> starts[] = {
      {"run_process", [&](const Command& c) { return failure_of(run_process(c)); }},
      {"start_detached", [&](const Command& c) { return failure_of(start_detached(c)); }},
      {"spawn_guarded", [&](const Command& c) { return failure_of(spawn_guarded(c)); }},
      {"spawn_contained", [&](const Command& c) { return failure_of(spawn_contained(c)); }},
  };
  for (const Case& c : cases) {
    for (const auto& [name, start] : starts) {
      SCOPED_TRACE(std::string(c.label) + ", " + name);
      const auto failure = start(c.command);
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->code, c.code) << failure->message;
    }
  }
}

TEST_F(Process, DetachedStartLeavesNoChildBehind) {
  const fs::path pid_file = root() / "detached.pid";
  auto started = start_detached(probe_command({"pid", pid_file.string(), "sleep", "300"}));
  ASSERT_TRUE(started) << started.error().message;

  // Nothing of ours is left to reap: the middle process is gone, the program is not our child.
  int status = 0;
  errno = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  const pid_t pid = read_pid(pid_file);
  ASSERT_GT(pid, 0);
  if (auto s = proc_stat(pid); s && !ended(pid)) {
    EXPECT_NE(s->ppid, ::getpid());
    EXPECT_NE(s->session, ::getsid(0));  // a session of its own: no terminal, no group of ours
  }
  EXPECT_TRUE(ends_within(pid, 5s));
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}

}  // namespace
}  // namespace brisel::platform
