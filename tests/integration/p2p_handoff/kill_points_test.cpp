// The harness process killed before each of its file-system calls: a recovery over a hostile
// custody folder, run again afterwards, must end as one uninterrupted run does; a discard ends
// with the handoff retained whole or gone, never a lone ciphertext.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>

#include "unit/p2p_handoff/support.hpp"

namespace {

using namespace brisel::custody_testing;

// Starts the custody harness through a shell, collects its output and exit status in a HarnessRun,
// and compares the folders it leaves. Both tests rebuild their input, run the harness with a kill
// count n, and then run a recovery without a kill over what remains. n rises from 0 until a run
// ends unkilled, so the harness's own number of calls sets the length of the loop. Folder trees
// are compared as snapshots passed through shape().
struct HarnessRun {
  bool killed = false;
  int exit_code = -1;
  std::string out;
};

// Keeps spaces and shell characters in s literal. A single quote inside s would end the quoting,
// so arguments must not contain one.
std::string quote(const std::string& s) { return "'" + s + "'"; }

// HOME and the XDG folders point below `home`, which keeps the harness away from the user's own.
// The kill option has to come before the command in `args`.
HarnessRun harness(const fsys::path& home, const std::vector<std::string>& args, std::optional<unsigned> kill_after) {
  std::string cmd = "env HOME=" + quote(home.string()) + " XDG_DATA_HOME=" + quote((home / "data").string()) +
                    " XDG_CONFIG_HOME=" + quote((home / "config").string()) + " " +
                    quote(std::string(BRISEL_TEST_BIN_DIR) + "/brisel-p2p-custody-harness");
  if (kill_after) cmd += " --kill-after-fs-ops " + std::to_string(*kill_after);
  for (const auto& a : args) cmd += " " + quote(a);
  cmd += " 2>/dev/null";
  HarnessRun run;
  FILE* p = ::popen(cmd.c_str(), "r");
  // Leaves killed false and exit_code -1, so a failed start does not pass for a kill.
  if (!p) return run;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) run.out.append(buffer, n);
  // Called only after the output was read to its end; waiting first could block for good on a
  // harness stuck writing to a full pipe.
  const int status = ::pclose(p);
  // The shell may run the harness as its child: then its own status is 128 + the signal.
  run.killed = (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
               (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL);
  // A kill reported through the shell gives 137 (128 + 9) here with killed set; if the signal
  // ended the shell process itself, exit_code stays -1.
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

// Cuts each value after its first colon, so "a:b" becomes "b", and trees that were built
// separately compare by the rest. Without a colon, find() gives npos, npos + 1 wraps to 0 and the
// value stays whole.
std::map<std::string, std::string> shape(std::map<std::string, std::string> s) {
  for (auto& [path, value] : s) value = value.substr(value.find(':') + 1);
  return s;
}

class CustodyKillPoints : public testing::Test {
 protected:
  // Must stay the first member: the paths below are initialised from it in declaration order.
  Scratch scratch;
  fsys::path local = scratch / "local";
  fsys::path root = local / "p2p-handoff-custody";
  fsys::path outside = scratch / "outside";

  void build_hostile() {
    fsys::remove_all(local);
    fsys::create_directories(root);
    // Removing `local` deletes the links in it but not their targets, so `outside` has to be
    // rebuilt separately.
    fsys::remove_all(outside);
    fsys::create_directories(outside / "inner");
    write_file(outside / "keep.txt", "outside");
    fsys::create_symlink(outside, root / "d-link");
    build_retained(root, "s1", "art1", 100);
    // A link to a real custody folder: the expected output still lists s1 once and has no s2.
    fsys::create_symlink(root / "p2p-s1", root / "p2p-s2");
    auto a = authority("s3", "art3", 100);
    // s3 gets ten bytes in the last field and nothing where s6 gets its 100 bytes of ciphertext;
    // it is not in the expected output.
    auto f = build_folder(root, {"p2p-s3", a, binding_for(a), std::nullopt, std::string(10, 'p')});
    write_file(f / "handoff-authority.tmp", write_handoff_custody_binding(authority("s3", "art3", 100, false, 3)));
    auto deep = build_folder(root, {"p2p-s4", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    fsys::create_directories(deep / "a");
    // A link one level down, so that removing the folder tests nested entries as well as those
    // directly in the root.
    fsys::create_symlink(outside, deep / "a" / "out");
    build_retained(root, "s5", "art1", 100);  // a duplicate artifact
    auto ready = authority("s6", "art6", 100, false);
    build_folder(root, {"p2p-s6", ready, binding_for(ready, true), ciphertext_bytes(100), std::nullopt});
    write_file(root / "stray", "x");
  }
};

TEST_F(CustodyKillPoints, RecoveryKilledAtEveryCallThenRunAgainEqualsOneRun) {
  build_hostile();
  const auto outside_before = shape(snapshot(outside));
  HarnessRun reference = harness(scratch / "home", {"recover", local.string()}, std::nullopt);
  ASSERT_EQ(reference.exit_code, 0);
  // art1 appears once, under s1, although s5 holds it too. s6 was built with false in its
  // authority and true in its binding, and the output reports false.
  EXPECT_EQ(reference.out,
            "{\"artifact_id\":\"art1\",\"session_id\":\"s1\",\"transport\":\"p2p_direct\",\"ciphertext_bytes\":100,"
            "\"authority_receipt_ready\":true}\n"
            "{\"artifact_id\":\"art6\",\"session_id\":\"s6\",\"transport\":\"p2p_turn\",\"ciphertext_bytes\":100,"
            "\"authority_receipt_ready\":false}\n");
  const auto reference_disk = shape(snapshot(root));
  unsigned n = 0;
  for (;; ++n) {
    build_hostile();
    HarnessRun killed = harness(scratch / "home", {"recover", local.string()}, n);
    // The run made no more than n calls, so each of its calls has had a kill before it and the
    // loop can end.
    if (!killed.killed) {
      EXPECT_EQ(killed.out, reference.out);
      break;
    }
    HarnessRun again = harness(scratch / "home", {"recover", local.string()}, std::nullopt);
    ASSERT_EQ(again.exit_code, 0) << "killed before call " << n + 1;
    EXPECT_EQ(again.out, reference.out) << "killed before call " << n + 1;
    EXPECT_EQ(shape(snapshot(root)), reference_disk) << "killed before call " << n + 1;
    EXPECT_EQ(shape(snapshot(outside)), outside_before) << "killed before call " << n + 1;
  }
  // Fails if the harness ended early or ignored the kill option, when the loop would have tested
  // little or nothing.
  EXPECT_GT(n, 20u);
}

TEST_F(CustodyKillPoints, DiscardKilledAtEveryCallEndsRetainedWholeOrGone) {
  const std::string bytes = ciphertext_bytes(100);
  auto build = [&] {
    fsys::remove_all(local);
    fsys::create_directories(root);
    auto f = build_retained(root, "s1", "art1", 100);
    // The extra files give the discard more to remove, as the folder must be gone at the end.
    write_file(f / "resume.json", "{}");
    write_file(f / "receipt-transport.json", "{}");
  };
  unsigned n = 0;
  for (;; ++n) {
    build();
    HarnessRun killed = harness(scratch / "home", {"discard", local.string(), "art1", "user_b", "dev_b"}, n);
    if (!killed.killed) {
      EXPECT_EQ(killed.out, "true\n");
      EXPECT_FALSE(fsys::exists(root / "p2p-s1"));
      break;
    }
    HarnessRun after = harness(scratch / "home", {"recover", local.string()}, std::nullopt);
    ASSERT_EQ(after.exit_code, 0) << n;
    const fsys::path final_path = root / "p2p-s1" / "ciphertext.age";
    // The recovery's output decides which end is checked: with nothing listed the ciphertext must
    // be gone, otherwise it must still hold its full bytes.
    if (after.out.empty()) {
      EXPECT_FALSE(fsys::exists(final_path)) << "a lone ciphertext after a kill before call " << n + 1;
    } else {
      EXPECT_EQ(read_file(final_path), bytes) << n;
    }
  }
  EXPECT_GT(n, 5u);
}

}  // namespace
