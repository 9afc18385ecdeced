// run_local_freeze of a full-render review: the Engine's steps are scripted here (a plan that
// passes the plan check, a portable build made from the frozen artifact), FL Studio is the
// stand-in rendering on a private display, everything else is the real freeze.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "local_freeze/authority_store.hpp"
#include "local_freeze/freeze_execution.hpp"
#include "local_freeze/portable_output.hpp"
#include "local_freeze/review.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::local_freeze {
namespace {

namespace fs = std::filesystem;
using C = LocalFreezeFailureCode;

// One operation id serves the whole fixture: it keys the stored review record, ends the output
// folder's name and is expected in the progress events.
const std::string op = "0b5f1c3e-8a2d-4e6f-9b1a-2c3d4e5f6a7b";
// Each has 64 hex digits, the length of a SHA-256 in hex, and each repeats a different letter, so
// a field filled from the wrong one no longer compares equal. The plan and the stored review both
// take graph_fp and plan_fp from here, which is why they agree.
const std::string graph_fp(64, 'a'), plan_fp(64, 'd'), commitment(64, 'b');

// A file that cannot be opened reads as an empty string and not as an error, so a missing file
// shows up as a failed comparison or digest check in the caller.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Creates missing parent folders first, so callers can name nested paths directly. The temporary
// stream is closed at the end of the statement, so the bytes can be read back by the next one.
void write_all(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The Engine's side of a full-render freeze, as a correct Engine answers.
class ScriptedEngine final : public ResolutionEngine {
 public:
  // Set by the fixture to the fingerprint stored with the review. The plan repeats it, so the two
  // agree on the recipient.
  std::string capability_fp;
  // Mutable because the interface's methods are const. The tests read these counts to tell a
  // recovered output, which leaves them as they were, from one that was planned and built.
  mutable int plans = 0, builds = 0;
  // A link that the plan step leaves in the workspace, to a file outside it.
  std::optional<fs::path> link_to;
  // The throw comes after the plan is counted and before the plan file is written, so a run that
  // fails this way leaves no private plan from this step.
  bool throw_in_plan = false;

  // Captures no stems. A full-render run is still expected to succeed, with its mixer stem status
  // reported as unavailable.
  Result<PreparedMixerStemsEnvelope, LocalFreezeFailure> capture_mixer_stems(const MixerStemCaptureRequest&,
                                                                             const CancelFlag&) const override {
    return fail(failure(C::engine_failure, "mixer_stem_prepare"));
  }
  // Fills in an orchestration whose fingerprints match the stored review and whose single unit
  // asks for a render of the whole project. It also keeps the plan for portable_build, so plan has
  // to run first for the manifest to carry it.
  Result<ResolutionOrchestration, LocalFreezeFailure> plan(const PlanRequest& r, const CancelFlag&) const override {
    ++plans;
    if (throw_in_plan) throw std::runtime_error("the plan step threw");
    // The file only has to exist here: portable_build takes the plan from plan_document and does
    // not read this path.
    write_all(r.private_plan_path, "{}");
    if (link_to) fs::create_symlink(*link_to, r.private_plan_path.parent_path() / "alias");
    ResolutionOrchestration o;
    o.schema = "brisel.resolution-orchestration";
    o.schema_version = 1;
    o.data.executable_subset = "full_render_companion";
    o.data.project_graph = {"brisel.project-graph", 1, {}};
    o.data.project_graph.data.source_fingerprint_commitment = commitment;
    o.data.project_graph.data.graph_fingerprint = graph_fp;
    o.data.project_graph.data.evidence.exact_roundtrip = true;
    auto& p = o.data.freeze_plan;
    p.schema = "brisel.freeze-plan";
    p.schema_version = 1;
    p.data.source_fingerprint_commitment = commitment;
    p.data.graph_fingerprint = graph_fp;
    p.data.plan_fingerprint = plan_fp;
    p.data.recipient_capability_fingerprint = capability_fp;
    p.data.fallback = "full_render";
    p.data.verification_requirements = {"source_sha256_unchanged", "derived_flp_parse_serialize_exact",
                                        "unknown_events_preserved", "rendered_artifact_integrity",
                                        "portable_manifest_complete"};
    // The one unit ties three places together: its id is repeated in the render spec below, and
    // its output path is where portable_build writes the mix and what the manifest and open_ready
    // name. Changing one without the others breaks the agreement between plan and build.
    FreezeUnit u;
    u.unit_id = "unit-full";
    u.strategy = "full_project";
    u.safety = "review";
    u.output_role = "frozen_full_mix";
    u.output_relative_path = "Portable/Mix/full-mix.wav";
    p.data.units = {u};
    p.data.render_specs = {{"unit-full", "render_full_project", "audio/wav", true}};
    // A copy of the finished plan, taken after the units and render specs are set, so the manifest
    // later embeds exactly what was returned here.
    plan_document = p;
    return o;
  }
  // Turns the rendered WAV named in the frozen-artifacts document into a portable folder under
  // output_root: it checks the WAV, writes project and mix, then describes both in a manifest. The
  // returned envelope repeats the plan fingerprint and semantics of that manifest.
  Result<PortableBuildEnvelope, LocalFreezeFailure> portable_build(const PortableBuildRequest& r,
                                                                   const CancelFlag&) const override {
    ++builds;
    // The document is written by the freeze, so reading the path and digest from it also tests
    // that the freeze recorded its render correctly.
    const auto artifacts = nlohmann::json::parse(read_all(r.frozen_artifacts_path));
    const auto& a = artifacts["data"]["artifacts"][0];
    const std::string wav = read_all(a["path"].get<std::string>());
    // Hashes the rendered bytes again before anything is written, so a render that differs from
    // its recorded digest gives a failure and no partial output.
    if (digest::sha256_hex(wav) != a["expected_sha256"].get<std::string>())
      return fail(failure(C::engine_failure, "portable_build"));
    const std::string project = "FLhd portable project";
    write_all(r.output_root / "Portable/project.brisel.flp", project);
    write_all(r.output_root / "Portable/Mix/full-mix.wav", wav);
    // One digest serves as both the before and the after value, since this build only reads the
    // source.
    const std::string source_sha = digest::sha256_hex(read_all(r.source_path));
    PortableManifestEnvelope m;
    m.schema = "brisel.portable-build";
    m.schema_version = 1;
    m.data.plan = plan_document;
    m.data.semantics = semantics();
    m.data.privacy.scope = "plaintext_inside_encrypted_artifact_only";
    auto& v = m.data.verification;
    v.source_container_sha256_before = v.source_container_sha256_after = source_sha;
    v.source_unchanged = v.derived_parse_serialize_exact = v.unknown_events_preserved = v.frozen_artifacts_verified =
        v.manifest_complete = true;
    // Length and digest come from the same in-memory bytes that were written above, so the
    // manifest describes the files as intended, and a file that reached the disk differently would
    // not match it. The suffix picks role and media type: full-mix.wav becomes full_mix with
    // audio/wav, the .flp becomes project.
    for (const auto& [rel, bytes] : {std::pair<std::string, std::string>{"Portable/project.brisel.flp", project},
                                     {"Portable/Mix/full-mix.wav", wav}}) {
      PortableManifestArtifact x;
      x.role = rel.ends_with(".wav") ? "full_mix" : "project";
      x.relative_path = rel;
      x.byte_length = bytes.size();
      x.sha256 = digest::sha256_hex(bytes);
      x.media_type = rel.ends_with(".wav") ? "audio/wav" : "application/octet-stream";
      m.data.artifacts.push_back(x);
    }
    // Written after the two files it describes. It does not list itself, so its list has two
    // entries while the build leaves three files, the number given as artifact_count below.
    write_all(r.output_root / "brisel-portable-manifest.json", json::write_compact(m));
    PortableBuildEnvelope b;
    b.schema = "brisel.portable-build";
    b.schema_version = 1;
    b.data.plan_fingerprint = plan_fp;
    b.data.artifact_count = 3;
    b.data.trusted = true;
    b.data.semantics = semantics();
    b.data.open_ready = {"Portable/project.brisel.flp", {"Portable/Mix/full-mix.wav"}};
    b.data.verification = {true, true, false, true, true, true};
    return b;
  }
  // This and finalize_freeze fail outright, so a full-render run that succeeds in these tests
  // cannot have depended on either.
  Result<PreparedProductionFreezeEnvelope, LocalFreezeFailure> prepare_freeze(const PrepareFreezeRequest&,
                                                                              const CancelFlag&) const override {
    return fail(failure(C::engine_failure, "freeze_prepare"));
  }
  Result<PortableBuildEnvelope, LocalFreezeFailure> finalize_freeze(const FinalizeFreezeRequest&,
                                                                    const CancelFlag&) const override {
    return fail(failure(C::engine_failure, "freeze_finalize"));
  }

 private:
  // Shared by the manifest and the returned envelope, so the two cannot disagree about the
  // semantics.
  static PortableSemantics semantics() {
    PortableSemantics s;
    s.mode = "full_render_companion";
    s.original_is_authoritative = true;
    s.portable_samples_localized = true;
    return s;
  }
  // Written by plan and read by portable_build. Mutable because both are const in the interface.
  mutable FreezePlanEnvelope plan_document;
};

// FL Studio discovered in the test's program folder, rendering on a private display.
class StandInRenderer final : public FreezeRenderer {
 public:
  StandInRenderer(fl_studio_runner::FlStudioInstallation installation,
                  background_render::BackgroundRenderOptions options)
      : launcher_(std::move(options)),
        renderer_(std::move(installation), std::chrono::seconds(60), std::nullopt, &launcher_) {}
  // Bridges two ways of cancelling: the freeze hands over a token, while the renderer watches an
  // atomic flag.
  Result<fl_studio_runner::FullMixRender, LocalFreezeFailure> render_project(
      const fs::path& project, const std::string& sha, const fs::path& folder, const fs::path& out,
      const runtime::CancellationToken& cancel) const override {
    // Starting from the token's present state covers a cancel that came before this call. The flag
    // is declared before the registration whose callback refers to it, so it outlives that
    // registration when the function returns.
    std::atomic<bool> flag{cancel.is_cancelled()};
    auto registration = cancel.on_cancel([&flag] { flag.store(true); });
    return renderer_.render_full_mix(project, sha, folder, out, flag);
  }
  fs::path executable_path() const override { return renderer_.executable_path(); }

 private:
  // Must stay declared before renderer_: members are built in this order, renderer_ is given this
  // object's address, and the reverse order of destruction keeps the launcher alive until the
  // renderer is gone.
  fl_studio_runner::HiddenDisplayLauncher launcher_;
  fl_studio_runner::FlStudioRenderer renderer_;
};

// Gives each test its own scratch folder with a project, a stored review that matches it and a
// copy of the program folder. The freeze runs on these through host_ and services_. Tests change
// the members after SetUp and before run() to set up their case.
class FreezeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::TempDir::create(fs::temp_directory_path(), "freeze-run-test-");
    ASSERT_TRUE(dir);
    scratch_.emplace(std::move(*dir));
    // A private copy puts FL64.exe at a path unique to this test, so a search for the running
    // program cannot hit the one of another test.
    fs::copy(fs::path(BRISEL_TEST_BIN_DIR) / "program-files", root() / "program-files", fs::copy_options::recursive);
    for (const char* d : {"home", "config", "cache", "local"}) fs::create_directories(root() / d);
    write_all(source(), "FLhd the user's project");
    host_.local_data_dir = [this]() -> std::optional<fs::path> { return root() / "local"; };

    // The review must describe the project as it is on disk now, so the source is written before
    // its digest is taken. Editing the file afterwards makes the review stale, which
    // RefusalsAndCancel uses.
    PersistedResolutionReviewAuthority a;
    a.operation_id = op;
    a.source_path = source().string();
    a.source_sha256 = digest::sha256_hex(read_all(source()));
    a.recipient_capability = json::Value(nlohmann::json{{"plugins", nlohmann::json::array()}});
    a.recipient_capability_fingerprint = capability_fingerprint(a.recipient_capability);
    a.graph_fingerprint = graph_fp;
    a.plan_fingerprint = plan_fp;
    a.execution_disposition = "executable_full_render";
    ASSERT_TRUE(AuthorityStore(root() / "local").store_review_authority(a));
    // The plan has to report the fingerprint that was stored, so it is copied from the record and
    // not computed a second time.
    engine_.capability_fp = a.recipient_capability_fingerprint;

    // Home, config and cache all point into the scratch folder, away from the folders of the
    // account running the tests, and ProgramFiles leads discovery to the copied program.
    env_ = platform::Environment::current()
               .with("HOME", (root() / "home").string())
               .with("XDG_CONFIG_HOME", (root() / "config").string())
               .with("XDG_CACHE_HOME", (root() / "cache").string())
               .with("ProgramFiles", (root() / "program-files").string());
    services_.engine = &engine_;
    // Discovery happens when the freeze asks for a renderer, not here, and env_ is read at that
    // moment. A test can therefore still change env_ after SetUp and have it reach the render.
    services_.renderer = [this]() -> Result<std::unique_ptr<FreezeRenderer>, LocalFreezeFailure> {
      auto installation = fl_studio_runner::discover_fl_studio(env_);
      if (!installation) return fail(failure(C::render_failed, "fl_discovery"));
      background_render::BackgroundRenderOptions options;
      options.environment = env_;
      // Display folders are made directly under the scratch root, where the cancel test looks for
      // leftovers by their name prefix.
      options.display_parent = root();
      return std::make_unique<StandInRenderer>(std::move(*installation), options);
    };
    // Events may arrive on another thread than the test's, so the list is changed under m_. The
    // lock is released before the notify, so a woken waiter can take it at once.
    services_.emit_progress = [this](const LocalFreezeProgress& p) {
      {
        std::lock_guard lock(m_);
        events_.push_back(p);
      }
      event_.notify_all();
    };
  }
  fs::path root() const { return scratch_->path(); }
  fs::path source() const { return root() / "song.flp"; }
  // The folder name is derived from the operation id alone, which is how a later run for the same
  // id finds an output that is already there.
  fs::path output() const { return root() / "local/PortableProjects" / ("Brisel-Portable-" + op); }
  auto run() { return run_local_freeze(host_, services_, op, cancel_); }
  // Reads the record afresh from disk on each call. Both results are dereferenced unchecked, so
  // the record must exist, as it does after SetUp.
  PersistedResolutionReviewAuthority stored() const {
    return **AuthorityStore(root() / "local").find_review_authority(op);
  }

  // Declared first so that it is destroyed last: the scratch folder stays until the members that
  // use paths inside it are gone.
  std::optional<platform::TempDir> scratch_;
  LocalFreezeHost host_;
  ScriptedEngine engine_;
  platform::Environment env_;
  LocalFreezeServices services_;
  runtime::CancellationToken cancel_;
  // Guards events_. event_ is signalled after each added event.
  std::mutex m_;
  std::condition_variable event_;
  std::vector<LocalFreezeProgress> events_;
};

// Runs the freeze twice for one operation: the first run renders, builds and records the output,
// the second must find that output and report it without asking the Engine again.
TEST_F(FreezeRun, FullRenderPublishesRecordsAndRecovers) {
  // With an empty umask, new folders get exactly the mode they were created with. The owner-only
  // check below therefore proves that the freeze restricts them itself. The old mask is put back
  // before the first assertion, which could leave the test early.
  const ::mode_t old = ::umask(0);
  auto result = run();
  ::umask(old);
  ASSERT_TRUE(result) << result.error().phase << " " << static_cast<int>(result.error().code);
  EXPECT_EQ(result->destination, output().string());
  EXPECT_EQ(result->companion_audio, (output() / "Portable/Mix/full-mix.wav").string());
  EXPECT_EQ(result->mixer_stem_status, MixerStemStatus::unavailable);
  EXPECT_FALSE(result->cleanup_pending);
  // The stand-in's render is the companion audio.
  EXPECT_EQ(read_all(result->companion_audio).substr(0, 4), "RIFF");
  // Nothing of the run is left but the output; the private roots are private.
  EXPECT_TRUE(fs::is_empty(root() / "local/local-freeze-workspaces"));
  // Comparing each entry with the output catches a staging folder left beside it, hidden or not.
  for (const auto& e : fs::directory_iterator(root() / "local/PortableProjects")) EXPECT_EQ(e.path(), output());
  for (const char* folder : {"local/local-freeze-workspaces", "local/PortableProjects"})
    EXPECT_EQ(fs::status(root() / folder).permissions(), fs::perms::owner_all) << folder;
  {
    std::lock_guard lock(m_);
    ASSERT_GE(events_.size(), 2u);
    EXPECT_EQ(events_.front().phase, "preparing");
    EXPECT_EQ(events_.front().step, "prepare");
    // The elapsed seconds vary from run to run, so the expected event borrows them from the actual
    // one and the other fields are compared exactly.
    EXPECT_EQ(events_.back(),
              (LocalFreezeProgress{op, "complete", 0, 0, 0, 1, 1, "complete", events_.back().elapsed_seconds}));
  }
  const auto recorded = stored();
  // The record stands at revision 2 after one run and at 3 after the second, so a recovery writes
  // to it too.
  EXPECT_EQ(recorded.revision, 2u);
  ASSERT_TRUE(recorded.portable_result);
  EXPECT_EQ(recorded.portable_result->destination, output().string());
  EXPECT_EQ(recorded.portable_result->companion_audio_sha256, digest::sha256_hex(read_all(result->companion_audio)));

  // The handoff package of the recorded output.
  const auto package = prepare_local_freeze_handoff_package_blocking(host_.local_data_dir, op);
  ASSERT_TRUE(package) << package.error().phase << " " << static_cast<int>(package.error().code);
  // One more than the three files that portable_build writes.
  EXPECT_EQ(package->file_count, 4u);

  // Again: recovered, no Engine step, recorded once more.
  events_.clear();
  auto again = run();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->destination, output().string());
  // Both counts still stand at 1 from the first run, which shows that the second result came from
  // the output on disk.
  EXPECT_EQ(engine_.plans, 1);
  EXPECT_EQ(engine_.builds, 1);
  EXPECT_EQ(stored().revision, 3u);
  EXPECT_EQ(events_.front().phase, "preparing");
  EXPECT_EQ(events_.back().phase, "complete");
}

// Three refusals in a row on one fixture. The order matters, because the edited source of the
// second case is still there in the third.
TEST_F(FreezeRun, RefusalsAndCancel) {
  cancel_.cancel();
  EXPECT_EQ(run().error(), failure(C::cancelled, "prepare"));
  EXPECT_EQ(engine_.plans, 0);

  // The old token stays cancelled, so the next run needs a new one to get past the first check.
  cancel_ = runtime::CancellationToken{};
  // The stored review still holds the digest of the earlier bytes, so the run must stop at the
  // binding between review and source, with no workspace and no output left.
  write_all(source(), "FLhd edited after the review");
  EXPECT_EQ(run().error(), failure(C::contract_mismatch, "review_binding"));
  EXPECT_TRUE(fs::is_empty(root() / "local/local-freeze-workspaces"));
  EXPECT_FALSE(fs::exists(output()));

  // The source is still the edited one, yet the failure expected is that of discovery: the
  // renderer is obtained before the source is compared with the review.
  services_.renderer = []() -> Result<std::unique_ptr<FreezeRenderer>, LocalFreezeFailure> {
    return fail(failure(C::render_failed, "fl_discovery"));
  };
  EXPECT_EQ(run().error(), failure(C::render_failed, "fl_discovery"));
}

// Any program of ours still running, by its executable.
bool fl_studio_running(const fs::path& program) {
  // Entries of /proc that are no processes, or whose link cannot be read, give an empty path and
  // set ec, so they do not match and do not throw. The exe link holds a resolved path, so callers
  // pass a canonical one.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) == program) return true;
  }
  return false;
}

TEST_F(FreezeRun, CancelDuringTheRenderLeavesNothing) {
  // The cancel comes once FL Studio runs: the render step is under way.
  const fs::path fl = fs::canonical(root() / "program-files/Image-Line/FL Studio 2024/FL64.exe");
  // Tells the canceller that the run has ended, so it does not keep waiting for a program that
  // will not start.
  std::atomic<bool> returned{false};
  std::thread canceller([this, &fl, &returned] {
    // An upper limit on the wait. When it passes, the token is cancelled all the same, so a render
    // that was not noticed cannot hold the test forever.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!returned && !fl_studio_running(fl) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel_.cancel();
  });
  const auto r = run();
  // Set before the join; otherwise a run that failed before the render would leave the join
  // waiting out the full 120 seconds. The join in turn precedes the first ASSERT, since leaving
  // the test with a joinable thread would end the program.
  returned = true;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), failure(C::cancelled, "render"));
  EXPECT_TRUE(fs::is_empty(root() / "local/local-freeze-workspaces"));
  EXPECT_TRUE(fs::is_empty(root() / "local/PortableProjects"));
  // rfind with position 0 can match only at the start, so a result of 0 means that the name begins
  // with the prefix and a display folder was left behind.
  for (const auto& e : fs::directory_iterator(root()))
    EXPECT_NE(e.path().filename().string().rfind("brisel-display-", 0), 0u) << e.path();
  EXPECT_FALSE(fl_studio_running(fs::canonical(root() / "program-files/Image-Line/FL Studio 2024/FL64.exe")));
  // A cancelled render must not be recorded as a result, or a later run would have a record
  // without an output.
  EXPECT_FALSE(stored().portable_result);
}

TEST_F(FreezeRun, WhileFlStudioRendersTheRunReportsItsStepAndElapsedTime) {
  // FL Studio renders for ten minutes and writes no progress file: the run still reports, in
  // the render step, the seconds going by.
  env_ = env_.with("BRISEL_FL_STUDIO_RENDER_SECONDS", "600");
  // Written by the runner thread and read after its join, so it needs no lock.
  std::optional<Result<LocalFreezeResult, LocalFreezeFailure>> outcome;
  std::thread runner([this, &outcome] { outcome = run(); });
  // Takes no lock itself: the wait predicate calls it while holding m_, and the loop at the end of
  // the test does too.
  auto render_events = [this] {
    std::vector<LocalFreezeProgress> found;
    for (const auto& e : events_)
      if (e.step == "render") found.push_back(e);
    return found;
  };
  bool ticked;
  {
    // Waits for two render events with different times, not just two events: elapsed seconds of 2
    // and 2 keep it waiting, and a third event with 3 ends the wait. The wait gives up m_ while it
    // sleeps, which lets emit_progress add events.
    std::unique_lock lock(m_);
    ticked = event_.wait_for(lock, std::chrono::seconds(60), [&] {
      const auto found = render_events();
      return found.size() >= 2 && found.back().elapsed_seconds > found.front().elapsed_seconds;
    });
  }
  // Cancels whether or not the wait succeeded, since the render would otherwise go on for its ten
  // minutes. The result of the wait is checked after the join, so that no assertion can leave a
  // running thread behind.
  cancel_.cancel();
  runner.join();
  EXPECT_TRUE(ticked) << "no second render event with more seconds";
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->error(), failure(C::cancelled, "render"));
  std::lock_guard lock(m_);
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.front().step, "prepare");
  // No capture reported anything: the counters stay those of "preparing".
  for (const auto& e : render_events())
    EXPECT_EQ(e, (LocalFreezeProgress{op, "preparing", 0, 0, 0, 0, 0, "render", e.elapsed_seconds}));
  // Times may repeat but not go back, also across a change of step. The loop starts at 1 because
  // each event is compared with the one before it.
  for (std::size_t i = 1; i < events_.size(); ++i)
    EXPECT_GE(events_[i].elapsed_seconds, events_[i - 1].elapsed_seconds);
}

// The mere existence of the output folder sends the run to recovery, even when there is nothing in
// it to recover. Recovery then fails without planning and leaves the folder as it was, so a folder
// of unknown origin is neither filled nor deleted.
TEST_F(FreezeRun, AnEmptyFolderAtTheOutputNameIsRecoveredNotReplaced) {
  fs::create_directories(output());
  const auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().phase, "portable_recovery");
  EXPECT_EQ(engine_.plans, 0);
  EXPECT_TRUE(fs::is_empty(output()));
}

// The sweep must delete links without following them. The file outside is the probe: following any
// of the links while deleting would remove it.
TEST_F(FreezeRun, LinksInTheClientsOwnFoldersAreRemovedAsLinks) {
  write_all(root() / "outside/keep.wav", "the user's file");
  // Leftovers of a crashed run, each holding links to the user's files and folders.
  const fs::path workspace = root() / "local/local-freeze-workspaces/local-freeze-6c1e0a52-3f1b-4c7e-9d2a-5b8f0e1d2c3a";
  const fs::path staging =
      root() / "local/PortableProjects/.brisel-local-freeze-staging-6c1e0a52-3f1b-4c7e-9d2a-5b8f0e1d2c3a";
  // The leftovers carry another operation's id, so the run has to find them by the form of their
  // names and not by its own id. One file link sits a level deeper than the folder link, so the
  // removal has to descend into real folders while stopping at linked ones.
  for (const fs::path& leftover : {workspace, staging}) {
    fs::create_directories(leftover / "mixer-exports/deeper");
    fs::create_symlink(root() / "outside/keep.wav", leftover / "mixer-exports/deeper/sample.wav");
    fs::create_directory_symlink(root() / "outside", leftover / "mixer-exports/outside");
  }
  // A leftover name that is itself a link to the user's folder.
  fs::create_directory_symlink(root() / "outside",
                               workspace.parent_path() / "local-freeze-7d2f1b63-4a2c-4d8f-8e3b-6c9a1f2e3d4b");
  // And the Engine leaves one in this run's workspace.
  engine_.link_to = root() / "outside/keep.wav";

  const auto result = run();
  ASSERT_TRUE(result) << result.error().phase << " " << static_cast<int>(result.error().code);
  EXPECT_FALSE(result->cleanup_pending);
  EXPECT_TRUE(fs::is_empty(root() / "local/local-freeze-workspaces"));
  // symlink_status looks at the entry itself, so a dangling link left at this path would still
  // count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
  EXPECT_EQ(read_all(root() / "outside/keep.wav"), "the user's file");
}

TEST_F(FreezeRun, ALocalDataFolderThatIsNotUtf8IsRefusedBeforeAnyWork) {
  // The byte 0xFF cannot occur in UTF-8. The literal is split because a hex escape takes every hex
  // digit that follows: in "\xffcal" the letters c and a would be read as part of the number.
  const fs::path data = root() /
                        "lo\xff"
                        "cal";
  // The review is copied into this folder too, so the refusal below cannot be put down to a
  // missing record.
  ASSERT_TRUE(AuthorityStore(data).store_review_authority(stored()));
  host_.local_data_dir = [data]() -> std::optional<fs::path> { return data; };
  EXPECT_EQ(run().error(), failure(C::private_workspace_unavailable, "prepare"));
  EXPECT_EQ(engine_.plans, 0);
  // Refused before the folder for outputs is made, not merely before the build.
  EXPECT_FALSE(fs::exists(data / "PortableProjects"));
}

TEST_F(FreezeRun, AnExceptionOutOfTheFreezeStopsTheMonitorFirst) {
  engine_.throw_in_plan = true;
  // The exception has to reach the caller as it was thrown. If the freeze unwound with its monitor
  // thread still joinable, the thread's destructor would end the whole program and no expectation
  // would be reported.
  EXPECT_THROW((void)run(), std::runtime_error);
  // The program is still here, and so is the next run, which sweeps what the first one left.
  engine_.throw_in_plan = false;
  // The first run published nothing, so this one plans again from the start and succeeds. The
  // empty workspace folder afterwards covers the remains of both runs.
  const auto result = run();
  ASSERT_TRUE(result) << result.error().phase << " " << static_cast<int>(result.error().code);
  EXPECT_TRUE(fs::is_empty(root() / "local/local-freeze-workspaces"));
}

}  // namespace
}  // namespace brisel::local_freeze
