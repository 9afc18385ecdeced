// The debounce of folder changes and the settle wait, on an injected clock.

#include "library_test_support.hpp"
#include "project_library/change_debouncer.hpp"

namespace brisel::project_library::test {
namespace {

using std::chrono::milliseconds;

// The debouncer is declared last because its initializer uses the clock and the generation, and
// members are built in order of declaration. Its callbacks hold this, so a Harness has to stay
// where it was built.
struct Harness {
  FakeClock clock;
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  int settles = 0;
  std::vector<milliseconds> rescans;  // clock time of each rescan
  std::function<void()> during_settle;
  ChangeDebouncer debouncer{generation,
                            clock,
                            {[this](const auto&) {
                               ++settles;
                               // The hook is emptied before it runs, so a change it reports leads
                               // to one more settle and not to an endless chain.
                               if (during_settle) std::exchange(during_settle, nullptr)();
                             },
                             [this] { rescans.push_back(clock.elapsed()); }}};
};

TEST(ChangeDebounce, BurstGivesOneRescanAfterTheLastChange) {
  Harness h;
  for (int i = 0; i < 10; ++i) {
    h.debouncer.notify({"/m/Song.flp"});
    h.clock.advance(milliseconds(100));
  }
  EXPECT_TRUE(h.debouncer.run_pending());
  EXPECT_FALSE(h.debouncer.run_pending());
  // The last change arrives at 900 ms and the clock then moves on to 1000. The 450 ms count from
  // the change, giving 1350, not from the call to run_pending.
  EXPECT_EQ(h.rescans, std::vector<milliseconds>{milliseconds(900 + 450)});
  EXPECT_EQ(h.settles, 1);
}

TEST(ChangeDebounce, ChangeWhileWaitingOrSettlingSupersedesTheEarlierOne) {
  Harness h;
  h.clock.on_sleep = [&](auto) {
    h.clock.on_sleep = nullptr;
    // The fake clock already stands at 450 when this hook runs, so the later change arrives at 650
    // and its own wait ends at 1100.
    h.clock.advance(milliseconds(200));
    h.debouncer.notify({"/m/later.flp"});  // arrives while the first change waits
  };
  h.debouncer.notify({"/m/first.flp"});
  EXPECT_TRUE(h.debouncer.run_pending());
  EXPECT_EQ(h.settles, 1) << "the superseded change never settles";
  EXPECT_EQ(h.rescans, std::vector<milliseconds>{milliseconds(450 + 200 + 450)});

  Harness s;
  s.during_settle = [&] { s.debouncer.notify({"/m/again.flp"}); };
  s.debouncer.notify({"/m/first.flp"});
  EXPECT_TRUE(s.debouncer.run_pending());
  EXPECT_EQ(s.settles, 2);
  // The change during the first settle is noticed before the rescan, so both changes share one.
  EXPECT_EQ(s.rescans.size(), 1u);
}

TEST(ChangeDebounce, WatcherRestartCancelsPendingChanges) {
  Harness h;
  // Raising the generation during the wait makes the pending change stale: no settle, no rescan,
  // and run_pending returns false.
  h.clock.on_sleep = [&](auto) { h.generation->fetch_add(1); };
  h.debouncer.notify({"/m/Song.flp"});
  EXPECT_FALSE(h.debouncer.run_pending());
  EXPECT_EQ(h.settles, 0);
  EXPECT_TRUE(h.rescans.empty());
}

TEST(ChangeDebounce, WorkerThreadRescansOnItsOwn) {
  std::atomic<int> rescans{0};
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  ChangeDebouncer debouncer(generation, system_library_clock(), {nullptr, [&] { ++rescans; }});
  debouncer.start();
  debouncer.notify({"/m/a.flp"});
  debouncer.notify({"/m/b.flp"});
  // Allows up to 3 seconds for the first rescan; the further 100 ms give a wrong second one time
  // to show up.
  for (int i = 0; i < 300 && rescans == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  std::this_thread::sleep_for(milliseconds(100));
  debouncer.stop();
  EXPECT_EQ(rescans.load(), 1);
}

TEST(SettleWait, SamplesUntilThreeAgreeOrTenIntervalsPass) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, int sample)> between;  // runs at every sleep
    bool settled;
    milliseconds waited;
  };
  // Samples are 220 ms apart. An unchanged file needs two sleeps for three equal samples, hence
  // 440. With two growths the sizes are 5, 10, 11, 11, 11, so four sleeps pass. Constant growth
  // gives up after ten, and a deleted file ends the wait at the first sample that misses it.
  const std::vector<Case> cases{
      {"unchanged", [](auto&, int) {}, true, milliseconds(440)},
      {"grows twice then stops",
       [](const fs::path& p, int n) {
         if (n < 2) write_file(p, std::string(static_cast<std::size_t>(10 + n), 'x'));
       },
       true, milliseconds(4 * 220)},
      {"keeps growing",
       [](const fs::path& p, int n) { write_file(p, std::string(static_cast<std::size_t>(10 + n), 'x')); }, false,
       milliseconds(2200)},
      {"deleted", [](const fs::path& p, int) { fs::remove(p); }, true, milliseconds(220)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tmp;
    const auto file = tmp / "Song.flp";
    write_file(file, "start");
    FakeClock clock;
    int sample = 0;
    // The hook runs after the clock has moved and before the next sample, so the edit for sleep 0
    // is seen by the second sample.
    clock.on_sleep = [&](auto) { c.between(file, sample++); };
    EXPECT_EQ(wait_for_project_file_to_settle(system_file_system(), clock, file), c.settled);
    EXPECT_EQ(clock.elapsed(), c.waited);
  }
}

TEST(LibraryChanges, OwnFilesAreIgnoredAndOtherFilesRescanWithoutWaiting) {
  TempTree tmp;
  FakeClock clock;
  auto host = std::make_shared<RecordingHost>();
  LibraryOptions options;
  options.clock = &clock;
  options.watch = false;
  ProjectLibraryState state(tmp / "config/project-library.json", LibraryStore{}, host, options);

  // Neither the library file nor its .tmp sibling may leave a pending change, or each save would
  // cause a rescan.
  state.on_folder_change({tmp / "config/project-library.json.tmp", tmp / "config/project-library.json"}, false);
  EXPECT_FALSE(state.debouncer().run_pending()) << "saving the library is no change to the library";

  state.on_folder_change({tmp / "music/render.tmp"}, false);
  EXPECT_TRUE(state.debouncer().run_pending());
  EXPECT_EQ(clock.sleeps.size(), 1u) << "only the 450 ms wait; nothing to settle";
  EXPECT_EQ(host->event_count(), 1u);

  // With the flag set, even an empty list of paths must lead to a rescan, since nothing tells what
  // changed.
  state.on_folder_change({}, true);  // the kernel dropped events
  EXPECT_TRUE(state.debouncer().run_pending());
  EXPECT_EQ(host->event_count(), 2u);
}

}  // namespace
}  // namespace brisel::project_library::test
