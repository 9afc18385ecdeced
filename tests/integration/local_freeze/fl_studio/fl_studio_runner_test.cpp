// One FL Studio render per scenario of the stand-in, with discovery over a copy of the test
// build's program folder and the launcher on a private display.

#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "local_freeze/fl_studio_runner.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::fl_studio_runner {
namespace {

using namespace std::chrono_literals;
using Code = FlStudioRunFailureCode;

struct Scenario {
  const char* name;
  const char* knobs;
  std::optional<FlStudioRunFailure> failure;  // nothing: rendered
  std::chrono::seconds limit = 60s;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing parameter would be
// shown as the raw bytes of the struct.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class FlStudioRender : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    auto dir = platform::TempDir::create(fs::temp_directory_path(), "fl-studio-render-test-");
    ASSERT_TRUE(dir);
    scratch_.emplace(std::move(*dir));
    fs::copy(fs::path(BRISEL_TEST_BIN_DIR) / "program-files", root() / "program-files", fs::copy_options::recursive);
    // Creating work/out also creates work, which must be there before the project is written into
    // it.
    for (const char* d : {"home", "config", "data", "cache", "work/out"}) fs::create_directories(root() / d);
    // The unnamed stream closes at the end of the statement, so the bytes are in the file before
    // the test takes its digest.
    std::ofstream(project(), std::ios::binary) << "FLhd a small project";
  }
  fs::path root() const { return scratch_->path(); }
  fs::path project() const { return root() / "work" / "song.flp"; }

  // The values go into the returned environment and not through setenv, so the test process keeps
  // its own home and configuration folders.
  platform::Environment environment(const char* knobs) const {
    return platform::Environment::current()
        .with("HOME", (root() / "home").string())
        .with("XDG_CONFIG_HOME", (root() / "config").string())
        .with("XDG_DATA_HOME", (root() / "data").string())
        .with("XDG_CACHE_HOME", (root() / "cache").string())
        .with("ProgramFiles", (root() / "program-files").string())
        .with("BRISEL_FL_STUDIO_SCENARIO", knobs);
  }

  std::optional<platform::TempDir> scratch_;
};

// A zombie counts as ended, as does a pid without a /proc entry. The name in the stat line may
// itself contain spaces or parentheses, so the state is taken two characters after the last ")":
// "42 (a) b) Z 1" gives "Z".
bool process_ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  return line.substr(line.rfind(')') + 2, 1) == "Z";
}

TEST_P(FlStudioRender, Scenario) {
  const Scenario& s = GetParam();
  const auto env = environment(s.knobs);
  auto installation = discover_fl_studio(env);
  ASSERT_TRUE(installation);
  EXPECT_EQ(installation->version.to_string(), "24.2.2+4597");

  FlStudioRenderRequest request;
  request.project = project();
  // Taken before the run, so a project that changes during it no longer matches and ends as
  // project_changed.
  request.expected_source_sha256 = *background_render::sha256_file_hex(project());
  request.workspace_root = root() / "work";
  request.output_root = root() / "work";
  request.output_directory = root() / "work" / "out";
  request.output_file_name = "song.wav";
  request.time_limit = s.limit;

  background_render::BackgroundRenderOptions options;
  options.environment = env;
  // Display folders are made under root(), where the loop below looks for any that remain.
  options.display_parent = root();
  const HiddenDisplayLauncher launcher(options);
  const CancelFlag cancel{false};
  const auto run = run_fl_studio_render(*installation, request, launcher, cancel);
  if (s.failure) {
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), *s.failure);
  } else {
    ASSERT_TRUE(run) << run.error().phase << " " << static_cast<int>(run.error().code);
    EXPECT_EQ(run->output_sha256, *background_render::sha256_file_hex(root() / "work/out/song.wav"));
  }
  // Nothing the run started is left: no display folder, no grandchild.
  for (const auto& entry : fs::directory_iterator(root()))
    EXPECT_NE(entry.path().filename().string().rfind("brisel-display-", 0), 0u) << entry.path();
  // Only a scenario that starts a grandchild leaves this file; in the others the read fails and
  // the check is passed over.
  std::ifstream pid_file(root() / "work/out/grandchild.pid");
  pid_t grandchild = 0;
  if (pid_file >> grandchild) {
    EXPECT_TRUE(process_ended(grandchild));
    // The expectation has already failed by then; the kill keeps the process from outliving the
    // test.
    if (!process_ended(grandchild)) ::kill(grandchild, SIGKILL);
  }
}

// Phase "process" stands for failures found while the program runs, "verification" for those found
// in its output afterwards. NoExit has to use up its whole limit, hence 6 seconds in place of 60.
// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Stand_in, FlStudioRender,
    ::testing::Values(
        Scenario{"Answered", "", std::nullopt}, Scenario{"SetsidGrandchild", "grandchild", std::nullopt},
        Scenario{"MissingPlugins", "missing-plugins", FlStudioRunFailure{"process", Code::plugin_load_failed}},
        Scenario{"LastingDialog", "dialog", FlStudioRunFailure{"process", Code::blocked}},
        Scenario{"HungAtThePrompt", "hang", FlStudioRunFailure{"process", Code::blocked}},
        Scenario{"SourceChanged", "source-change", FlStudioRunFailure{"process", Code::project_changed}},
        Scenario{"OutputChangedAfterTheAnswer", "output-change", FlStudioRunFailure{"process", Code::output_invalid}},
        Scenario{"Crash", "crash", FlStudioRunFailure{"process", Code::process_failed}},
        Scenario{"ExitCode", "exit=4", FlStudioRunFailure{"process", Code::process_failed}},
        Scenario{"NoOutput", "no-output", FlStudioRunFailure{"verification", Code::output_missing}},
        Scenario{"InvalidOutput", "invalid-output", FlStudioRunFailure{"verification", Code::output_invalid}},
        Scenario{"ShortOutput", "short-output", FlStudioRunFailure{"verification", Code::output_invalid}},
        Scenario{"NoExit", "no-exit", FlStudioRunFailure{"process", Code::timed_out}, 6s}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brisel::fl_studio_runner
