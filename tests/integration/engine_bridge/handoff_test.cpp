// Handoff package preparation into private storage and its guarded removal.

#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "fakes/engine/zip.hpp"
#include "engine_bridge/project_packaging.hpp"
#include "stand_in.hpp"

namespace brisel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace project_packaging;
using Vector = std::vector<std::string>;

class Handoff : public testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    local_ = work() / "local";
    ctx_.engine = host_;
    // Captures `this`, not a copy of the path, so a test that assigns local_ later redirects the
    // code under test together with storage(). Tests that need a failing lookup replace this
    // function.
    ctx_.local_app_data_dir = [this]() -> Result<fs::path, std::string> { return local_; };
    flp_ = write("Beat.flp", testing::minimal_flp);
  }
  fs::path storage() const { return local_ / "handoff-packages"; }
  // Empty when storage was never created, because directory_iterator throws on a missing folder.
  // The order of entries is unspecified, so callers count them or index a lone one.
  std::vector<fs::path> package_folders() const {
    std::vector<fs::path> out;
    if (fs::exists(storage()))
      for (const auto& e : fs::directory_iterator(storage())) out.push_back(e.path());
    return out;
  }
  // A package file made by hand at <storage>/<folder>/<name>.
  fs::path plant(const std::string& folder, const std::string& name = "project-handoff.zip") {
    fs::create_directories(storage() / folder);
    const fs::path p = storage() / folder / name;
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the path is returned.
    std::ofstream(p) << "zip";
    return p;
  }

  // Not created by SetUp: a preparation has to make this folder and the storage below it.
  fs::path local_;
  PackagingContext ctx_;
  std::string flp_;
};

TEST_F(Handoff, PreparesAPortableZipInAFreshPrivateFolder) {
  log_only();
  auto first = prepare_handoff_package(ctx_, flp_, std::nullopt);
  ASSERT_TRUE(first) << first.error().message;
  const fs::path package = first->destination;
  EXPECT_EQ(package.filename(), "project-handoff.zip");
  // Two levels up from <storage>/<uuid>/project-handoff.zip, so the package sits exactly one
  // folder deep.
  EXPECT_EQ(package.parent_path().parent_path(), storage());
  const std::string folder = package.parent_path().filename().string();
  const auto uuid = ids::parse_uuid(folder);
  ASSERT_TRUE(uuid) << folder;
  EXPECT_EQ(uuid->version(), 4u);
  // Parsing shows that the name is a UUID; this comparison pins its spelling to the hyphenated
  // form as well.
  EXPECT_EQ(folder, uuid->hyphenated());
  EXPECT_EQ(read(package).substr(0, 4), "PK\x03\x04");
  EXPECT_EQ(first->output_kind, "zip");
  EXPECT_EQ(first->plan.mode, "portable-minimal");
  struct stat st {};
  ASSERT_EQ(::stat(package.parent_path().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: 0700 gives the owner full access
  // and nobody else any.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto logged = runs();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], (Vector{"project", "inspect", flp_}));
  // No candidate was passed, yet the plan names "loose-flp": the choice comes from the inspection,
  // which is why the inspection has to run first.
  EXPECT_EQ(logged[1], (Vector{"project", "plan", flp_, "--mode", "portable-minimal", "--flp-candidate", "loose-flp"}));
  // The hash comes from the plan's own source record, which ties the collect to the bytes that
  // were planned. Counted from zero, the package path is argument 3; the scripted rules below use
  // that number to reach the file.
  EXPECT_EQ(logged[2],
            (Vector{"project", "collect", flp_, package.string(), "--mode", "portable-minimal", "--output", "zip",
                    "--expected-source-sha256", first->plan.source.sha256, "--flp-candidate", "loose-flp"}));

  // The same source again must give a second folder beside the first, not reuse or replace it.
  auto second = prepare_handoff_package(ctx_, flp_, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_NE(second->destination, first->destination);
  EXPECT_EQ(package_folders().size(), 2u);
}

TEST_F(Handoff, CandidateChoiceLooksOnlyAtTheCandidates) {
  // Entries are numbered from zero after a readme, so 3 projects give P0.flp to P2.flp, and 0
  // still gives a well-formed archive that merely has no candidate.
  const auto archive = [&](const std::string& name, int projects) {
    std::vector<fake_engine::ZipEntryInput> entries = {{"readme.txt", "hi"}};
    for (int i = 0; i < projects; ++i) entries.push_back({"P" + std::to_string(i) + ".flp", testing::minimal_flp});
    return write(name, fake_engine::write_stored_zip(entries));
  };
  const std::string none = archive("none.zip", 0);
  const std::string three = archive("three.zip", 3);
  const std::string one = archive("one.zip", 1);
  // The stand-in insists on a selection even for one candidate: the client does not care.
  const json one_inspection = {
      {"source_kind", "zip"},
      {"source_sha256", "s"},
      {"source_size", 1},
      {"candidates",
       json::array(
           {{{"candidate_id", "P0.flp"}, {"entry_path", "P0.flp"}, {"file_size", 22}, {"compressed_size", 22}}})},
      {"requires_selection", true}};
  // Matches only the inspection of one.zip, so the other archives and the later steps for one.zip
  // are not answered by this rule.
  scenario(
      json::array({{{"match", json::array({"project", "inspect", "*/one.zip"})}, {"stdout", one_inspection.dump()}}}));

  // Expected when no candidate is named and the count is not one, so both zero and three
  // candidates end here.
  const PackagingError ambiguous{"selection_required", "AMBIGUOUS_PROJECT_SOURCE",
                                 "Choose the FLP inside this project source before sending.",
                                 "Automatic Handoff packaging requires exactly one FLP candidate."};
  const PackagingError not_found{"selection_required", "PROJECT_SOURCE_CANDIDATE_NOT_FOUND",
                                 "The selected FLP is no longer present in this project source.", std::nullopt};
  struct Case {
    std::string source;
    std::optional<std::string> candidate;
    std::optional<PackagingError> failure;
  };
  // P9.flp is absent from three.zip, which holds P0 to P2, so it is refused, while P2.flp settles
  // the same archive. one.zip needs no choice even though its inspection says requires_selection.
  const Case cases[] = {
      {none, std::nullopt, ambiguous}, {none, "P0.flp", not_found},     {three, std::nullopt, ambiguous},
      {three, "P9.flp", not_found},    {three, "P2.flp", std::nullopt}, {one, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The log accumulates over runs; clearing it lets the counts below, 1 or 3, belong to this
    // case alone.
    fs::remove(log_path());
    auto prepared = prepare_handoff_package(ctx_, c.source, c.candidate);
    const auto logged = runs();
    if (c.failure) {
      ASSERT_FALSE(prepared) << c.source;
      EXPECT_EQ(prepared.error(), *c.failure) << c.source;
      EXPECT_EQ(logged.size(), 1u) << "no plan after a failed choice";
    } else {
      ASSERT_TRUE(prepared) << c.source << ": " << prepared.error().message;
      ASSERT_EQ(logged.size(), 3u);
      // The candidate is the plan's last argument. With none requested, the lone P0.flp must have
      // been filled in.
      EXPECT_EQ(logged[1].back(), c.candidate.value_or("P0.flp"));
    }
  }
}

TEST_F(Handoff, FailedCollectLeavesNoFolderAndStorageFailuresComeAfterThePlan) {
  // The Engine writes part of the archive, then fails.
  scenario(json::array({{{"match", json::array({"project", "collect"})},
                         {"write_files", json::array({{{"arg", 3}, {"content", "PK partial"}}})},
                         {"exit_code", 3},
                         {"stderr", R"({"error":true,"code":"DISK_FULL","message":"The disk is full."})"}}}));
  auto failed = prepare_handoff_package(ctx_, flp_, std::nullopt);
  ASSERT_FALSE(failed);
  // Code and message are taken from the JSON on stderr, the detail from the exit status.
  EXPECT_EQ(failed.error(), (PackagingError{"engine_failure", "DISK_FULL", "The disk is full.", "Engine exit 3"}));
  // Three runs prove that the collect was reached and wrote its partial file, so the empty storage
  // below is the result of cleaning up, not of stopping early.
  EXPECT_EQ(runs().size(), 3u);
  EXPECT_TRUE(package_folders().empty());

  fs::remove(log_path());
  ctx_.local_app_data_dir = []() -> Result<fs::path, std::string> { return fail(std::string("HOME is not set")); };
  auto no_storage = prepare_handoff_package(ctx_, flp_, std::nullopt);
  ASSERT_FALSE(no_storage);
  // The code is empty because this failure does not come from the Engine; the lookup's own text
  // becomes the detail.
  EXPECT_EQ(no_storage.error(), (PackagingError{"temporary_storage_unavailable", std::nullopt,
                                                "Brisel could not prepare private temporary storage for this Handoff.",
                                                "HOME is not set"}));
  EXPECT_EQ(runs().size(), 2u) << "inspected and planned, never collected";
}

// A collect that reports success is believed only for the package it was asked for, whole:
// anything else fails and leaves no folder behind.
TEST_F(Handoff, SuccessIsBelievedOnlyForTheWholePackageAskedFor) {
  struct Case {
    const char* name;
    json rule;
    const char* detail;
  };
  const json collect = json::array({"project", "collect"});
  // In the first two cases the built-in collect runs and its file is then removed or overwritten.
  // In the third the file is left alone and just the reported destination is changed. The size
  // message is matched by a fragment, since the numbers around it vary.
  const std::vector<Case> cases{
      {"removed",
       {{"match", collect}, {"builtin", true}, {"write_files", json::array({{{"arg", 3}, {"remove", true}}})}},
       "The Engine's package could not be found: No such file or directory."},
      {"cut short",
       {{"match", collect},
        {"builtin", true},
        {"write_files", json::array({{{"arg", 3}, {"content", "PK\x03\x04 cut"}}})}},
       "bytes, not the "},
      {"elsewhere",
       {{"match", collect}, {"builtin", true}, {"merge_patch", {{"destination", (work() / "elsewhere.zip").string()}}}},
       "The Engine reported its package at another path than the one asked for."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario(json::array({c.rule}));
    auto prepared = prepare_handoff_package(ctx_, flp_, std::nullopt);
    ASSERT_FALSE(prepared);
    // The kind is the same for all three, even where the report is readable JSON, so the detail is
    // what tells them apart.
    EXPECT_EQ(prepared.error().kind, "malformed_json");
    EXPECT_NE(prepared.error().detail.value_or("").find(c.detail), std::string::npos)
        << prepared.error().detail.value_or("");
    EXPECT_TRUE(package_folders().empty());
  }
}

// A data folder whose own name is not UTF-8: the Engine reports the package's path as UTF-8 JSON,
// with U+FFFD for that name, and the page is given the path in its lossless text.
TEST_F(Handoff, APackageInADataFolderWhoseNameIsNotUtf8IsPreparedAndNamedLosslessly) {
  log_only();
  // The byte E9 followed by "e" is not valid UTF-8. The literal is split because a hex escape
  // takes as many hex digits as follow, and would otherwise swallow that "e".
  local_ = work() /
           "Donn\xe9"
           "es";
  auto prepared = prepare_handoff_package(ctx_, flp_, std::nullopt);
  ASSERT_TRUE(prepared) << prepared.error().message << " | " << prepared.error().detail.value_or("");
  // The destination is text, not raw path bytes, so it has to be converted back before the disk is
  // touched. Line by line below, the package must be found there and must turn into the same text
  // again.
  const fs::path package = text::path_from_text(prepared->destination);
  EXPECT_EQ(package.parent_path().parent_path(), storage());
  EXPECT_EQ(read(package).substr(0, 4), "PK\x03\x04");
  EXPECT_EQ(prepared->destination, text::path_text(package));
  ASSERT_TRUE(remove_handoff_package_file(ctx_, package.native()));
  EXPECT_TRUE(package_folders().empty());
}

// A preparation that the client's end interrupts leaves its folder marked; the sweep at start
// removes such folders, and nothing else in the storage.
TEST_F(Handoff, InterruptedPreparationsAreSweptAtStart) {
  const auto pid_file = work() / "collect.pid";
  // Ten minutes of delay keeps the collect running while the sweep is tried; the test ends it by
  // killing the process named in the pid file.
  scenario(json::array({{{"match", json::array({"project", "collect"})},
                         {"builtin", true},
                         {"pid_file", pid_file.string()},
                         {"delay_ms", 600000}}}));
  std::thread preparing([&] { (void)prepare_handoff_package(ctx_, flp_, std::nullopt); });
  std::string pid;
  // At most 1000 waits of 10 ms, about ten seconds. An empty read covers both a file not there yet
  // and one not yet written.
  for (int i = 0; i < 1000 && pid.empty(); ++i) {  // waits for the collect to run
    pid = read(pid_file);
    if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(pid.empty());
  const auto running = package_folders();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_TRUE(fs::exists(running[0] / ".preparing"));

  const fs::path finished = plant(ids::uuid_v4()).parent_path();                // a prepared package
  const fs::path freeze = plant(ids::uuid_v4(), "portable.zip").parent_path();  // local freeze work
  // Carries the mark but not a UUID name, the reverse of the two folders above; the sweep needs
  // both.
  const fs::path other = plant("not-a-uuid", ".preparing").parent_path();
  fs::create_directories(work() / "elsewhere");
  std::ofstream(work() / "elsewhere/.preparing") << "";
  // A UUID name leading to a marked folder outside storage. A sweep that followed the link would
  // delete files that are not its own.
  fs::create_directory_symlink(work() / "elsewhere", storage() / ids::uuid_v4());

  // Takes the data folder, not the storage folder inside it. The count is 1 because just the
  // running preparation has a real folder, a UUID name and the mark.
  EXPECT_EQ(sweep_interrupted_handoff_packages(local_), 1u);
  ::kill(std::stoi(pid), SIGKILL);
  preparing.join();
  EXPECT_FALSE(fs::exists(running[0]));
  for (const auto& kept : {finished, freeze, other}) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(fs::exists(work() / "elsewhere/.preparing"));

  // A finished preparation carries no mark.
  log_only();
  auto prepared = prepare_handoff_package(ctx_, flp_, std::nullopt);
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_FALSE(fs::exists(fs::path(prepared->destination).parent_path() / ".preparing"));
  EXPECT_EQ(sweep_interrupted_handoff_packages(local_), 0u);
}

TEST_F(Handoff, DiscardRemovesThePackageAndItsEmptiedFolder) {
  log_only();
  auto prepared = prepare_handoff_package(ctx_, flp_, std::nullopt);
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(discard_handoff_package(ctx_, prepared->destination));
  EXPECT_FALSE(fs::exists(fs::path(prepared->destination).parent_path()));
  EXPECT_TRUE(fs::exists(storage()));

  // A repeated discard is an error of its own kind, not a silent success.
  auto again = discard_handoff_package(ctx_, prepared->destination);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, "temporary_package_unavailable");
  EXPECT_EQ(again.error().message, "The temporary Handoff package is already unavailable.");

  // A folder that holds more than the package stays.
  const fs::path busy = plant("busy");
  // The second file keeps the folder from being empty, and so from being removed with the package.
  // It also keeps "busy" in place for the ".." path further down.
  std::ofstream(busy.parent_path() / "notes.txt") << "keep";
  ASSERT_TRUE(remove_handoff_package_file(ctx_, busy.string()));
  EXPECT_FALSE(fs::exists(busy));
  EXPECT_TRUE(fs::exists(busy.parent_path() / "notes.txt"));

  // A finished freeze's package, made in the same storage, goes the same way.
  const fs::path freeze = plant("freeze", "portable-handoff.zip");
  ASSERT_TRUE(discard_handoff_package(ctx_, freeze.string()));
  EXPECT_FALSE(fs::exists(freeze.parent_path()));

  // Reached through "..": judged by where it resolves.
  const fs::path dotted = plant("dotted");
  ASSERT_TRUE(
      remove_handoff_package_file(ctx_, (storage() / "busy" / ".." / "dotted" / "project-handoff.zip").string()));
  EXPECT_FALSE(fs::exists(dotted));
}

TEST_F(Handoff, PackageDirectlyInStorageTakesTheStorageFolderWithIt) {
  fs::create_directories(storage());
  std::ofstream(storage() / "project-handoff.zip") << "zip";
  // The emptied parent is removed whichever folder it is; here the package's parent is the storage
  // folder itself.
  ASSERT_TRUE(remove_handoff_package_file(ctx_, (storage() / "project-handoff.zip").string()));
  EXPECT_FALSE(fs::exists(storage()));
}

TEST_F(Handoff, RefusesAnythingButAPackageFileInsideStorage) {
  const fs::path outside_dir = work() / "elsewhere";
  fs::create_directories(outside_dir);
  const fs::path outside = outside_dir / "project-handoff.zip";
  std::ofstream(outside) << "precious";
  const fs::path other_name = plant("a", "song.flp");
  // Differs from the package name in letter case alone, so the name check has to be exact.
  const fs::path upper_name = plant("b", "Project-Handoff.zip");
  fs::create_directories(storage() / "c");
  fs::create_symlink(outside, storage() / "c" / "project-handoff.zip");  // a planted file link
  fs::create_directory_symlink(outside_dir, storage() / "d");            // a planted folder link
  // A sibling whose name merely begins with the storage folder's name.
  fs::create_directories(local_ / "handoff-packages-old");
  // A plain text prefix test would take this path for one inside storage; the comparison has to
  // respect whole path components.
  std::ofstream(local_ / "handoff-packages-old" / "project-handoff.zip") << "old";

  const std::string unsafe = "unsafe_temporary_path";
  struct Case {
    fs::path path;
    std::string kind;
  };
  // The dotted path climbs from "a" to storage, then to the data folder, then to the work folder,
  // and so lands on the outside file. Something that exists but is not an acceptable package is
  // unsafe; a path with nothing there, or an empty one, is unavailable.
  const Case cases[] = {
      {outside, unsafe},
      {other_name, unsafe},
      {upper_name, unsafe},
      {storage() / "c" / "project-handoff.zip", unsafe},
      {storage() / "d" / "project-handoff.zip", unsafe},
      {storage() / "a" / ".." / ".." / ".." / "elsewhere" / "project-handoff.zip", unsafe},
      {local_ / "handoff-packages-old" / "project-handoff.zip", unsafe},
      {storage(), unsafe},
      {storage() / "nothing" / "project-handoff.zip", "temporary_package_unavailable"},
      {"", "temporary_package_unavailable"},
  };
  for (const auto& c : cases) {
    auto refused = remove_handoff_package_file(ctx_, c.path.string());
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error().kind, c.kind) << c.path;
    EXPECT_EQ(refused.error().detail, std::nullopt);
  }
  // Checks the content too, since three of the refused paths besides its own lead to this file.
  EXPECT_EQ(read(outside), "precious");
  EXPECT_TRUE(fs::exists(other_name));
  EXPECT_TRUE(fs::exists(upper_name));
  // Looks at the link itself without following it, so it shows that the link was left in place and
  // not just its target.
  EXPECT_TRUE(fs::is_symlink(storage() / "c" / "project-handoff.zip"));
  EXPECT_TRUE(fs::exists(local_ / "handoff-packages-old" / "project-handoff.zip"));
}

TEST_F(Handoff, StorageThatIsMissingOrUnresolvable) {
  const fs::path stray = work() / "project-handoff.zip";
  std::ofstream(stray) << "zip";
  // The file exists and has the right name, but no storage folder was ever made, so the answer is
  // unavailable and not unsafe.
  auto missing = remove_handoff_package_file(ctx_, stray.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, "temporary_package_unavailable");

  ctx_.local_app_data_dir = []() -> Result<fs::path, std::string> { return fail(std::string("no home")); };
  auto unresolved = remove_handoff_package_file(ctx_, stray.string());
  ASSERT_FALSE(unresolved);
  // A failed lookup has its own kind and passes the reason on as the detail, unlike the missing
  // folder above.
  EXPECT_EQ(unresolved.error(), (PackagingError{"temporary_storage_unavailable", std::nullopt,
                                                "Brisel temporary Handoff storage is unavailable.", "no home"}));
  EXPECT_TRUE(fs::exists(stray));
}

}  // namespace
}  // namespace brisel
