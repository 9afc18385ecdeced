// How the three runner families map one real Engine run into a record or their failure.

#include <signal.h>

#include <chrono>
#include <thread>

#include "core/json/json.hpp"
#include "engine_bridge/project_packaging.hpp"
#include "stand_in.hpp"

namespace brisel {
namespace {

using nlohmann::json;
using testing::StandInTest;

// A complete record that the reader accepts. The short fingerprint "ab" is easy to recognize in
// the success tests, which use it to show that this record was the one read.
const std::string inspection_json =
    R"({"source_kind":"loose-flp","source_sha256":"ab","source_size":22,"candidates":[],"requires_selection":false})";

// The capability and Project Doctor families take the caller's reader; these read the same
// inspection document as the packaging family, so one table serves all three.
Result<project_packaging::ProjectSourceInspection, std::string> read_inspection(std::string_view text) {
  return project_packaging::read_project_source_inspection(text);
}

// What one family must report for a row. The defaults let a row stop after the detail when it
// expects no code and no prefix. With a prefix set, the detail field is not compared, so rows
// leave it empty.
struct Expect {
  std::string kind;
  std::string message;
  std::optional<std::string> detail;  // exact; unset with detail_prefix
  std::optional<std::string> code = std::nullopt;
  std::string detail_prefix = "";
};

// One scenario rule with the three failures it must produce, one for each family.
struct Row {
  std::string name;
  json rule;
  Expect packaging;
  Expect capability;
  Expect doctor;
};

// Compares one family's error with its expectation. Errors come in as separate fields because the
// families have different error types; the capability and doctor callers pass std::nullopt for the
// code.
void check(const Expect& want, const std::string& kind, const std::optional<std::string>& code,
           const std::string& message, const std::optional<std::string>& detail, const std::string& family,
           const std::string& row) {
  SCOPED_TRACE(row + " / " + family);
  EXPECT_EQ(kind, want.kind);
  EXPECT_EQ(message, want.message);
  EXPECT_EQ(code, want.code);
  if (!want.detail_prefix.empty()) {
    // A failed assertion leaves this helper but not the test, so the remaining families and rows
    // are still checked. It must come before the detail is dereferenced.
    ASSERT_TRUE(detail);
    // A result of 0 from rfind with start 0 means that the detail begins with the prefix.
    EXPECT_EQ(detail->rfind(want.detail_prefix, 0), 0u) << *detail;
    // A decoding failure must also say where it happened, but the line and column themselves are
    // left open.
    EXPECT_NE(detail->find(" at line "), std::string::npos) << *detail;
  } else {
    EXPECT_EQ(detail, want.detail);
  }
}

class RunnerFamilies : public StandInTest {
 protected:
  // Runs the row's rule once through each family. The rule has no match entry, so the same answer
  // serves the three different requests, and differences between the errors come from the
  // families' own mapping.
  void run_row(const Row& row) {
    scenario(json::array({row.rule}));
    const std::string flp = write("song.flp", testing::minimal_flp);
    auto packaging = project_packaging::run_packaging_inspect_engine(host_, {"project", "inspect", flp});
    ASSERT_FALSE(packaging) << row.name;
    const auto& p = packaging.error();
    check(row.packaging, p.kind, p.code, p.message, p.detail, "packaging", row.name);

    auto capability = engine::run_capability_engine(host_, {"status"}, read_inspection);
    ASSERT_FALSE(capability) << row.name;
    const auto& c = capability.error();
    check(row.capability, c.kind, std::nullopt, c.message, c.detail, "capability", row.name);

    // The doctor checks the path before it starts the Engine, so the project file must exist for
    // the row's rule to be reached. The null callback keeps plug-in folders out of the request.
    auto doctor = engine::run_project_doctor_engine(host_, flp, std::nullopt, nullptr, read_inspection);
    ASSERT_FALSE(doctor) << row.name;
    const auto& d = doctor.error();
    check(row.doctor, d.kind, std::nullopt, d.message, d.detail, "doctor", row.name);
  }
};

// Messages for runs that failed without a usable payload. They are shared with the tests of the
// run bounds below, so a change of wording has to fit both.
const std::string pkg_unstructured = "The local Brisel Engine exited unexpectedly.";
const std::string cap_unstructured = "The local Capability Engine exited unexpectedly.";
const std::string doc_unstructured = "The local Project Doctor process exited unexpectedly.";
const std::string pkg_malformed = "The local Engine returned an unreadable project packaging response.";
const std::string cap_malformed = "The local Capability Engine returned unreadable structured data.";
const std::string doc_malformed = "The local engine returned an unreadable Project Doctor report.";

TEST_F(RunnerFamilies, FailureTable) {
  const std::string payload = R"({"error":true,"code":"SOURCE_LOCKED","message":"The project is open elsewhere."})";
  // 2500 characters lie above the 2000 that the capability family keeps, so the cut shows there
  // while the other two must return the message whole.
  const std::string long_message(2500, 'm');
  // Lengths count characters after trimming and decoding. The payload with error false has 31
  // characters with its outer spaces and is reported as 29. The bytes ff fe 41 become two
  // replacement characters and an "A", so 3. A payload is believed after a signal as well as after
  // a nonzero exit, while a good record on standard output does not rescue exit 2. Of the three,
  // the packaging family alone carries the payload's code.
  const std::vector<Row> rows = {
      {"exit 0, empty output",
       {{"exit_code", 0}, {"stdout", ""}},
       {"malformed_json", pkg_malformed, std::nullopt, std::nullopt, "EOF while parsing"},
       {"malformed_json", cap_malformed, std::nullopt, std::nullopt, "EOF while parsing"},
       {"malformed_json", doc_malformed, std::nullopt, std::nullopt, "JSON decoding failed: EOF while parsing"}},
      {"exit 0, a second value after the record",
       {{"exit_code", 0}, {"stdout", inspection_json + " {}"}},
       {"malformed_json", pkg_malformed, std::nullopt, std::nullopt, "trailing characters"},
       {"malformed_json", cap_malformed, std::nullopt, std::nullopt, "trailing characters"},
       {"malformed_json", doc_malformed, std::nullopt, std::nullopt, "JSON decoding failed: trailing characters"}},
      {"exit 2 with a good record on standard output and nothing on standard error",
       {{"exit_code", 2}, {"stdout", inspection_json}},
       {"process_failure", pkg_unstructured, "Engine exit 2 with no diagnostic output."},
       {"process_failure", cap_unstructured, "Engine exit code: Some(2)"},
       {"process_failure", doc_unstructured, "Engine exit 2 with no diagnostic output."}},
      {"exit 1 with a trusted payload surrounded by white space",
       {{"exit_code", 1}, {"stderr", "  " + payload + "  \n"}},
       {"engine_failure", "The project is open elsewhere.", "Engine exit 1", "SOURCE_LOCKED"},
       {"engine_failure", "The local Capability Engine could not complete this request.",
        "The project is open elsewhere."},
       {"engine_failure", "Project Doctor could not analyze this FLP.",
        "Engine exit 1: The project is open elsewhere."}},
      {"payload without a code",
       {{"exit_code", 4}, {"stderr", R"({"error":true,"message":"No."})"}},
       {"engine_failure", "No.", "Engine exit 4"},
       {"engine_failure", "The local Capability Engine could not complete this request.", "No."},
       {"engine_failure", "Project Doctor could not analyze this FLP.", "Engine exit 4: No."}},
      {"payload with error false is unstructured",
       {{"exit_code", 1}, {"stderr", R"( {"error":false,"message":"m"} )"}},
       {"process_failure", pkg_unstructured, "Engine exit 1 produced an unstructured diagnostic (29 characters)."},
       {"process_failure", cap_unstructured, "Engine exit code: Some(1)"},
       {"process_failure", doc_unstructured, "Engine exit 1 produced unstructured diagnostic output (29 characters)."}},
      {"a long message is cut only in the capability family",
       {{"exit_code", 1}, {"stderr", json{{"error", true}, {"message", long_message}}.dump()}},
       {"engine_failure", long_message, "Engine exit 1"},
       {"engine_failure", "The local Capability Engine could not complete this request.", long_message.substr(0, 2000)},
       {"engine_failure", "Project Doctor could not analyze this FLP.", "Engine exit 1: " + long_message}},
      {"standard error that is not UTF-8 counts replacement characters",
       {{"exit_code", 9}, {"stderr_hex", "fffe41"}},
       {"process_failure", pkg_unstructured, "Engine exit 9 produced an unstructured diagnostic (3 characters)."},
       {"process_failure", cap_unstructured, "Engine exit code: Some(9)"},
       {"process_failure", doc_unstructured, "Engine exit 9 produced unstructured diagnostic output (3 characters)."}},
      {"ended by a signal: no exit code, the signal named",
       {{"signal", SIGSEGV}, {"stderr", "Segmentation fault"}},
       {"process_failure", pkg_unstructured,
        "Engine ended by signal 11 produced an unstructured diagnostic (18 characters)."},
       {"process_failure", cap_unstructured, "Engine exit code: None (ended by signal 11)"},
       {"process_failure", doc_unstructured,
        "Engine ended by signal 11 produced unstructured diagnostic output (18 characters)."}},
      {"killed by a signal with a trusted payload",
       {{"signal", SIGKILL}, {"stderr", payload}},
       {"engine_failure", "The project is open elsewhere.", "Engine ended by signal 9", "SOURCE_LOCKED"},
       {"engine_failure", "The local Capability Engine could not complete this request.",
        "The project is open elsewhere."},
       {"engine_failure", "Project Doctor could not analyze this FLP.",
        "Engine ended by signal 9: The project is open elsewhere."}},
  };
  // Each call sets a new scenario first, so no row depends on the one before it.
  for (const auto& row : rows) run_row(row);
}

TEST_F(RunnerFamilies, SuccessIgnoresStandardError) {
  // White space around the record is accepted, unlike the second value in the failure table, and
  // the warning on standard error changes nothing after exit 0.
  scenario(json::array({{{"exit_code", 0}, {"stdout", " \n" + inspection_json + "\n"}, {"stderr", "warning: noisy"}}}));
  const std::string flp = write("song.flp", testing::minimal_flp);
  auto packaging = project_packaging::run_packaging_inspect_engine(host_, {"project", "inspect", flp});
  ASSERT_TRUE(packaging) << packaging.error().message;
  EXPECT_EQ(packaging->source_sha256, "ab");
  EXPECT_TRUE(engine::run_capability_engine(host_, {"status"}, read_inspection));
  EXPECT_TRUE(engine::run_project_doctor_engine(host_, flp, std::nullopt, nullptr, read_inspection));
}

TEST_F(RunnerFamilies, MissingSidecarIsAStartFailureCutPerFamily) {
  // The start failure names the program, so a long folder name shows each family's cut.
  const std::string long_folder = (work() / std::string(250, 'd')).string() + "/" + std::string(250, 'e') + "/" +
                                  std::string(250, 'f') + "/" + std::string(250, 'g') + "/" + std::string(250, 'h') +
                                  "/" + std::string(250, 'i') + "/" + std::string(250, 'j') + "/" +
                                  std::string(250, 'k') + "/" + std::string(250, 'l');
  engine::EngineHost missing = host_;
  missing.sidecar_directory = long_folder;
  // The project is real, so that the doctor passes its path check and gets as far as the failed
  // start.
  const std::string flp = write("song.flp", testing::minimal_flp);

  auto packaging = project_packaging::run_packaging_inspect_engine(missing, {"project", "inspect", flp});
  ASSERT_FALSE(packaging);
  // The same failed start has the kind process_start here and engine_not_found in the other two
  // families.
  EXPECT_EQ(packaging.error().kind, "process_start");
  EXPECT_EQ(packaging.error().message, "The packaged Brisel Engine could not be started.");
  // The cut is measured in characters, not bytes: 1200 here and for the doctor, 2000 for the
  // capability family.
  EXPECT_EQ(engine::count_characters(*packaging.error().detail), 1200u);

  auto capability = engine::run_capability_engine(missing, {"status"}, read_inspection);
  ASSERT_FALSE(capability);
  EXPECT_EQ(capability.error().kind, "engine_not_found");
  EXPECT_EQ(engine::count_characters(*capability.error().detail), 2000u);

  auto doctor = engine::run_project_doctor_engine(missing, flp, std::nullopt, nullptr, read_inspection);
  ASSERT_FALSE(doctor);
  EXPECT_EQ(doctor.error().kind, "engine_not_found");
  EXPECT_EQ(engine::count_characters(*doctor.error().detail), 1200u);
}

// ---- bounds on a run -----------------------------------------------------------------------

class RunBounds : public StandInTest {
 protected:
  // The Engine's child, whose id the stand-in wrote to `pid_file`, has ended (or is a zombie).
  void expect_child_gone(const std::filesystem::path& pid_file) {
    // std::stoi throws on empty text, so a run that never wrote the child's id cannot pass as one
    // whose child has ended.
    const pid_t grandchild = std::stoi(read(pid_file));
    bool gone = false;
    // Up to 250 rounds of 20 ms give the child about five seconds to disappear, since a killed
    // process may stay visible for a moment.
    for (int i = 0; i < 250 && !gone; ++i) {
      const std::string stat = read("/proc/" + std::to_string(grandchild) + "/stat");
      // Empty text means that the process entry is gone. Otherwise the state letter follows the
      // name in parentheses, and Z marks a zombie: it has ended, but its parent has not collected
      // it yet.
      gone = stat.empty() || stat.find(") Z") != std::string::npos;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "the Engine's child outlived the run";
  }
};

TEST_F(RunBounds, OversizedOutputIsNotBelieved) {
  // A small cap lets 8192 spaces overflow it. Padding with spaces matters: the text would still be
  // valid JSON, so the cap is the reason for each refusal.
  host_.stream_cap = 4096;
  const std::string flp = write("song.flp", testing::minimal_flp);
  // A valid record padded far beyond the cap on standard output; a trusted payload padded
  // beyond it on standard error. Neither may be believed; the failure keeps its exit code.
  scenario(json::array(
      {{{"match", json::array({"project"})}, {"exit_code", 0}, {"stdout", inspection_json + std::string(8192, ' ')}},
       {{"match", json::array({"capability"})},
        {"exit_code", 1},
        {"stderr", R"({"error":true,"message":"m"})" + std::string(8192, ' ')}}}));
  auto packaging = project_packaging::run_packaging_inspect_engine(host_, {"project", "inspect", flp});
  ASSERT_FALSE(packaging);
  EXPECT_EQ(packaging.error().kind, "process_failure");
  EXPECT_EQ(packaging.error().detail, "The Engine's answer exceeded 4096 bytes.");

  auto capability = engine::run_capability_engine(host_, {"status"}, read_inspection);
  ASSERT_FALSE(capability);
  EXPECT_EQ(capability.error().kind, "process_failure");
  // The payload was cut and is not used, so the kind is process_failure and not engine_failure,
  // but the exit code 1 survives.
  EXPECT_EQ(capability.error().detail, "Engine exit code: Some(1)");

  auto run = engine::run_engine_sidecar(host_, {"capability", "status"});
  ASSERT_TRUE(run);
  // Too much standard error does not end the run early, unlike too much standard output. The
  // Engine exits by itself, and a separate flag records that the text is incomplete.
  EXPECT_FALSE(run->cut_short);
  EXPECT_TRUE(run->standard_error_cut);
  EXPECT_EQ(run->exit_code, 1);
  // What is kept never grows past the cap, however much was written.
  EXPECT_LE(run->standard_error.size(), host_.stream_cap);
}

// After exit code 0 standard error is never looked at, however much the Engine wrote there.
TEST_F(RunBounds, ASuccessWithMoreErrorOutputThanTheCapStaysASuccess) {
  const std::string flp = write("song.flp", testing::minimal_flp);
  const std::string line = "warning: a plug-in took long to answer\n";
  // The division rounds down, so the extra 1000 lines of 39 bytes carry the total past the cap.
  // The size follows host_.stream_cap and stays right if that default changes.
  const std::size_t lines = host_.stream_cap / line.size() + 1000;  // just over 16 MiB
  // The line is given once with a repeat count, which keeps the scenario itself small.
  scenario(json::array({{{"exit_code", 0}, {"stdout", inspection_json}, {"stderr", line}, {"stderr_repeat", lines}}}));
  auto packaging = project_packaging::run_packaging_inspect_engine(host_, {"project", "inspect", flp});
  ASSERT_TRUE(packaging) << packaging.error().kind << ": " << packaging.error().detail.value_or("");
  EXPECT_EQ(packaging->source_sha256, "ab");
  EXPECT_TRUE(engine::run_capability_engine(host_, {"status"}, read_inspection));
  EXPECT_TRUE(engine::run_project_doctor_engine(host_, flp, std::nullopt, nullptr, read_inspection));
}

// A collection copies a whole project: it runs under its own, longer limit.
TEST_F(RunBounds, CollectionHasALimitThatFitsItsWork) {
  host_.time_limit = std::chrono::milliseconds(300);
  host_.collect_time_limit = std::chrono::seconds(30);
  scenario(
      json::array({{{"match", json::array({"project"})}, {"delay_ms", 1000}, {"exit_code", 0}, {"stdout", "{}"}}}));
  // The runner is called directly because this test is about the run and not about the answer;
  // "{}" would not have to be a valid record.
  auto collect = engine::run_engine_sidecar(host_, {"project", "collect", "/a.flp", "/out"});
  ASSERT_TRUE(collect);
  EXPECT_FALSE(collect->cut_short);
  EXPECT_EQ(collect->exit_code, 0);
  auto inspect = engine::run_engine_sidecar(host_, {"project", "inspect", "/a.flp"});
  ASSERT_TRUE(inspect);
  EXPECT_TRUE(inspect->cut_short);
  // A run stopped at its limit has no exit code, so callers must test for one before using it.
  EXPECT_FALSE(inspect->exit_code);
  // The first two arguments are enough to choose the limit. A default host gives six hours to a
  // collection and ten minutes to a plan.
  EXPECT_EQ(engine::run_time_limit(engine::EngineHost{}, {"project", "collect"}), std::chrono::hours(6));
  EXPECT_EQ(engine::run_time_limit(engine::EngineHost{}, {"project", "plan"}), std::chrono::seconds(600));
}

// What the Engine starts ends with its run: an Engine that answers and exits while its child
// holds the output pipes is believed at once, and the child is gone.
TEST_F(RunBounds, AChildTheEngineLeavesEndsWithItsRun) {
  // The child sleeps for 60 seconds, as long as the limit. A runner that waited for the pipes to
  // close would need about that time, so finishing in under 30 seconds shows that it did not wait.
  host_.time_limit = std::chrono::seconds(60);
  const auto pid_file = work() / "grandchild.pid";
  scenario(json::array({{{"exit_code", 0},
                         {"stdout", inspection_json},
                         {"grandchild_sleep_ms", 60000},
                         {"grandchild_pid_file", pid_file.string()}}}));
  const std::string flp = write("song.flp", testing::minimal_flp);
  const auto started = std::chrono::steady_clock::now();
  auto packaging = project_packaging::run_packaging_inspect_engine(host_, {"project", "inspect", flp});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(packaging) << packaging.error().kind << ": " << packaging.error().detail.value_or("");
  EXPECT_EQ(packaging->source_sha256, "ab");
  EXPECT_LT(took, std::chrono::seconds(30));

  // A quick answer is not enough: the child must be gone too, although it was still asleep when
  // the Engine exited.
  expect_child_gone(pid_file);
}

// An answer lost at the cap is certain at once: the run ends then, not at its time limit, and
// each family says why.
TEST_F(RunBounds, AnAnswerPastTheCapEndsTheRunAtOnce) {
  host_.stream_cap = 4096;
  host_.time_limit = std::chrono::seconds(60);
  const std::string flp = write("song.flp", testing::minimal_flp);
  scenario(
      json::array({{{"exit_code", 0}, {"stdout", inspection_json}, {"stdout_repeat", 200}, {"linger_ms", 600000}}}));
  auto packaging = project_packaging::run_packaging_inspect_engine(host_, {"project", "inspect", flp});
  ASSERT_FALSE(packaging);
  // The detail tells which bound ended the run. Had it lasted until the time limit, the message
  // and the detail would speak of that limit instead.
  EXPECT_EQ(packaging.error(), (project_packaging::PackagingError{"process_failure", std::nullopt, pkg_unstructured,
                                                                  "The Engine's answer exceeded 4096 bytes."}));
  auto capability = engine::run_capability_engine(host_, {"status"}, read_inspection);
  ASSERT_FALSE(capability);
  EXPECT_EQ(capability.error(),
            (engine::CapabilityError{"process_failure", cap_unstructured, "The Engine's answer exceeded 4096 bytes."}));
  auto doctor = engine::run_project_doctor_engine(host_, flp, std::nullopt, nullptr, read_inspection);
  ASSERT_FALSE(doctor);
  EXPECT_EQ(doctor.error(),
            (engine::DoctorError{"process_failure", doc_unstructured, "The Engine's answer exceeded 4096 bytes."}));
}

// The answer is complete when the Engine itself has exited: a helper it left holding the
// output pipes does not keep the run going until its time limit.
TEST_F(RunBounds, AFinishedAnswerIsReadWhileAHelperHoldsThePipes) {
  // The helper sleeps for ten minutes, so waiting for it would run into this limit and turn the
  // answer into a failure. Success alone proves the point, and no time has to be measured.
  host_.time_limit = std::chrono::seconds(20);
  const auto pid_file = work() / "helper.pid";
  scenario(json::array({{{"exit_code", 0},
                         {"stdout", inspection_json},
                         {"grandchild_sleep_ms", 600000},
                         {"grandchild_pid_file", pid_file.string()}}}));
  const std::string flp = write("song.flp", testing::minimal_flp);
  auto packaging = project_packaging::run_packaging_inspect_engine(host_, {"project", "inspect", flp});
  // The helper is killed before the assertion, which would leave the test on failure. If it has
  // already ended with the run, the call merely fails and its result is ignored.
  if (const std::string pid = read(pid_file); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  ASSERT_TRUE(packaging) << packaging.error().detail.value_or("");
  EXPECT_EQ(packaging->source_sha256, "ab");
}

TEST_F(RunBounds, TimeLimitKillsTheWholeProcessGroup) {
  // Both the Engine and its child sleep for 60 seconds, so neither can end by itself before the
  // 500 ms are over.
  host_.time_limit = std::chrono::milliseconds(500);
  const auto pid_file = work() / "grandchild.pid";
  // The Engine hangs, and has a child holding its output pipes.
  scenario(json::array({{{"exit_code", 0},
                         {"stdout", inspection_json},
                         {"delay_ms", 60000},
                         {"grandchild_sleep_ms", 60000},
                         {"grandchild_pid_file", pid_file.string()}}}));
  const std::string flp = write("song.flp", testing::minimal_flp);
  const auto started = std::chrono::steady_clock::now();
  auto packaging = project_packaging::run_packaging_inspect_engine(host_, {"project", "inspect", flp});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(packaging);
  EXPECT_EQ(packaging.error().kind, "process_failure");
  EXPECT_EQ(packaging.error().message, "The local Brisel Engine reached its time limit and was stopped.");
  EXPECT_EQ(packaging.error().detail, "The Engine was ended after 500 ms without an answer.");
  // The bound is generous for a slow machine and still far below the 60 seconds that waiting for
  // either process would take.
  EXPECT_LT(took, std::chrono::seconds(10));

  // Killing the Engine alone would leave the child asleep and this check would fail, so the whole
  // group has to be ended.
  expect_child_gone(pid_file);
}

TEST_F(RunBounds, HungEngineEndsAtTheTimeLimit) {
  // One rule serves the three calls below, and each of them has to run into the limit of 300 ms
  // separately. The families use their own message but share the detail, which states the limit in
  // milliseconds.
  host_.time_limit = std::chrono::milliseconds(300);
  scenario(json::array({{{"delay_ms", 60000}, {"stdout", inspection_json}}}));
  const auto started = std::chrono::steady_clock::now();
  auto doctor = engine::run_project_doctor_engine(host_, write("song.flp", testing::minimal_flp), std::nullopt, nullptr,
                                                  read_inspection);
  // The time is checked before the result, so a run that took too long is reported even when the
  // doctor's answer is wrong as well.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_FALSE(doctor);
  // The user is told that the limit was reached, not that the Engine exited by itself.
  EXPECT_EQ(doctor.error(),
            (engine::DoctorError{"process_failure",
                                 "The local Project Doctor process reached its time limit and was stopped.",
                                 "The Engine was ended after 300 ms without an answer."}));
  auto capability = engine::run_capability_engine(host_, {"status"}, read_inspection);
  ASSERT_FALSE(capability);
  EXPECT_EQ(
      capability.error(),
      (engine::CapabilityError{"process_failure", "The local Capability Engine reached its time limit and was stopped.",
                               "The Engine was ended after 300 ms without an answer."}));
  auto packaging = project_packaging::run_packaging_inspect_engine(
      host_, {"project", "inspect", write("p.flp", testing::minimal_flp)});
  ASSERT_FALSE(packaging);
  // A run ended at its limit has no code from the Engine, so the packaging error leaves that field
  // empty.
  EXPECT_EQ(packaging.error(),
            (project_packaging::PackagingError{"process_failure", std::nullopt,
                                               "The local Brisel Engine reached its time limit and was stopped.",
                                               "The Engine was ended after 300 ms without an answer."}));
}

}  // namespace
}  // namespace brisel
