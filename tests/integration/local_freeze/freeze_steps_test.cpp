// The freeze against the Engine stand-in's freeze steps, with FL Studio's stand-in and the real
// renderer on hidden displays: each kind freezes, and each wrong answer of the Engine (a document
// or a file it names) is caught with its code and phase, leaving no workspace or output.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "core/digest.hpp"
#include "integration/local_freeze/support.hpp"
#include "local_freeze/freeze_execution.hpp"

namespace brisel::local_freeze {
namespace {

using namespace testing;
using nlohmann::json;
using C = LocalFreezeFailureCode;

class StandInFreeze : public LocalFreezeStandIn {
 protected:
  void SetUp() override {
    LocalFreezeStandIn::SetUp();
    const fs::path bin = BRISEL_TEST_BIN_DIR;
    fs::copy(bin / "program-files", work() / "program-files", fs::copy_options::recursive);
    set("ProgramFiles", (work() / "program-files").string());
    set("BRISEL_BRIDGE_RENDERER", (bin / "brisel_renderer").string());
    // Events are recorded under m_, and the test body takes the same lock to read them. It must
    // not hold that lock during a freeze, or this callback could not go on.
    services_.emit_progress = [this](const LocalFreezeProgress& p) {
      std::lock_guard lock(m_);
      events_.push_back(p);
    };
  }
  // A variable that was not set before is unset again, not left as an empty text, so later tests
  // in the process find the environment as it was.
  void TearDown() override {
    for (const auto& [name, value] : restore_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    LocalFreezeStandIn::TearDown();
  }
  // The old value is copied into a string before setenv, which may invalidate the pointer from
  // getenv. TearDown restores in the order of setting, so a name should be set once per test, as
  // the two here are.
  void set(const std::string& name, const std::string& value) {
    const char* was = std::getenv(name.c_str());
    restore_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  void review(const std::string& op, const json& standin) {
    log_only();
    const json capability = {{"plugins", json::array()}, {"standin", standin}};
    // The capability and its fingerprint must come from the same value, since the fingerprint is
    // passed in and not worked out from the request here.
    const ResolutionReviewRequest r{op,
                                    source_,
                                    brisel::json::Value(capability),
                                    capability_fingerprint(brisel::json::Value(capability)),
                                    std::nullopt,
                                    std::nullopt,
                                    {},
                                    CancelFlag{}};
    auto reviewed = run_resolution_review(*freeze_host_, r);
    ASSERT_TRUE(reviewed) << code_name(reviewed.error().code) << " " << reviewed.error().phase;
  }
  // The token is new and nobody cancels it, so a failure comes from the rule in force and not from
  // a cancel.
  Result<LocalFreezeResult, LocalFreezeFailure> freeze(const std::string& op) {
    return run_local_freeze(*freeze_host_, services_, op, runtime::CancellationToken{});
  }
  // No workspace and no staging folder: the portable projects folder holds published outputs only.
  bool only_outputs_left() const {
    std::error_code ec;
    // With an error code given, a folder that does not exist yields the end iterator, so it counts
    // as empty and not as an error.
    if (fs::directory_iterator(data() / "local-freeze-workspaces", ec) != fs::directory_iterator()) return false;
    for (const auto& e : fs::directory_iterator(data() / "PortableProjects", ec))
      if (e.path().filename().string().rfind("Brisel-Portable-", 0) != 0) return false;
    return true;
  }

  LocalFreezeServices services_;
  std::mutex m_;
  std::vector<LocalFreezeProgress> events_;
  std::vector<std::pair<std::string, std::optional<std::string>>> restore_;
};

json patch(const char* verb, json p) {
  return {{"match", {"resolution", verb}}, {"builtin", true}, {"merge_patch", std::move(p)}};
}
// As patch, but it alters the files beside the answer. f says which folder, by option or argument
// number, and what to append, write or remove there; json::array makes it a list of one entry.
json files(const char* verb, json f) {
  return {{"match", {"resolution", verb}}, {"builtin", true}, {"write_files", json::array({std::move(f)})}};
}

TEST_F(StandInFreeze, EachKindFreezesAndEveryWrongAnswerIsCaught) {
  // As long as a SHA-256 in hex and made of valid digits, so it is refused for differing from the
  // expected fingerprint and not for its form.
  const std::string zeros(64, '0');
  struct Case {
    std::string name;
    json rule;  // null: the correct Engine
    std::optional<LocalFreezeFailure> expected;
  };
  struct Kind {
    std::string op;
    json standin;
    std::vector<Case> cases;
    std::string companion;
    std::uint32_t stems;
    // The steps that last long enough to be seen by the monitor's passes.
    std::vector<std::string> long_steps;
  };
  // The correct case comes last in each kind, because the failing ones also check that the output
  // folder does not exist. The phase shows where a fault is caught: an "x" appended to a stem
  // during the capture fails at mixer_stem_capture by its digest, while the same change made
  // during the build passes that point and fails at verify.
  const std::vector<Kind> kinds = {
      {"7a1c2b0e-3d4a-4e5f-8a9b-0c1d2e3f4a01",
       // Paced at twice real time, so that its captures last several of the monitor's passes
       // (an unpaced second of audio can be captured between two of them).
       {{"disposition", "executable_mixer_stems"}, {"stems", 2}, {"speed", 2.0}},
       {{"plan for another capability",
         patch("plan", {{"data", {{"freeze_plan", {{"data", {{"recipient_capability_fingerprint", zeros}}}}}}}}),
         failure(C::contract_mismatch, "plan")},
        {"master effects in the stems", patch("capture-mixer-stems", {{"data", {{"master_fx_included", true}}}}),
         failure(C::contract_mismatch, "mixer_stem_capture")},
        {"capture of another plan", patch("capture-mixer-stems", {{"data", {{"plan_fingerprint", zeros}}}}),
         failure(C::contract_mismatch, "mixer_stem_capture")},
        {"stem changed after its digest",
         files("capture-mixer-stems", {{"option", "--workspace"},
                                       {"relative", "stem-insert-002-mixer.wav"},
                                       {"append", true},
                                       {"content", "x"}}),
         failure(C::contract_mismatch, "mixer_stem_capture")},
        {"modal dialog in the capture",
         {{"match", {"resolution", "capture-mixer-stems"}},
          {"exit_code", 1},
          {"stderr",
           R"({"error":true,"code":"RESOLUTION_RENDER_FL_MODAL_BLOCKED","message":"A dialog blocks FL Studio."})"}},
         failure(C::render_blocked, "mixer_stem_prepare", "RESOLUTION_RENDER_FL_MODAL_BLOCKED",
                 "A dialog blocks FL Studio.")},
        {"untrusted build", patch("portable-build", {{"data", {{"trusted", false}}}}),
         failure(C::contract_mismatch, "portable_build")},
        {"a file the manifest does not list",
         files("portable-build", {{"arg", 3}, {"relative", "Portable/notes.txt"}, {"content", "x"}}),
         failure(C::output_mismatch, "verify")},
        {"stem changed after the manifest",
         files("portable-build", {{"arg", 3},
                                  {"relative", "Portable/Stems/stem-insert-001-mixer.wav"},
                                  {"append", true},
                                  {"content", "x"}}),
         failure(C::output_mismatch, "verify")},
        {"correct", nullptr, std::nullopt}},
       "Portable/Mix/full-mix.wav",
       2,
       {"mixer_stem_prepare"}},
      {"7a1c2b0e-3d4a-4e5f-8a9b-0c1d2e3f4a02",
       {{"disposition", "executable_proven_freeze"}, {"stems", 2}},
       {{"prepared freeze not awaiting its render", patch("prepare-freeze", {{"data", {{"status", "finalized"}}}}),
         failure(C::contract_mismatch, "freeze_prepare")},
        {"prepared freeze with a stem too few", patch("prepare-freeze", {{"data", {{"mapped_stem_count", 1}}}}),
         failure(C::contract_mismatch, "freeze_prepare")},
        {"reconstruction said to equal the source",
         patch("finalize-freeze", {{"data", {{"verification", {{"derived_matches_source_bytes", true}}}}}}),
         failure(C::contract_mismatch, "portable_build")},
        {"no manifest",
         files("finalize-freeze", {{"arg", 3}, {"relative", "brisel-portable-manifest.json"}, {"remove", true}}),
         failure(C::output_mismatch, "verify")},
        {"correct", nullptr, std::nullopt}},
       "Portable/Frozen/unit-1.wav",
       2,
       {"freeze_final_render"}},
      {"7a1c2b0e-3d4a-4e5f-8a9b-0c1d2e3f4a03",
       {{"disposition", "executable_full_render"}},
       {{"build of another plan", patch("portable-build", {{"data", {{"plan_fingerprint", zeros}}}}),
         failure(C::contract_mismatch, "portable_build")},
        {"build with the stems semantics",
         patch("portable-build", {{"data", {{"semantics", {{"mode", "mixer_stem_companion"}}}}}}),
         failure(C::contract_mismatch, "portable_build")},
        {"correct", nullptr, std::nullopt}},
       "Portable/Mix/full-mix.wav",
       0,
       {"render"}},
  };
  // Each kind is reviewed once and all its cases freeze from that authority, so a failed freeze
  // must leave the operation fit to be frozen again.
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.standin.dump());
    review(k.op, k.standin);
    const fs::path output = data() / "PortableProjects" / ("Brisel-Portable-" + k.op);
    for (const Case& c : k.cases) {
      SCOPED_TRACE(c.name);
      // An empty list of rules takes away the rule of the case before, which would otherwise spoil
      // the correct one.
      scenario(c.rule.is_null() ? json::array() : json::array({c.rule}));
      // events_ also holds the events of earlier cases, so the place where this run starts is
      // noted. The lambda's scope releases the lock before freeze, whose callback needs it.
      const std::size_t first_event = [&] {
        std::lock_guard lock(m_);
        return events_.size();
      }();
      auto r = freeze(k.op);
      if (c.expected) {
        // The assertion has to stop the test here, since a successful result has no error to
        // compare below.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), *c.expected) << code_name(r.error().code) << " " << r.error().phase;
        EXPECT_TRUE(only_outputs_left()) << "nothing is left of a failed freeze";
        EXPECT_FALSE(fs::exists(output));
        continue;
      }
      ASSERT_TRUE(r) << code_name(r.error().code) << " " << r.error().phase;
      EXPECT_EQ(r->destination, output.string());
      EXPECT_EQ(r->companion_audio, (output / k.companion).string());
      EXPECT_EQ(r->mixer_stem_count, k.stems);
      EXPECT_TRUE(only_outputs_left());
      // The run's events name its long steps in their order, with seconds that never go back.
      std::lock_guard lock(m_);
      std::vector<std::string> seen;
      std::uint64_t seconds = 0;
      for (std::size_t i = first_event; i < events_.size(); ++i) {
        const auto& e = events_[i];
        // The first event of a run has no predecessor of its own; the one before it belongs to an
        // earlier case and could happen to be equal.
        if (i > first_event) {
          EXPECT_FALSE(e == events_[i - 1]) << "one event per change: " << e.step;
        }
        EXPECT_GE(e.elapsed_seconds, seconds);
        seconds = e.elapsed_seconds;
        // Repeats of a step are folded into one and steps outside the list are passed over, since
        // a short one may begin and end between two passes. Two events of "mixer_stem_prepare"
        // with another step after them leave one entry.
        if (std::find(k.long_steps.begin(), k.long_steps.end(), e.step) != k.long_steps.end() &&
            (seen.empty() || seen.back() != e.step))
          seen.push_back(e.step);
      }
      // Equality asks that each listed step was seen and that they came in the listed order.
      EXPECT_EQ(seen, k.long_steps);
      EXPECT_EQ(events_.back().step, "complete");
    }
  }
  // Each capture's renderer wrote progress that the monitor reported, in rising frames.
  std::lock_guard lock(m_);
  std::uint64_t rendering = 0;
  // Each comparison adds 0 or 1. The sum runs over all kinds and cases, failed ones included, so
  // it asks for at least one such event in the whole test and not one per capture.
  for (const auto& e : events_) rendering += e.phase == "rendering";
  EXPECT_GT(rendering, 0u);
}

}  // namespace
}  // namespace brisel::local_freeze
