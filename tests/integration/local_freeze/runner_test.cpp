// The resolution runner and the Engine steps against the stand-in: argument vectors, the two
// routes, the stream cap, cancels, the time limit and the reading of the answer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "integration/local_freeze/support.hpp"
#include "local_freeze/engine_steps.hpp"

namespace brisel::local_freeze {
namespace {

using namespace testing;
using Code = LocalFreezeFailureCode;
using engine::ResolutionRunFailure;
using nlohmann::json;

// Drives the runner directly, without the review around it. Tests change the host's program
// folder, launcher or time limit in place, and such a change holds for all later runs of the same
// test.
class ResolutionRunner : public LocalFreezeStandIn {
 protected:
  engine::ResolutionHost& host() { return freeze_host_->engine; }
  // A plan request for the stand-in, its capability file written.
  PlanRequest plan_request() {
    // dump sorts the members and writes no spaces. The file and the fingerprint are both taken
    // from this one text, so they agree; a test that wants a mismatch changes one of them
    // afterwards.
    const std::string text = json::parse(R"({"plugins":[{"name":"Sytrus","format":"vst3"}]})").dump();
    PlanRequest r;
    r.source_path = source_;
    r.recipient_capability_path = write("contracts/recipient-capability.json", text);
    r.recipient_capability_fingerprint = capability_fingerprint(value_of(text));
    // Just a path: the plan file is not written here, because the Engine has to produce it.
    r.private_plan_path = work() / "contracts/freeze-plan.private.json";
    return r;
  }
};

// The structs hold mostly paths, so two swapped members would still compile. Comparing whole
// vectors catches that.
TEST(ResolutionVectors, EveryRequestInItsOrder) {
  PlanRequest plan{"/w/input/project.flp", "/w/c/cap.json", std::string(64, 'a'),
                   "/w/c/plan.json",       std::nullopt,    std::nullopt};
  EXPECT_EQ(plan_args(plan),
            (std::vector<std::string>{"resolution", "plan", "/w/input/project.flp", "--recipient-capability",
                                      "/w/c/cap.json", "--recipient-capability-fingerprint", std::string(64, 'a'),
                                      "--private-plan", "/w/c/plan.json"}));
  // The optional pairs are appended after the nine fixed arguments, the candidate before the
  // overrides: 9 + 2 + 2 = 13.
  plan.source_candidate_id = "Songs/a.flp";
  plan.overrides_path = "/w/c/overrides.json";
  const auto full = plan_args(plan);
  ASSERT_EQ(full.size(), 13u);
  EXPECT_EQ(std::vector<std::string>(full.begin() + 9, full.end()),
            (std::vector<std::string>{"--source-candidate", "Songs/a.flp", "--overrides", "/w/c/overrides.json"}));

  EXPECT_EQ(prepare_freeze_args({"/p.flp", "/plan", "/bridge.so", "/renderer", "/fl", "/w/production-execution"}),
            (std::vector<std::string>{"resolution", "prepare-freeze", "/p.flp", "--private-plan", "/plan",
                                      "--bridge-module", "/bridge.so", "--renderer", "/renderer", "--fl-studio", "/fl",
                                      "--workspace", "/w/production-execution"}));
  // The workspace is the third member of this request but the last argument, whereas the prepare
  // request above has it last in both. Copying the initialiser from one to the other would mix up
  // the paths.
  EXPECT_EQ(capture_mixer_stems_args({"/p.flp", "/plan", "/w/mixer-exports", "/bridge.so", "/renderer", "/fl"}),
            (std::vector<std::string>{"resolution", "capture-mixer-stems", "/p.flp", "--private-plan", "/plan",
                                      "--bridge-module", "/bridge.so", "--renderer", "/renderer", "--fl-studio", "/fl",
                                      "--workspace", "/w/mixer-exports"}));
  // The output folder is last in the struct but goes right after the source, as a positional
  // argument. The portable build places it the same way.
  EXPECT_EQ(finalize_freeze_args({"/p.flp", "/plan", "/exec.json", "/mix.wav", "/out"}),
            (std::vector<std::string>{"resolution", "finalize-freeze", "/p.flp", "/out", "--private-plan", "/plan",
                                      "--execution-state", "/exec.json", "--frozen-full-mix", "/mix.wav"}));
  EXPECT_EQ(portable_build_args({"/s.zip", "/out", "/plan", "/artifacts.json", "a.flp"}),
            (std::vector<std::string>{"resolution", "portable-build", "/s.zip", "/out", "--private-plan", "/plan",
                                      "--frozen-artifacts", "/artifacts.json", "--source-candidate", "a.flp"}));
  // A path that is not UTF-8 goes as its bytes, which name the file.
  EXPECT_EQ(path_arg(std::filesystem::path(std::string("/w/caf\xE9-\xF0\x9F.flp"))), "/w/caf\xE9-\xF0\x9F.flp");
}

// The phase name picks both the route and the limit. The two phases that prepare a render use the
// launcher with 2100 seconds, and the rest use the sidecar with 600.
TEST(ResolutionVectors, RoutesAndLimitsByPhase) {
  struct Case {
    std::string_view phase;
    engine::ResolutionRoute route;
    long seconds;
  };
  using engine::ResolutionRoute;
  // The last two cases differ from "freeze_prepare" by a capital letter and a trailing space. They
  // fall back to the sidecar and 600 seconds, so the name is compared exactly and an unknown one
  // is not an error.
  for (const Case& c :
       {Case{"review", ResolutionRoute::sidecar, 600}, Case{"plan", ResolutionRoute::sidecar, 600},
        Case{"freeze_prepare", ResolutionRoute::launcher, 2100},
        Case{"mixer_stem_prepare", ResolutionRoute::launcher, 2100},
        Case{"freeze_finalize", ResolutionRoute::sidecar, 600}, Case{"portable_build", ResolutionRoute::sidecar, 600},
        Case{"Freeze_prepare", ResolutionRoute::sidecar, 600},
        Case{"freeze_prepare ", ResolutionRoute::sidecar, 600}}) {
    EXPECT_EQ(engine::resolution_route(c.phase), c.route) << c.phase;
    EXPECT_EQ(engine::resolution_time_limit(c.phase), std::chrono::seconds(c.seconds)) << c.phase;
  }
}

// The cap holds for each stream on its own, so both are tried at exactly the cap and at one byte
// beyond it.
TEST_F(ResolutionRunner, StreamsUpToTheCapPassAndOneByteMoreKillsTheEngine) {
  const CancelFlag cancel;
  for (const char* stream : {"stdout", "stderr"}) {
    SCOPED_TRACE(stream);
    // The stream's name is also the rule's key, so the same code sets "stdout" with
    // "stdout_repeat" or "stderr" with "stderr_repeat".
    scenario(json::array({{{"match", {"resolution"}},
                           {stream, "x"},
                           {std::string(stream) + "_repeat", engine::resolution_stream_cap}}}));
    auto whole = engine::run_resolution_engine(host(), {"resolution", "review"}, cancel, "review");
    ASSERT_TRUE(whole);
    EXPECT_EQ((std::string(stream) == "stdout" ? whole->stdout_bytes : whole->stderr_bytes).size(),
              engine::resolution_stream_cap);
    EXPECT_EQ(whole->exit_code, 0);

    const auto pid_file = work() / (std::string(stream) + ".pid");
    // The linger of 60 seconds lies far beyond the 20 seconds allowed below, so a quick return
    // together with a dead process means that the Engine was killed and did not end by itself.
    scenario(json::array({{{"match", {"resolution"}},
                           {stream, "x"},
                           {std::string(stream) + "_repeat", engine::resolution_stream_cap + 1},
                           {"pid_file", pid_file.string()},
                           {"linger_ms", 60000}}}));
    const auto start = std::chrono::steady_clock::now();
    auto over = engine::run_resolution_engine(host(), {"resolution", "review"}, cancel, "review");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), ResolutionRunFailure::output_exceeded);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_FALSE(process_alive(read_pid(pid_file)));
    // Too much output is reported to callers as a broken contract, the same code as an unreadable
    // document.
    EXPECT_EQ(run_failure(over.error(), "review"), failure(Code::contract_mismatch, "review"));
  }
}

TEST_F(ResolutionRunner, CancelBeforeDuringAndAfterTheRun) {
  // Before: nothing is started.
  const CancelFlag before;
  before.cancel();
  auto refused = run_resolution_engine_json<ResolutionReview>(host(), {"resolution", "review"}, before, "review");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), failure(Code::cancelled, "review"));
  EXPECT_TRUE(runs().empty());

  // During: the Engine is ended within a second of the cancel.
  const auto pid_file = work() / "engine.pid";
  scenario(json::array({{{"match", {"resolution"}}, {"pid_file", pid_file.string()}, {"delay_ms", 60000}}}));
  const CancelFlag during;
  // The pid is read before the cancel, which ties the cancel to an Engine that has already started
  // and written its file.
  std::thread canceller([&] {
    read_pid(pid_file);
    during.cancel();
  });
  // The arguments say "review" while the phase says "plan". The failure carries "plan", so the
  // phase comes from the caller and is not read from the arguments.
  auto ran = run_resolution_engine_json<ResolutionReview>(host(), {"resolution", "review"}, during, "plan");
  // The join comes before the first ASSERT, because a failed one returns at once and destroying a
  // thread that is still joinable ends the whole test program.
  canceller.join();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), failure(Code::cancelled, "plan"));
  EXPECT_FALSE(process_alive(read_pid(pid_file)));

  // After a successful run (the launcher route's seam sets the flag as the Engine ends).
  write("bin/brisel-engine", "");
  // The launcher route checks that the program exists before it asks the launcher, so an empty
  // file stands there although nothing runs it.
  host().engine_directory = work() / "bin";
  const CancelFlag after;
  host().launcher = [&after](const engine::BackgroundRenderRequest&, const runtime::CancellationToken&)
      -> Result<engine::BackgroundRenderExit, engine::BackgroundRenderFailure> {
    // The flag is set while the launcher still reports success. The answer must be dropped all the
    // same, which shows that the flag is looked at once more after the run.
    after.cancel();
    return engine::BackgroundRenderExit{true, R"({"schema":"s","schema_version":1,"data":{}})", ""};
  };
  auto late = run_resolution_engine_json<PreparedProductionFreezeEnvelope>(host(), {"resolution", "prepare-freeze"},
                                                                           after, "freeze_prepare");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), failure(Code::cancelled, "freeze_prepare"));
}

TEST_F(ResolutionRunner, CancelDuringTheRunEndsItWithinASecond) {
  const auto pid_file = work() / "engine.pid";
  scenario(json::array({{{"match", {"resolution"}}, {"pid_file", pid_file.string()}, {"delay_ms", 60000}}}));
  const CancelFlag cancel;
  // Atomic because the canceller thread writes it while this thread later reads it. The time is
  // taken just before cancel(), so the measured span includes the call itself.
  std::atomic<std::int64_t> cancelled_ns{0};
  std::thread canceller([&] {
    read_pid(pid_file);
    cancelled_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    cancel.cancel();
  });
  auto ran = engine::run_resolution_engine(host(), {"resolution", "review"}, cancel, "review");
  // Taken before the join so that waiting for the other thread is not counted.
  const auto ended = std::chrono::steady_clock::now().time_since_epoch().count();
  canceller.join();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), ResolutionRunFailure::cancelled);
  // Both counts are raw ticks of steady_clock and are compared with a number of nanoseconds, so
  // this relies on a clock that ticks in nanoseconds, as it does in libstdc++ and libc++.
  EXPECT_LT(ended - cancelled_ns.load(), std::chrono::nanoseconds(std::chrono::seconds(1)).count());
}

TEST_F(ResolutionRunner, TheTimeLimitEndsTheEngine) {
  const auto pid_file = work() / "engine.pid";
  scenario(json::array({{{"match", {"resolution"}}, {"pid_file", pid_file.string()}, {"delay_ms", 60000}}}));
  // Replaces the 600 seconds that the phase "review" would get. The Engine's delay is 60 seconds,
  // so 300 milliseconds pass long before it could answer.
  host().time_limit = std::chrono::milliseconds(300);
  auto ran = run_resolution_engine_json<ResolutionReview>(host(), {"resolution", "review"}, CancelFlag{}, "review");
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), failure(Code::engine_timed_out, "review"));
  EXPECT_FALSE(process_alive(read_pid(pid_file)));
}

// With exit 0 the answer is standard output, and anything but the expected document is a contract
// mismatch. Otherwise standard error is tried as a failure body, and text that is not one gives a
// plain engine failure.
TEST_F(ResolutionRunner, AnswersReadAsTheDocumentOrTheFailureBody) {
  struct Case {
    const char* name;
    json rule;
    LocalFreezeFailure expected;
  };
  const std::string body = R"({"error":true,"code":"RESOLUTION_RENDER_STALLED","message":"m"})";
  // A body counts when it is the whole of standard error, so a second line after it loses the code
  // and the message. It still counts when the Engine ended by a signal and there is no exit code.
  const Case cases[] = {
      {"exit 0, nothing on standard output",
       {{"exit_code", 0}, {"stdout", ""}},
       failure(Code::contract_mismatch, "plan")},
      {"exit 0, not the document", {{"stdout", R"({"schema":"x"})"}}, failure(Code::contract_mismatch, "plan")},
      {"mapped body",
       {{"exit_code", 1}, {"stderr", body}},
       failure(Code::render_timed_out, "plan", "RESOLUTION_RENDER_STALLED", "m")},
      {"body with exit 0 ignored for a failed answer",
       {{"exit_code", 3}, {"stderr", R"({"error":false,"code":"RESOLUTION_PLAN_UNSAFE","message":"m"})"}},
       failure(Code::engine_failure, "plan", "RESOLUTION_PLAN_UNSAFE")},
      {"plain text", {{"exit_code", 1}, {"stderr", "Segmentation fault\n"}}, failure(Code::engine_failure, "plan")},
      {"body then a second line",
       {{"exit_code", 1}, {"stderr", body + "\nmore\n"}},
       failure(Code::engine_failure, "plan")},
      {"ended by a signal",
       {{"signal", 9}, {"stderr", body}},
       failure(Code::render_timed_out, "plan", "RESOLUTION_RENDER_STALLED", "m")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json rule = c.rule;
    // The match names just the first argument, so the rule applies whatever the subcommand is.
    rule["match"] = {"resolution"};
    scenario(json::array({rule}));
    auto ran =
        run_resolution_engine_json<ResolutionOrchestration>(host(), {"resolution", "plan"}, CancelFlag{}, "plan");
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), c.expected);
  }
}

TEST_F(ResolutionRunner, LauncherRouteGoesThroughItsSeam) {
  const CancelFlag cancel;
  const fs::path stand_in = host().engine_directory;
  // A missing program fails before the launcher is asked.
  host().engine_directory = work() / "nowhere";
  int asked = 0;
  host().launcher = [&asked](const engine::BackgroundRenderRequest&, const runtime::CancellationToken&)
      -> Result<engine::BackgroundRenderExit, engine::BackgroundRenderFailure> {
    ++asked;
    return engine::BackgroundRenderExit{true, "", ""};
  };
  // The counter stays at 0, so the refusal comes from the runner's own look at the program and not
  // from the launcher.
  EXPECT_FALSE(
      engine::run_resolution_engine(host(), {"resolution", "capture-mixer-stems"}, cancel, "mixer_stem_prepare"));
  EXPECT_EQ(asked, 0);

  // An empty file is enough to pass the existence check, since the launchers set below do not
  // execute it.
  write("bin/brisel-engine", "");
  host().engine_directory = work() / "bin";
  using F = engine::BackgroundRenderFailure;
  struct Case {
    F kind;
    ResolutionRunFailure expected;
  };
  // Time limit, cancel and too much output keep their meaning. A failed launch, a failed process
  // and unread output all become engine_failure, because the caller's answer to them is the same
  // code.
  for (const Case& c :
       {Case{F::timed_out, ResolutionRunFailure::timed_out}, Case{F::cancelled, ResolutionRunFailure::cancelled},
        Case{F::output_limit_exceeded, ResolutionRunFailure::output_exceeded},
        Case{F::launch_failed, ResolutionRunFailure::engine_failure},
        Case{F::process_failed, ResolutionRunFailure::engine_failure},
        Case{F::output_read_failed, ResolutionRunFailure::engine_failure}}) {
    // The lambda refers to the loop's case, which works because the run finishes within the same
    // round and the next round sets a new launcher.
    host().launcher = [&c](const engine::BackgroundRenderRequest&, const runtime::CancellationToken&)
        -> Result<engine::BackgroundRenderExit, engine::BackgroundRenderFailure> { return fail(c.kind); };
    auto ran = engine::run_resolution_engine(host(), {"resolution", "prepare-freeze"}, cancel, "freeze_prepare");
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), c.expected);
  }

  // What the launcher is asked, and how its exit reads.
  engine::BackgroundRenderRequest seen;
  // The exit is marked as unsuccessful, so the body on standard error is read just as on the
  // sidecar route and its code becomes render_blocked.
  host().launcher = [&seen](const engine::BackgroundRenderRequest& r, const runtime::CancellationToken&)
      -> Result<engine::BackgroundRenderExit, engine::BackgroundRenderFailure> {
    seen = r;
    return engine::BackgroundRenderExit{false, "",
                                        R"({"error":true,"code":"RESOLUTION_RENDER_FL_MODAL_BLOCKED","message":"m"})"};
  };
  auto blocked = run_resolution_engine_json<PreparedMixerStemsEnvelope>(
      host(), {"resolution", "capture-mixer-stems", "/p"}, cancel, "mixer_stem_prepare");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(),
            failure(Code::render_blocked, "mixer_stem_prepare", "RESOLUTION_RENDER_FL_MODAL_BLOCKED", "m"));
  // The request holds the program found in the engine folder, the arguments unchanged, and the
  // limit that belongs to the phase: 2100 seconds for "mixer_stem_prepare".
  EXPECT_EQ(seen.program, work() / "bin/brisel-engine");
  EXPECT_EQ(seen.args, (std::vector<std::string>{"resolution", "capture-mixer-stems", "/p"}));
  EXPECT_EQ(seen.time_limit, std::chrono::seconds(2100));
  EXPECT_EQ(seen.output_cap, 16'777'216u);
  EXPECT_TRUE(runs().empty());  // the sidecar was never started

  // The real launcher runs the Engine stand-in on a display of its own and brings back what it
  // answered (a step without its project is refused, but the run finished).
  host().launcher = &engine::run_background_render_with_output;
  host().engine_directory = stand_in;
  auto real = engine::run_resolution_engine(host(), {"resolution", "prepare-freeze"}, cancel, "freeze_prepare");
  ASSERT_TRUE(real) << static_cast<int>(real.error());
  EXPECT_TRUE(real->exit_code.has_value());
  EXPECT_FALSE(real->stdout_bytes.empty() && real->stderr_bytes.empty());
  // This is the sole recorded run, so none of the replaced launchers above let a process start.
  EXPECT_EQ(runs().size(), 1u);
}

// Two properties are tied together: the answer and the private plan file name the same plan, and
// that fingerprint depends on the inputs and not on the run.
TEST_F(ResolutionRunner, PlanWritesThePrivatePlanAndEqualInputsGiveEqualPlans) {
  const EngineResolutionEngine engine(host());
  const PlanRequest request = plan_request();
  auto first = engine.plan(request, CancelFlag{});
  ASSERT_TRUE(first) << code_name(first.error().code);
  EXPECT_EQ(first->schema, orchestration_schema);
  EXPECT_EQ(first->data.freeze_plan.data.issues.size(), 2u);  // Gone and Serum
  EXPECT_EQ(first->data.executable_subset, "full_render_companion");
  auto plan_file = json::parse(read(request.private_plan_path));
  EXPECT_EQ(plan_file["data"]["plan_fingerprint"], first->data.freeze_plan.data.plan_fingerprint);
  ASSERT_EQ(runs().size(), 1u);
  // The full vector is compared, so the engine step passes the request on exactly as plan_args
  // lays it out, with nine arguments when there is no candidate and no overrides.
  EXPECT_EQ(runs()[0], plan_args(request));
  EXPECT_EQ(runs()[0].size(), 9u);

  // The first plan is removed so that both runs start without one and the second result owes
  // nothing to a file already there.
  std::filesystem::remove(request.private_plan_path);
  auto again = engine.plan(request, CancelFlag{});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data.freeze_plan.data.plan_fingerprint, first->data.freeze_plan.data.plan_fingerprint);

  // A capability file that does not hash to its fingerprint is refused.
  PlanRequest wrong = request;
  // The capability file stays as it was and just the fingerprint in the request changes, so the
  // mismatch between the two is the one reason for the refusal.
  wrong.recipient_capability_fingerprint = std::string(64, '0');
  auto refused = engine.plan(wrong, CancelFlag{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            failure(Code::invalid_input, "plan", "RESOLUTION_INPUT_INVALID", "The resolution request is not valid."));
}

}  // namespace
}  // namespace brisel::local_freeze
