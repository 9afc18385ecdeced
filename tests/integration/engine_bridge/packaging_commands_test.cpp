// The packaging commands against the stand-in: what reaches the Engine's argument vector, what
// is refused before any run, and a whole inspect, plan and collect through the real runner.

#include "fakes/engine/zip.hpp"
#include "engine_bridge/project_packaging.hpp"
#include "stand_in.hpp"

namespace brisel {
namespace {

using nlohmann::json;
using namespace project_packaging;
using Vector = std::vector<std::string>;

class PackagingCommands : public testing::StandInTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the lines below use its host_, work() and write().
    StandInTest::SetUp();
    ctx_.engine = host_;
    // The lambda holds this and calls work() when it is asked, so the context must not outlive the
    // fixture.
    ctx_.local_app_data_dir = [this]() -> Result<std::filesystem::path, std::string> { return work() / "local"; };
    flp_ = write("Beat.flp", testing::minimal_flp);
  }
  PackagingContext ctx_;
  std::string flp_;
};

// 64 hexadecimal digits, the length of a SHA-256 in text, so the fingerprint check accepts it. The
// refusal cases pass it when another argument is the bad one. The parentheses matter: braces would
// build a string of two characters.
const std::string digest_upper(64, 'A');

TEST_F(PackagingCommands, ArgumentVectorsAreExactlyTheRequests) {
  // The stand-in answers every request with a canned record of the right shape.
  log_only();
  ASSERT_TRUE(inspect_project_source(ctx_, flp_));
  ASSERT_TRUE(plan_project_collection(ctx_, flp_, "preserve-full", std::nullopt));
  ASSERT_TRUE(plan_project_collection(ctx_, flp_, "portable-minimal", std::string("loose-flp")));
  // This plan is a run of its own, logged[3], made to obtain the fingerprint that the collect call
  // must send. That is why the collect request is found at index 4.
  const auto sha = plan_project_collection(ctx_, flp_, "portable-minimal", std::nullopt)->source.sha256;
  const std::string zip = (work() / "out" / "Beat.zip").string();
  std::filesystem::create_directories(work() / "out");
  ASSERT_TRUE(collect_project(ctx_, flp_, zip, "portable-minimal", "zip", std::string("loose-flp"), sha));

  const auto logged = runs();
  // One inspect, three plans and one collect make five. The assertion stops the test here on
  // another count, before the indexing below could read past the end.
  ASSERT_EQ(logged.size(), 5u);
  EXPECT_EQ(logged[0], (Vector{"project", "inspect", flp_}));
  EXPECT_EQ(logged[1], (Vector{"project", "plan", flp_, "--mode", "preserve-full"}));
  EXPECT_EQ(logged[2], (Vector{"project", "plan", flp_, "--mode", "portable-minimal", "--flp-candidate", "loose-flp"}));
  // The fingerprint comes before the candidate in the vector, although collect_project takes them
  // in the opposite order. A plan has no fingerprint, so its candidate directly follows the mode.
  EXPECT_EQ(logged[4], (Vector{"project", "collect", flp_, zip, "--mode", "portable-minimal", "--output", "zip",
                               "--expected-source-sha256", sha, "--flp-candidate", "loose-flp"}));
}

TEST_F(PackagingCommands, CandidateAndFingerprintPassUnchanged) {
  // The Engine's answer does not matter here: only what it was asked.
  scenario(json::array({{{"exit_code", 3}}}));
  const std::string dest = (work() / "dest.zip").string();
  (void)plan_project_collection(ctx_, flp_, "portable-minimal", std::string());
  (void)plan_project_collection(ctx_, flp_, "portable-minimal", std::string("--output"));
  (void)collect_project(ctx_, flp_, dest, "preserve-full", "folder", std::nullopt, digest_upper);
  const auto logged = runs();
  ASSERT_EQ(logged.size(), 3u);
  // An empty candidate is not the same as no candidate: the option is still sent, with an empty
  // argument after it. With std::nullopt, as in the collect call, the option is left out.
  EXPECT_EQ(logged[0], (Vector{"project", "plan", flp_, "--mode", "portable-minimal", "--flp-candidate", ""}));
  // A candidate that looks like an option still travels as the value after --flp-candidate,
  // neither dropped nor rewritten.
  EXPECT_EQ(logged[1], (Vector{"project", "plan", flp_, "--mode", "portable-minimal", "--flp-candidate", "--output"}));
  // The upper-case digits arrive in upper case: the bridge checks the fingerprint's form but does
  // not fold its case.
  EXPECT_EQ(logged[2], (Vector{"project", "collect", flp_, dest, "--mode", "preserve-full", "--output", "folder",
                               "--expected-source-sha256", digest_upper}));
}

TEST_F(PackagingCommands, RefusalsComeBeforeAnyRunInCheckOrder) {
  log_only();
  const std::string dest = (work() / "dest.zip").string();
  const std::string missing = (work() / "missing.flp").string();
  const std::string review = "Review the collection plan again before collecting.";
  // The call is stored as a function so that the loop makes it and can name the case on failure.
  // Kind and code are not fields, because each refusal here has the kind invalid_input and no
  // code.
  struct Case {
    std::string name;
    std::function<Result<CollectionResult, PackagingError>()> call;
    std::string message;
    std::optional<std::string> detail;
  };
  // The first two cases hold two faults each and so fix the order: path before mode, mode before
  // output. With the missing path and the mode "fast", the path is reported; with
  // "Portable-Minimal" and "tar", the mode is. That case and "Zip" also show that names are
  // compared with their case.
  const Case cases[] = {
      {"bad path and bad mode: the path is reported",
       [&] { return collect_project(ctx_, missing, dest, "fast", "zip", std::nullopt, digest_upper); },
       "The selected project source could not be opened.", "No such file or directory"},
      {"bad mode and bad output: the mode is reported",
       [&] { return collect_project(ctx_, flp_, dest, "Portable-Minimal", "tar", std::nullopt, digest_upper); },
       "Choose a supported collection mode.", "Portable-Minimal"},
      {"bad output",
       [&] { return collect_project(ctx_, flp_, dest, "preserve-full", "Zip", std::nullopt, digest_upper); },
       "Choose a folder or ZIP collection output.", "Zip"},
      {"63 digits",
       [&] { return collect_project(ctx_, flp_, dest, "preserve-full", "zip", std::nullopt, std::string(63, 'a')); },
       review, "The reviewed source fingerprint is invalid."},
      {"65 digits",
       [&] { return collect_project(ctx_, flp_, dest, "preserve-full", "zip", std::nullopt, std::string(65, 'a')); },
       review, "The reviewed source fingerprint is invalid."},
      {"a g",
       [&] {
         // 63 digits and a "g" make 64 characters, so the length is right and the refusal has to
         // come from the digit check.
         return collect_project(ctx_, flp_, dest, "preserve-full", "zip", std::nullopt, std::string(63, 'a') + "g");
       },
       review, "The reviewed source fingerprint is invalid."},
      {"a space",
       [&] {
         // The space brings the length to 64 as well. Trimming would leave 63 digits, but either
         // way the value must be refused.
         return collect_project(ctx_, flp_, dest, "preserve-full", "zip", std::nullopt, " " + std::string(63, 'a'));
       },
       review, "The reviewed source fingerprint is invalid."},
      {"a relative destination could pass for an option",
       [&] { return collect_project(ctx_, flp_, "--force", "preserve-full", "zip", std::nullopt, digest_upper); },
       "Choose a destination folder or ZIP file for the collection.", "The destination must be an absolute path."},
  };
  for (const auto& c : cases) {
    auto refused = c.call();
    ASSERT_FALSE(refused) << c.name;
    // The whole error is compared, so a stray code or a changed detail fails the case too.
    EXPECT_EQ(refused.error(), (PackagingError{"invalid_input", std::nullopt, c.message, c.detail})) << c.name;
  }
  // Planning refuses a mode with the same message as collecting, and is equally strict about case.
  auto plan = plan_project_collection(ctx_, flp_, "PRESERVE-FULL", std::nullopt);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message, "Choose a supported collection mode.");
  auto inspect = inspect_project_source(ctx_, (work() / "notes.txt").string());
  ASSERT_FALSE(inspect);
  EXPECT_EQ(inspect.error().kind, "invalid_input");
  // The log covers the eight cases and the two calls after them, so one check at the end serves
  // all ten.
  EXPECT_TRUE(runs().empty()) << "no refusal may start the Engine";
}

TEST_F(PackagingCommands, CollectionPanelInspectsPlansAndCollects) {
  // A ZIP source with two projects: the panel must choose one, then collects it both ways.
  const std::string zip_source =
      write("Album.zip", fake_engine::write_stored_zip({{"Album/One.flp", testing::minimal_flp},
                                                        {"Album/Two.FLP", testing::minimal_flp},
                                                        {"Album/cover.png", "png"}}));
  log_only();

  auto inspection = inspect_project_source(ctx_, zip_source);
  ASSERT_TRUE(inspection) << inspection.error().message;
  EXPECT_EQ(inspection->source_kind, "zip");
  EXPECT_TRUE(inspection->requires_selection);
  // Two of the three entries are candidates: the picture is left out, and the upper-case extension
  // of Two.FLP still counts. The assertion also guards the index 1 used next.
  ASSERT_EQ(inspection->candidates.size(), 2u);
  const std::string chosen = inspection->candidates[1].candidate_id;
  EXPECT_EQ(inspection->candidates[1].entry_path, "Album/Two.FLP");

  // Without a candidate the bridge does not refuse by itself: the Engine runs and exits with 2,
  // and its own code reaches the caller.
  auto ambiguous = plan_project_collection(ctx_, zip_source, "portable-minimal", std::nullopt);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().kind, "engine_failure");
  EXPECT_EQ(ambiguous.error().code, "AMBIGUOUS_PROJECT_SOURCE");
  EXPECT_EQ(ambiguous.error().detail, "Engine exit 2");

  auto plan = plan_project_collection(ctx_, zip_source, "portable-minimal", chosen);
  ASSERT_TRUE(plan) << plan.error().message;
  // Inspection and plan must report the same fingerprint for the unchanged ZIP, since the plan's
  // value is what collecting sends as the expected one.
  EXPECT_EQ(plan->source.sha256, inspection->source_sha256);
  EXPECT_EQ(plan->source.candidate_id, chosen);

  const std::string zip_out = (work() / "Album-collected.zip").string();
  auto zipped = collect_project(ctx_, zip_source, zip_out, plan->mode, "zip", chosen, plan->source.sha256);
  ASSERT_TRUE(zipped) << zipped.error().message;
  EXPECT_EQ(zipped->destination, zip_out);
  EXPECT_TRUE(zipped->source_unchanged);
  EXPECT_EQ(zipped->plan, *plan);
  // These four bytes are the signature of a ZIP local file header, so the output is an archive
  // with at least one entry.
  EXPECT_EQ(read(zip_out).substr(0, 4), "PK\x03\x04");
  EXPECT_EQ(zipped->artifact_bytes, std::filesystem::file_size(zip_out));
  // The plan must appear inside the written result as exactly the text that write_collection_plan
  // gives for it alone.
  EXPECT_EQ(write_collection_result(*zipped).find("\"plan\":" + write_collection_plan(*plan)) != std::string::npos,
            true);

  std::filesystem::create_directories(work() / "collected");
  auto folder = collect_project(ctx_, zip_source, (work() / "collected").string(), plan->mode, "folder", chosen,
                                plan->source.sha256);
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_TRUE(std::filesystem::is_directory(folder->destination));

  // A source changed after its review is the Engine's refusal, passed on unchanged.
  write("Album.zip", fake_engine::write_stored_zip({{"Album/One.flp", testing::minimal_flp},
                                                    {"Album/Two.FLP", testing::minimal_flp},
                                                    {"Album/cover.png", "a new cover"}}));
  // Just the picture differs, not the chosen project, and the old fingerprint is still refused: it
  // stands for the whole ZIP. The new destination name keeps the earlier output out of this call.
  auto stale = collect_project(ctx_, zip_source, (work() / "again.zip").string(), plan->mode, "zip", chosen,
                               plan->source.sha256);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, "engine_failure");
  EXPECT_EQ(stale.error().code, "SOURCE_CHANGED");
}

TEST_F(PackagingCommands, OtherFamiliesBuildTheirVectors) {
  log_only();
  // This reader accepts any text, so the test depends on the vectors and not on the shape of the
  // answers.
  const auto read_any = [](std::string_view) -> Result<int, std::string> { return 0; };
  ASSERT_TRUE(engine::run_capability_engine(host_, {"snapshot", "--device-id", "d"}, read_any));
  ASSERT_TRUE(engine::run_project_doctor_engine(
      host_, flp_, std::string("loose-flp"),
      [] {
        return engine::doctor_plugin_root_args(std::vector<std::string>{"/vst/a", "/vst/b"});
      },
      read_any));
  // A null folder callback means that no --plugin-root is sent, and the vector ends after the
  // path.
  ASSERT_TRUE(engine::run_project_doctor_engine(host_, flp_, std::nullopt, nullptr, read_any));
  const auto logged = runs();
  ASSERT_EQ(logged.size(), 3u);
  // The caller passed the words from "snapshot" on; the capability family puts its own name in
  // front.
  EXPECT_EQ(logged[0], (Vector{"capability", "snapshot", "--device-id", "d"}));
  // The candidate comes before the folders, and the option is repeated for each folder instead of
  // joining them in one value.
  EXPECT_EQ(logged[1], (Vector{"doctor", flp_, "--flp-candidate", "loose-flp", "--plugin-root", "/vst/a",
                               "--plugin-root", "/vst/b"}));
  EXPECT_EQ(logged[2], (Vector{"doctor", flp_}));
}

TEST_F(PackagingCommands, DoctorChecksThePathBeforeFoldersAndEngine) {
  log_only();
  bool asked = false;
  // The callback records that it was asked and then fails for lack of folders, which makes both
  // its timing and its error visible.
  const auto roots = [&] {
    asked = true;
    return engine::doctor_plugin_root_args(std::nullopt);
  };
  const auto read_any = [](std::string_view) -> Result<int, std::string> { return 0; };
  // The folder carries a project's extension, so a check of the name alone would let it through.
  std::filesystem::create_directory(work() / "Project.flp");
  const std::string notes = write("notes.txt", "x");
  const std::string missing = (work() / "gone.flp").string();
  struct Case {
    std::string path;
    engine::DoctorError error;
  };
  const Case cases[] = {
      {(work() / "Project.flp").string(),
       {"invalid_input", "Choose an FL Studio project file, not a folder.", (work() / "Project.flp").string()}},
      {notes, {"invalid_input", "Project Doctor accepts .flp files and .zip project sources.", notes}},
      {missing,
       {"invalid_input", "The selected project could not be opened.", missing + ": No such file or directory"}},
      {"Beat.flp",
       {"invalid_input", "The selected project could not be opened.", "Beat.flp: the path is not absolute"}},
  };
  for (const auto& c : cases) {
    auto refused = engine::run_project_doctor_engine(host_, c.path, std::nullopt, roots, read_any);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error(), c.error);
  }
  // This must be read before the next call, whose valid path does lead to the callback and sets
  // the flag.
  EXPECT_FALSE(asked);
  auto no_prefs = engine::run_project_doctor_engine(host_, flp_, std::nullopt, roots, read_any);
  ASSERT_FALSE(no_prefs);
  // With a good path the callback's failure becomes the doctor's error, and the Engine is still
  // not started.
  EXPECT_EQ(no_prefs.error().kind, "preferences_unavailable");
  EXPECT_TRUE(runs().empty());
}

}  // namespace
}  // namespace brisel
