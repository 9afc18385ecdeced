// The packaged-Engine self-check end to end against the stand-in.

#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "engine_bridge/packaging_validation.hpp"
#include "stand_in.hpp"

namespace brisel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Vector = std::vector<std::string>;

class PackagedEngineCheck : public testing::StandInTest {
 protected:
  void SetUp() override {
    // The base class creates the work folder here, and work() dereferences it, so this call has to
    // come before temp_ is set.
    StandInTest::SetUp();
    temp_ = work() / "tmp";
    fs::create_directories(temp_);
  }
  packaging_validation::CheckResult check() { return packaging_validation::validate_packaged_engine(host_, temp_); }
  // A default-constructed iterator is the end iterator, so equality means the folder has no entry
  // at all, neither file nor subfolder.
  bool temp_is_empty() const { return fs::directory_iterator(temp_) == fs::directory_iterator(); }
  fs::path temp_;
};

// The synthetic project's name ends in a digit before ".flp"; the corrupt one in ".corrupt.flp".
const json doctor_on_synthetic = json::array({"doctor", "*[0-9].flp"});
// The two patterns never match the same file: the character before ".flp" is a digit in one name
// and the "t" of "corrupt" in the other, so a rule can bend one doctor run alone.
const json doctor_on_corrupt = json::array({"doctor", "*.corrupt.flp"});

TEST_F(PackagedEngineCheck, PassesAgainstACorrectEngineAndCleansUp) {
  log_only();
  auto checked = check();
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_TRUE(temp_is_empty());

  const auto logged = runs();
  ASSERT_EQ(logged.size(), 4u);
  // The test can't know the full file name in advance, so it takes the path from the first run and
  // holds the later runs against it.
  const fs::path flp = logged[0][1];
  const fs::path folder = flp.parent_path();
  EXPECT_EQ(folder.parent_path(), temp_) << "the files live in a private folder of their own";
  const std::string pid = std::to_string(::getpid());
  // The check runs inside the test process, so its pid is the test's own. Searching with rfind
  // from position 0 makes this a prefix test, which leaves the rest of the name open.
  EXPECT_EQ(flp.filename().string().rfind("brisel-packaging-validation-" + pid + "-", 0), 0u);
  EXPECT_EQ(logged[0],
            (Vector{"doctor", flp.string(), "--no-scan-default-vst2-roots", "--no-scan-default-vst3-roots"}));
  EXPECT_EQ(logged[1], (Vector{"capability", "snapshot", "--device-id", "release-sidecar-validation",
                               "--fl-studio-version", "24.2.2.4597", "--no-inventory-cache",
                               "--no-scan-default-vst2-roots", "--no-scan-default-vst3-roots"}));
  ASSERT_EQ(logged[2].size(), 4u);
  // Only the first three arguments are fixed. The fourth is a file name of the check's choosing,
  // so just its extension and folder are tested below.
  EXPECT_EQ(Vector(logged[2].begin(), logged[2].begin() + 3), (Vector{"capability", "compare", flp.string()}));
  EXPECT_TRUE(logged[2][3].ends_with(".json"));
  EXPECT_EQ(fs::path(logged[2][3]).parent_path(), folder);
  ASSERT_EQ(logged[3].size(), 4u);
  EXPECT_TRUE(logged[3][1].ends_with(".corrupt.flp"));
  EXPECT_EQ(fs::path(logged[3][1]).parent_path(), folder);
}

TEST_F(PackagedEngineCheck, TheFilesAreWrittenPrivatelyAndAsTheyShouldBe) {
  // Look at the files while a slowed-down Engine holds the check in its first run.
  scenario(json::array({{{"match", doctor_on_synthetic}, {"builtin", true}, {"delay_ms", 1500}}}));
  // Written by the runner thread and read only after join(), so it needs no lock.
  std::optional<packaging_validation::CheckResult> result;
  std::thread runner([&] { result = check(); });
  fs::path folder;
  // Polls for about 10 seconds at most (2000 rounds of 5 ms) and stops at the first entry that
  // appears in temp_.
  for (int i = 0; i < 2000 && folder.empty(); ++i) {
    for (const auto& e : fs::directory_iterator(temp_)) folder = e.path();
    if (folder.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(folder.empty());
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a directory would fail the S_ISDIR test.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string synthetic, corrupt;
  // A file may exist before its bytes are written, so the folder is read again until both contents
  // are non-empty. The 100 rounds sleep for about half a second, well within the 1500 ms delay.
  for (int i = 0; i < 100 && (synthetic.empty() || corrupt.empty()); ++i) {
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      // The longer suffix has to be tested first, since the corrupt file's name ends in ".flp" as
      // well.
      if (name.ends_with(".corrupt.flp"))
        corrupt = read(e.path());
      else if (name.ends_with(".flp"))
        synthetic = read(e.path());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  runner.join();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(synthetic, testing::minimal_flp);
  EXPECT_EQ(corrupt, "FLh");
}

TEST_F(PackagedEngineCheck, EachWrongAnswerHasItsSentence) {
  struct Case {
    std::string name;
    json rules;
    std::string failure;  // exact, or the start of a reader's text when `reader_text`
    // Engine runs expected in the log, the failing one included: 1 for the first doctor run, 2 for
    // snapshot, 3 for compare, 4 for the corrupt project. A changed project also shows 4, because
    // it is reported only after all the runs.
    std::size_t runs;
    bool reader_text = false;
  };
  const Case cases[] = {
      {"doctor fails", json::array({{{"match", doctor_on_synthetic}, {"exit_code", 1}}}),
       "Packaged Project Doctor returned a failure.", 1},
      {"doctor answers no JSON", json::array({{{"match", doctor_on_synthetic}, {"stdout", "report: ok"}}}),
       "expected value", 1, true},
      {"round trip not exact",
       json::array({{{"match", doctor_on_synthetic}, {"stdout", R"({"project":{"exact_roundtrip":false}})"}}}),
       "Packaged Project Doctor did not preserve the synthetic FLP.", 1},
      {"round trip as a string",
       json::array({{{"match", doctor_on_synthetic}, {"stdout", R"({"project":{"exact_roundtrip":"true"}})"}}}),
       "Packaged Project Doctor did not preserve the synthetic FLP.", 1},
      {"snapshot fails", json::array({{{"match", json::array({"capability", "snapshot"})}, {"exit_code", 2}}}),
       "Packaged Capability snapshot returned a failure.", 2},
      {"compare fails", json::array({{{"match", json::array({"capability", "compare"})}, {"exit_code", 2}}}),
       "Packaged Capability compare returned a failure.", 3},
      {"compare for another device",
       json::array({{{"match", json::array({"capability", "compare"})}, {"stdout", R"({"device_id":"other"})"}}}),
       "Packaged Capability compare returned the wrong device.", 3},
      {"compare with a numeric device",
       json::array({{{"match", json::array({"capability", "compare"})}, {"stdout", R"({"device_id":7})"}}}),
       "Packaged Capability compare returned the wrong device.", 3},
      {"corrupt project accepted", json::array({{{"match", doctor_on_corrupt}, {"stdout", "{}"}}}),
       "Packaged Project Doctor accepted a corrupt FLP.", 4},
      {"corrupt project refused in plain text",
       json::array({{{"match", doctor_on_corrupt}, {"exit_code", 1}, {"stderr", "panic: bad header"}}}),
       "expected value", 4, true},
      {"a crash on the corrupt project after a structured payload",
       json::array({{{"match", doctor_on_corrupt}, {"builtin", true}, {"signal", SIGSEGV}}}),
       "Packaged Project Doctor returned an unstructured failure.", 4},
      {"corrupt project refused without the error mark",
       json::array({{{"match", doctor_on_corrupt}, {"exit_code", 1}, {"stderr", R"({"error":false,"message":"m"})"}}}),
       "Packaged Project Doctor returned an unstructured failure.", 4},
      {"the Engine rewrites the synthetic project",
       json::array({{{"match", doctor_on_synthetic},
                     {"builtin", true},
                     {"modify_arg_file", {{"arg", 1}, {"content", "FLhd"}}}}}),
       "The packaged Engine changed the source FLP.", 4},
      {"a run's failure wins over a changed project",
       json::array(
           {{{"match", doctor_on_synthetic}, {"builtin", true}, {"modify_arg_file", {{"arg", 1}, {"content", "x"}}}},
            {{"match", json::array({"capability", "snapshot"})}, {"exit_code", 2}}}),
       "Packaged Capability snapshot returned a failure.", 2},
  };
  for (const auto& c : cases) {
    // The log path is the same for every case, so a log left by the previous one would spoil the
    // count. Removing a file that isn't there is no error.
    fs::remove(log_path());
    scenario(c.rules);
    auto checked = check();
    ASSERT_FALSE(checked) << c.name;
    if (c.reader_text) {
      EXPECT_NE(checked.error().find(c.failure), std::string::npos) << c.name << ": " << checked.error();
      EXPECT_NE(checked.error().find(" at line 1 column "), std::string::npos) << checked.error();
    } else {
      EXPECT_EQ(checked.error(), c.failure) << c.name;
    }
    EXPECT_EQ(runs().size(), c.runs) << c.name;
    EXPECT_TRUE(temp_is_empty()) << c.name;
  }
}

// Counterpart to the table's refusals: exit code 1 together with a JSON object whose "error" is
// true is the expected answer to a corrupt project. The newline after the object must not disturb
// the parsing.
TEST_F(PackagedEngineCheck, StructuredRefusalOfTheCorruptProjectPasses) {
  scenario(json::array({{{"match", doctor_on_corrupt}, {"exit_code", 1}, {"stderr", "{\"error\":true}\n"}}}));
  auto checked = check();
  EXPECT_TRUE(checked) << checked.error();
}

TEST_F(PackagedEngineCheck, MissingEngineReportsTheStartFailure) {
  // Changed after SetUp has checked the real folder. Nothing creates "nowhere", so the very first
  // run can't start.
  host_.sidecar_directory = work() / "nowhere";
  auto checked = check();
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().find("brisel-engine"), std::string::npos) << checked.error();
  EXPECT_TRUE(temp_is_empty());
}

}  // namespace
}  // namespace brisel
