// FL Studio's identity, version sections, discovery, the render run's preparation and checks,
// and the lookup of the capture programs. Versions are set with objcopy on copies of an ELF
// program.

#include "local_freeze/fl_studio_runner.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/file_version.hpp"
#include "platform/process.hpp"
#include "platform/safe_fs.hpp"
#include "unit/local_freeze/fl_studio/support.hpp"

namespace brisel::fl_studio_runner {
namespace {

using namespace std::chrono_literals;
using fl_studio_testing::wav_bytes;
using fl_studio_testing::write_file;
using Code = FlStudioRunFailureCode;
using local_freeze::LocalFreezeFailureCode;

// A copy of a small ELF program at `path` with `section` as its version section (none: no
// section at all).
void make_program(const fs::path& path, const std::optional<std::string>& section) {
  fs::create_directories(path.parent_path());
  // Overwriting matters: tests install the same program again with another section, and the new
  // copy must not keep the old one.
  fs::copy_file("/bin/true", path, fs::copy_options::overwrite_existing);
  if (!section) return;
  // The section's bytes go into a file beside the program because objcopy reads them from a file.
  // It is removed afterwards, so the installation folder holds just the program.
  const fs::path blob = path.string() + ".section";
  write_file(blob, *section);
  auto run =
      platform::run_process(platform::Command{"/usr/bin/objcopy",
                                              {"--add-section", ".brisel.fileversion=" + blob.string(), path.string()},
                                              platform::Environment::current(),
                                              std::nullopt});
  // A failed ASSERT leaves this helper but not the test that called it, so the test goes on with a
  // program that lacks its section; the message carries objcopy's own error text.
  ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->stderr_bytes : "");
  fs::remove(blob);
}

// Packs four 16-bit parts into the fixed version block, 52 bytes long. The first two share one
// 32-bit word and the last two another, as the checks in the next test spell out.
std::string version_section(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
  const auto bytes = platform::encode_fixed_file_info(platform::fixed_file_info_for(a, b, c, d));
  return std::string(bytes.begin(), bytes.end());
}

// Base fixture with a directory for each test. Several suites are plain aliases of it, which gives
// them their own name in the test output without another class.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::TempDir::create(fs::temp_directory_path(), "fl-studio-runner-test-");
    ASSERT_TRUE(dir);
    scratch_.emplace(std::move(*dir));
  }
  // Valid once SetUp has succeeded; derived fixtures must run this SetUp before they build paths.
  fs::path root() const { return scratch_->path(); }
  std::optional<platform::TempDir> scratch_;
};

// ---- version sections ----

using FileVersion = Scratch;

TEST_F(FileVersion, SectionsAreReadWithinTheirBounds) {
  std::string bad_signature = version_section(21, 2, 3, 4000);
  // Changes one byte of the signature and keeps the length at 52, so the refusal cannot be about
  // size.
  bad_signature[0] = 0;
  struct Case {
    const char* name;
    std::optional<std::string> section;
    bool readable;
  };
  // The block needs its full 52 bytes: 51 are refused, while 40 extra bytes after it are ignored.
  const std::vector<Case> cases{
      {"52 bytes", version_section(21, 2, 3, 4000), true},
      {"longer than the fixed part", version_section(21, 2, 3, 4000) + std::string(40, 'x'), true},
      {"51 bytes", version_section(21, 2, 3, 4000).substr(0, 51), false},
      {"another signature", bad_signature, false},
      {"no section", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const fs::path program = root() / c.name / "FL64.exe";
    make_program(program, c.section);
    const auto info = platform::read_file_version(program);
    EXPECT_EQ(info.has_value(), c.readable) << c.name;
    if (info) {
      // The first word is 21 * 65536 + 2 = 1376258 and the second is 3 * 65536 + 4000 = 200608, so
      // a swap of halves or words would show.
      EXPECT_EQ(info->file_version_ms, (21u << 16) | 2u) << c.name;
      EXPECT_EQ(info->file_version_ls, (3u << 16) | 4000u) << c.name;
    }
  }
  // A file that is no ELF program and a path that does not exist both give an empty result, so
  // callers need not tell them apart from a program without a version.
  write_file(root() / "text.exe", std::string(200, 'x'));
  EXPECT_EQ(platform::read_file_version(root() / "text.exe"), std::nullopt);
  EXPECT_EQ(platform::read_file_version(root() / "missing.exe"), std::nullopt);
}

// ---- identity ----

TEST(FlStudioIdentity, BuiltInDocumentIs306BytesAndLoads) {
  // Pins the exact text of the embedded document: adding or removing even one space has to be a
  // deliberate change here too.
  EXPECT_EQ(built_in_fl_studio_identity_document().size(), 306u);
  const FlStudioProductIdentity& id = fl_studio_product_identity();
  EXPECT_EQ(id.schema_version, 1u);
  EXPECT_EQ(id.product_name, "FL Studio");
  EXPECT_EQ(id.project_format, "flp");
  EXPECT_EQ(id.vendor_directory, "Image-Line");
  // The order is part of the contract, because discovery tries the names from first to last.
  EXPECT_EQ(id.executable_candidates, (std::vector<std::string>{"FL64.exe", "FL.exe"}));
  EXPECT_EQ(id.directory_name.base, "FL Studio");
  // Together with the next bound this decides which folder names discovery considers: FL Studio 21
  // and FL Studio 2024 fit, FL Studio 2 does not.
  EXPECT_EQ(id.directory_name.version_suffix_digits_min, 2u);
  EXPECT_EQ(id.directory_name.version_suffix_digits_max, 4u);
}

TEST(FlStudioIdentity, BrokenDocumentsNameTheirFirstBrokenRule) {
  // Schema, candidates and bounds are pasted in as raw JSON, so a case can pass -1, an empty list
  // or an additional member. Product and vendor are put between quotes and must already be
  // escaped.
  auto doc = [](std::string schema, std::string product, std::string vendor, std::string candidates,
                std::string bounds) {
    return "{\"schema_version\":" + schema + ",\"product_name\":\"" + product +
           "\",\"project_format\":\"flp\",\"vendor_directory\":\"" + vendor + "\",\"executable_candidates\":[" +
           candidates + "],\"directory_name\":{\"base\":\"FL Studio\"," + bounds + "}}";
  };
  const std::string ok_bounds = "\"version_suffix_digits_min\":2,\"version_suffix_digits_max\":4";
  const std::string ok_candidates = "\"FL64.exe\",\"FL.exe\"";
  struct Case {
    std::string document;
    std::optional<std::string> error;
  };
  // The expected texts are compared in full. The document may also be a plain array of the values
  // in order. An unknown member or a negative schema number fails as invalid JSON, whereas schema
  // 2 parses and is then called unsupported. Executable names are compared without case, so
  // FL64.exe and fl64.EXE collide, yet FL.EXE alone is accepted. A suffix minimum of 0, a minimum
  // above the maximum and a maximum of 9 are all refused.
  const std::vector<Case> cases{
      {doc("1", "FL Studio", "Image-Line", ok_candidates, ok_bounds), std::nullopt},
      {"[1,\"FL Studio\",\"flp\",\"Image-Line\",[\"FL64.exe\"],[\"FL Studio\",2,4]]", std::nullopt},
      {"{", "generated Engine FL Studio product identity must be valid JSON"},
      {doc("1", "FL Studio", "Image-Line", ok_candidates, ok_bounds + ",\"extra\":1"),
       "generated Engine FL Studio product identity must be valid JSON"},
      {doc("-1", "FL Studio", "Image-Line", ok_candidates, ok_bounds),
       "generated Engine FL Studio product identity must be valid JSON"},
      {doc("2", "FL Studio", "Image-Line", ok_candidates, ok_bounds), "unsupported FL Studio product identity"},
      {doc("1", "", "Image-Line", ok_candidates, ok_bounds), "FL Studio product name is empty"},
      {doc("1", "FL Studio", "", ok_candidates, ok_bounds), "FL Studio vendor directory is empty"},
      {doc("1", "FL Studio", "Image/Line", ok_candidates, ok_bounds),
       "FL Studio vendor directory must be one path component"},
      {doc("1", "FL Studio", "..", ok_candidates, ok_bounds), "FL Studio vendor directory must be one path component"},
      {doc("1", "FL Studio", "Image-Line", "", ok_bounds), "FL Studio executable list is empty"},
      {doc("1", "FL Studio", "Image-Line", "\"FL64.exe\",\"fl64.EXE\"", ok_bounds),
       "FL Studio executable names must be unique"},
      {doc("1", "FL Studio", "Image-Line", "\"FL64\"", ok_bounds),
       "FL Studio executable names must be executable path components"},
      {doc("1", "FL Studio", "Image-Line", "\"bin\\\\FL.exe\"", ok_bounds),
       "FL Studio executable names must be executable path components"},
      {doc("1", "FL Studio", "Image-Line", "\"FL.EXE\"", ok_bounds), std::nullopt},
      {doc("1", "FL Studio", "Image-Line", ok_candidates,
           "\"version_suffix_digits_min\":0,\"version_suffix_digits_max\":4"),
       "invalid FL Studio directory suffix bounds"},
      {doc("1", "FL Studio", "Image-Line", ok_candidates,
           "\"version_suffix_digits_min\":3,\"version_suffix_digits_max\":2"),
       "invalid FL Studio directory suffix bounds"},
      {doc("1", "FL Studio", "Image-Line", ok_candidates,
           "\"version_suffix_digits_min\":1,\"version_suffix_digits_max\":9"),
       "invalid FL Studio directory suffix bounds"},
  };
  for (const Case& c : cases) {
    const auto loaded = load_fl_studio_product_identity(c.document);
    if (c.error) {
      ASSERT_FALSE(loaded) << c.document;
      EXPECT_EQ(loaded.error(), *c.error) << c.document;
    } else {
      // The error may be read only when loading failed, hence the condition inside the message.
      EXPECT_TRUE(loaded) << c.document << (loaded ? "" : loaded.error());
    }
  }
}

TEST(FlStudioIdentity, SearchRootsFollowTheVariablesThatAreSet) {
  const auto& id = fl_studio_product_identity();
  const std::vector<std::string> names{"ProgramFiles", "ProgramFiles(x86)"};
  // The variables are added in the opposite order to the name list. The roots still come out as /a
  // and then /b, so the list decides the order and not the environment.
  const auto both = platform::Environment().with("ProgramFiles(x86)", "/b").with("ProgramFiles", "/a");
  EXPECT_EQ(fl_studio_search_roots(names, id, both), (std::vector<fs::path>{"/a/Image-Line", "/b/Image-Line"}));
  // A variable that is not set is skipped without leaving an empty root behind.
  const auto second = platform::Environment().with("ProgramFiles(x86)", "/b");
  EXPECT_EQ(fl_studio_search_roots(names, id, second), (std::vector<fs::path>{"/b/Image-Line"}));
  EXPECT_TRUE(fl_studio_search_roots(names, id, platform::Environment()).empty());
}

// ---- discovery ----

class Discovery : public Scratch {
 protected:
  fs::path vendor() const { return root() / "pf" / "Image-Line"; }
  platform::Environment environment() const {
    // Holds this one variable and nothing from the real environment, so an installation on the
    // machine running the tests cannot be found by accident.
    return platform::Environment().with("ProgramFiles", (root() / "pf").string());
  }
  // An installation is just a folder below the vendor directory with a program in it. Installing
  // to the same folder and name again replaces the program.
  void install(const std::string& folder, const std::string& exe, std::optional<std::string> section) {
    make_program(vendor() / folder / exe, std::move(section));
  }
};

TEST_F(Discovery, FolderNamesFollowTheNamingRule) {
  struct Case {
    const char* name;
    bool considered;
  };
  // The base name is matched without case. After it comes either nothing or one space and two to
  // four digits, so a single digit, five digits, a double space, no space and trailing words are
  // all refused.
  const std::vector<Case> cases{{"FL Studio", true},          {"fl studio", true},      {"FL Studio 21", true},
                                {"FL Studio 213", true},      {"FL Studio 2024", true}, {"FL Studio 2", false},
                                {"FL Studio 20245", false},   {"FL Studio  21", false}, {"FL Studio21", false},
                                {"FL Studio 21 beta", false}, {"FL Studio new", false}};
  for (const Case& c : cases) {
    // Leaves one folder in place at a time, so a hit can come from no other case.
    fs::remove_all(vendor());
    install(c.name, "FL64.exe", version_section(24, 2, 2, 4597));
    const auto found = discover_fl_studio(environment());
    EXPECT_EQ(found.has_value(), c.considered) << c.name;
    if (found) {
      EXPECT_EQ(found->executable, fs::canonical(vendor() / c.name / "FL64.exe"));
      // The folder's number plays no part in the version: all accepted names report 24.2.2+4597,
      // read from the program's section.
      EXPECT_EQ(found->version.to_string(), "24.2.2+4597");
    } else {
      // A folder with an unsuitable name counts as no installation at all, although the program in
      // it has a valid version.
      EXPECT_EQ(found.error(), (FlStudioRunFailure{"fl_discovery", Code::installation_missing})) << c.name;
    }
  }
}

TEST_F(Discovery, PicksTheHighestVersionAndRefusesATie) {
  struct Case {
    const char* name;
    std::vector<std::array<std::uint16_t, 4>> versions;
    std::optional<std::string> expected;  // nothing: unverified
  };
  // The fourth number, the build, takes part in the comparison: 4597 beats 4500 and 0. A build of
  // 0 is left out of the text, giving 24.1.1. Two equal highest versions are refused instead of
  // one being picked, and a program with major 0 does not compete.
  const std::vector<Case> cases{
      {"newer wins", {{21, 2, 3, 0}, {24, 1, 1, 0}}, "24.1.1"},
      {"build breaks the tie", {{24, 2, 2, 4500}, {24, 2, 2, 4597}, {24, 2, 2, 0}}, "24.2.2+4597"},
      {"equal best two", {{24, 2, 2, 4597}, {24, 2, 2, 4597}, {21, 0, 0, 0}}, std::nullopt},
      {"major 0 excluded", {{0, 9, 1, 0}, {20, 0, 0, 1}}, "20.0.0+1"},
  };
  for (const Case& c : cases) {
    fs::remove_all(vendor());
    // Starting at 10 gives two-digit folder names that satisfy the naming rule. In the second case
    // the winner is in folder 11 and not in 12, so the highest folder number does not decide.
    int n = 10;
    for (const auto& v : c.versions)
      install("FL Studio " + std::to_string(n++), "FL64.exe", version_section(v[0], v[1], v[2], v[3]));
    const auto found = discover_fl_studio(environment());
    if (c.expected) {
      ASSERT_TRUE(found) << c.name;
      EXPECT_EQ(found->version.to_string(), *c.expected) << c.name;
    } else {
      ASSERT_FALSE(found) << c.name;
      // A tie is reported as unverified and not as missing, since installations were found but
      // none could be chosen.
      EXPECT_EQ(found.error(), (FlStudioRunFailure{"fl_discovery", Code::installation_unverified})) << c.name;
    }
  }
}

TEST_F(Discovery, ExecutablesAreTriedInOrderAndLinksAreNotFollowedOutOfTheRoots) {
  // Both programs sit in one folder; the first name in the identity's list is taken, and it also
  // has the higher build here.
  install("FL Studio 2024", "FL64.exe", version_section(24, 2, 2, 4597));
  install("FL Studio 2024", "FL.exe", version_section(24, 2, 2, 1));
  EXPECT_EQ(discover_fl_studio(environment())->executable.filename(), "FL64.exe");

  // Replaces the first program with a copy that has no version section, so it stays present but
  // cannot be verified.
  install("FL Studio 2024", "FL64.exe", std::nullopt);  // no version: the next name is tried
  EXPECT_EQ(discover_fl_studio(environment())->executable.filename(), "FL.exe");

  // A well-named folder that is a link is skipped, even to a valid installation.
  fs::remove_all(vendor());
  // This installation has a valid version and lies outside the search root; the links below try to
  // bring it in.
  make_program(root() / "elsewhere" / "FL64.exe", version_section(24, 2, 2, 4597));
  fs::create_directories(vendor());
  fs::create_directory_symlink(root() / "elsewhere", vendor() / "FL Studio 2024");
  EXPECT_FALSE(discover_fl_studio(environment()));

  // An executable that is a link: refused outside the roots, taken by its target inside them.
  fs::remove(vendor() / "FL Studio 2024");
  fs::create_directories(vendor() / "FL Studio 2024");
  // Now the folder is real and the program is the link, with its target still outside the root.
  fs::create_symlink(root() / "elsewhere" / "FL64.exe", vendor() / "FL Studio 2024" / "FL64.exe");
  EXPECT_FALSE(discover_fl_studio(environment()));
  // The target's own name is not one of the candidates. The name is checked on the link, and the
  // location on what the link resolves to.
  make_program(vendor() / "FL Studio 2024" / "real" / "program.bin", version_section(24, 2, 2, 4597));
  fs::remove(vendor() / "FL Studio 2024" / "FL64.exe");
  fs::create_symlink(vendor() / "FL Studio 2024" / "real" / "program.bin", vendor() / "FL Studio 2024" / "FL64.exe");
  const auto found = discover_fl_studio(environment());
  ASSERT_TRUE(found);
  // Discovery reports the resolved target, so whoever starts the program does not go through the
  // link again.
  EXPECT_EQ(found->executable, fs::canonical(vendor() / "FL Studio 2024" / "real" / "program.bin"));
}

TEST_F(Discovery, NothingToFind) {
  // With no variable set there are no roots to search. The second check has a root with nothing in
  // it, and both end in the same failure.
  EXPECT_EQ(discover_fl_studio(platform::Environment()).error(),
            (FlStudioRunFailure{"fl_discovery", Code::installation_missing}));
  fs::create_directories(vendor());
  EXPECT_EQ(discover_fl_studio(environment()).error(),
            (FlStudioRunFailure{"fl_discovery", Code::installation_missing}));
}

TEST_F(Discovery, CandidateCheckAndPreflight) {
  // The roots are handed over directly here, so the environment plays no part in the candidate
  // check.
  const std::vector<fs::path> roots{vendor()};
  // The folder says 2024 and the program says 21.2.3; the check accepts it, as the two are not
  // compared.
  install("FL Studio 2024", "FL64.exe", version_section(21, 2, 3, 4000));
  install("FL Studio 21", "FL64.exe", version_section(21, 2, 3, 0));
  install("FL Studio 20", "FL64.exe", version_section(0, 9, 1, 0));
  install("FL Studio 12", "FL64.exe", std::nullopt);
  install("FL Studio 11", "Other.exe", version_section(21, 2, 3, 0));
  // The step is preflight here and fl_discovery in the search, so a test has to expect the step as
  // well as the code.
  const auto missing = FlStudioRunFailure{"preflight", Code::installation_missing};
  const auto unverified = FlStudioRunFailure{"preflight", Code::installation_unverified};
  struct Case {
    fs::path candidate;
    std::optional<std::string> version;
    std::optional<FlStudioRunFailure> failure;
  };
  // Missing covers a path that cannot be a candidate: a wrong name, no file, a relative path or a
  // place outside the roots. Unverified covers a proper candidate whose version is unreadable or
  // has major 0. Other.exe has a good version and is still missing, because its name is not in the
  // list.
  const std::vector<Case> cases{
      {vendor() / "FL Studio 2024" / "FL64.exe", "21.2.3+4000", {}},
      {vendor() / "FL Studio 21" / "FL64.exe", "21.2.3", {}},
      {vendor() / "FL Studio 20" / "FL64.exe", {}, unverified},
      {vendor() / "FL Studio 12" / "FL64.exe", {}, unverified},
      {vendor() / "FL Studio 11" / "Other.exe", {}, missing},
      {vendor() / "FL Studio 10" / "FL64.exe", {}, missing},  // does not exist
      {"Image-Line/FL Studio 21/FL64.exe", {}, missing},      // relative
      {root() / "FL64.exe", {}, missing},                     // outside the roots
  };
  for (const Case& c : cases) {
    const auto result = preflight_fl_studio_executable(c.candidate, roots);
    if (c.version) {
      ASSERT_TRUE(result) << c.candidate;
      EXPECT_EQ(result->version.to_string(), *c.version);
    } else {
      ASSERT_FALSE(result) << c.candidate;
      EXPECT_EQ(result.error(), *c.failure) << c.candidate;
    }
  }
}

// ---- the render run ----

class ScriptedLauncher final : public BackgroundLauncher {
 public:
  // Stands in for FL Studio: a test sets here what the program would do, such as writing the
  // output file. It has to be set before a launch, since calling an empty std::function throws.
  std::function<background_render::BackgroundRenderOutcome(const BackgroundRenderCommand&)> behaviour;
  // Mutable because launch is const in the interface, yet the tests need a record of the calls.
  mutable std::vector<BackgroundRenderCommand> launched;
  background_render::BackgroundRenderOutcome launch(const BackgroundRenderCommand& command, std::chrono::nanoseconds,
                                                    const CancelFlag&) const override {
    // Recorded before the behaviour runs, so launches that end in a failure are counted too. The
    // time limit and the cancel flag are ignored.
    launched.push_back(command);
    return behaviour(command);
  }
};

class RenderRun : public Scratch {
 protected:
  // Prepares a request that succeeds as it stands; tests copy it or change one part. The base
  // SetUp has to run first, because all paths here start from root().
  void SetUp() override {
    Scratch::SetUp();
    fs::create_directories(root() / "work" / "out");
    write_file(project(), "FLhd");
    // No program exists at this path and none is needed, as the scripted launcher starts nothing.
    // The version does matter: it is the build for which the source guard is set.
    installation_ = {fs::canonical(root()) / "FL64.exe", *semver::parse("24.2.2+4597")};
    request_.project = project();
    // Taken from the project's bytes at this moment. A test that rewrites the project with other
    // content makes this digest stale, which is how the project_changed cases work.
    request_.expected_source_sha256 = *background_render::sha256_file_hex(project());
    request_.workspace_root = root() / "work";
    // The workspace and the output root are the same folder here, so project and output both have
    // to lie below it.
    request_.output_root = root() / "work";
    request_.output_directory = root() / "work" / "out";
    request_.output_file_name = "song.wav";
    request_.time_limit = 60s;
    // The default run writes a valid WAV to the requested place and exits with success.
    launcher_.behaviour = [](const BackgroundRenderCommand& c) {
      write_file(c.output_path, wav_bytes());
      return background_render::BackgroundRenderOutcome{background_render::BackgroundRenderExit{true}};
    };
  }
  fs::path project() const { return root() / "work" / "song.flp"; }
  FlStudioInstallation installation_;
  FlStudioRenderRequest request_;
  ScriptedLauncher launcher_;
  CancelFlag cancel_{false};
};

TEST_F(RenderRun, RendersAndReportsTheOutput) {
  const auto run = run_fl_studio_render(installation_, request_, launcher_, cancel_);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->output_bytes, wav_bytes().size());
  EXPECT_EQ(run->output_sha256, *background_render::sha256_file_hex(root() / "work/out/song.wav"));
  ASSERT_EQ(launcher_.launched.size(), 1u);
  const auto& command = launcher_.launched[0];
  const fs::path out = fs::canonical(root() / "work/out");
  // The file name, the format and the folder are passed as separate switches and the project comes
  // last. Folder and project are the resolved paths, not the ones in the request.
  EXPECT_EQ(command.arguments,
            (std::vector<std::string>{"/Rsong.wav", "/Ewav", "/O" + out.string(), fs::canonical(project()).string()}));
  EXPECT_EQ(command.output_path, out / "song.wav");
  // Set because the fixture's version is the watched build and the format is WAV.
  ASSERT_TRUE(command.source_guard);
  EXPECT_EQ(command.source_guard->source, fs::canonical(project()));
}

TEST_F(RenderRun, PreparationRefusals) {
  fs::create_directories(root() / "outside");
  // Has the same bytes as the fixture's project, so the expected digest still fits and the
  // location is the one thing wrong.
  write_file(root() / "outside" / "other.flp", "FLhd");
  write_file(root() / "work" / "song.zip", "PK");
  write_file(root() / "work" / "LOUD.FLP", "FLhd");
  write_file(root() / "work" / "out" / "taken.wav", "x");
  // The link itself lies inside the workspace, so a check on the path text alone would accept it;
  // the path has to be resolved first.
  fs::create_directory_symlink(root() / "outside", root() / "work" / "escape");
  using Edit = std::function<void(FlStudioRenderRequest&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::optional<Code> failure;
  };
  // The project's extension is accepted in any case, but the output's has to be lower case. A
  // backslash counts as a separator even where the file system allows it in a name. An existing
  // output file is refused instead of being overwritten. A required version is compared with its
  // build, so 24.2.2 does not match the installed 24.2.2+4597.
  const std::vector<Case> cases{
      {"project outside the workspace", [&](auto& r) { r.project = root() / "outside" / "other.flp"; },
       Code::invalid_request},
      {"project is a folder", [&](auto& r) { r.project = root() / "work" / "out"; }, Code::invalid_request},
      {"zip extension", [&](auto& r) { r.project = root() / "work" / "song.zip"; }, Code::invalid_request},
      {"FLP in upper case", [&](auto& r) { r.project = root() / "work" / "LOUD.FLP"; }, std::nullopt},
      {"WAV in upper case", [&](auto& r) { r.output_file_name = "song.WAV"; }, Code::invalid_request},
      {"two components", [&](auto& r) { r.output_file_name = "sub\\song.wav"; }, Code::invalid_request},
      {"two components with a slash", [&](auto& r) { r.output_file_name = "sub/song.wav"; }, Code::invalid_request},
      {"output exists", [&](auto& r) { r.output_file_name = "taken.wav"; }, Code::invalid_request},
      {"output folder escapes its root", [&](auto& r) { r.output_directory = root() / "work" / "escape"; },
       Code::invalid_request},
      {"missing output folder", [&](auto& r) { r.output_directory = root() / "work" / "none"; }, Code::invalid_request},
      {"other version required", [&](auto& r) { r.required_version = semver::parse("24.2.2"); },
       Code::installation_unverified},
      {"the version required", [&](auto& r) { r.required_version = semver::parse("24.2.2+4597"); }, std::nullopt},
  };
  for (const Case& c : cases) {
    // A copy for each case, so the edits do not add up.
    FlStudioRenderRequest r = request_;
    c.edit(r);
    // Calls the preparation alone: these refusals are decided before a launcher is involved.
    const auto prepared = prepare_fl_studio_render(installation_, r);
    if (c.failure) {
      ASSERT_FALSE(prepared) << c.name;
      EXPECT_EQ(prepared.error(), (FlStudioRunFailure{"preflight", *c.failure})) << c.name;
    } else {
      EXPECT_TRUE(prepared) << c.name;
    }
  }
}

TEST_F(RenderRun, OnlyTheKnownBuildRenderingWavIsWatched) {
  struct Case {
    const char* version;
    local_freeze::AudioFormat format;
    const char* file;
    bool watched;
  };
  // Format and build must both fit. One build higher, or no build at all, is enough to lose the
  // guard, and the render is still prepared without it.
  for (const Case c : {Case{"24.2.2+4597", local_freeze::AudioFormat::wav, "a.wav", true},
                       Case{"24.2.2+4597", local_freeze::AudioFormat::mp3, "a.mp3", false},
                       Case{"24.2.2+4598", local_freeze::AudioFormat::wav, "a.wav", false},
                       Case{"24.2.2", local_freeze::AudioFormat::wav, "a.wav", false}}) {
    FlStudioInstallation installation{installation_.executable, *semver::parse(c.version)};
    FlStudioRenderRequest r = request_;
    r.output_format = c.format;
    // The name changes along with the format, since the extension has to agree with it.
    r.output_file_name = c.file;
    const auto prepared = prepare_fl_studio_render(installation, r);
    ASSERT_TRUE(prepared) << c.version;
    EXPECT_EQ(prepared->source_guard.has_value(), c.watched) << c.version << c.file;
  }
}

TEST_F(RenderRun, OutcomesAndChecksAfterTheRun) {
  using Behaviour = std::function<background_render::BackgroundRenderOutcome(const BackgroundRenderCommand&)>;
  // Makes a launcher behaviour from an exit status, the bytes to write and an extra action after
  // writing. No bytes at all means no file, while an empty string means an empty file; the first
  // two cases need that difference.
  auto exit_with = [](bool success, std::optional<std::string> bytes, std::function<void()> also = {}) -> Behaviour {
    // Captures by value, because the returned function outlives the arguments it was made from.
    return [=](const BackgroundRenderCommand& c) {
      if (bytes) write_file(c.output_path, *bytes);
      if (also) also();
      return background_render::BackgroundRenderOutcome{background_render::BackgroundRenderExit{success}};
    };
  };
  struct Case {
    const char* name;
    Behaviour behaviour;
    FlStudioRunFailure failure;
  };
  // The step tells where the run failed: process for what the launcher reports, verification for
  // checks on the files afterwards. A non-zero exit fails the run even when a valid WAV was
  // written, and a changed project fails it even when exit and output are good.
  const std::vector<Case> cases{
      {"exit 0 without a file", exit_with(true, std::nullopt), {"verification", Code::output_missing}},
      {"empty file", exit_with(true, ""), {"verification", Code::output_invalid}},
      {"truncated file", exit_with(true, wav_bytes().substr(0, 50)), {"verification", Code::output_invalid}},
      {"non-zero exit", exit_with(false, wav_bytes()), {"process", Code::process_failed}},
      {"project changed meanwhile",
       exit_with(true, wav_bytes(), [this] { write_file(project(), "FLhd edited"); }),
       {"verification", Code::project_changed}},
      {"launcher finding",
       [](const BackgroundRenderCommand&) -> background_render::BackgroundRenderOutcome { return fail(Code::blocked); },
       {"process", Code::blocked}},
  };
  for (const Case& c : cases) {
    // Puts back the bytes the expected digest was taken from, which the case that edits the
    // project has overwritten.
    write_file(project(), "FLhd");
    // An output left by the previous case would make the preparation refuse the request before the
    // launcher is reached.
    fs::remove(root() / "work/out/song.wav");
    launcher_.behaviour = c.behaviour;
    const auto run = run_fl_studio_render(installation_, request_, launcher_, cancel_);
    ASSERT_FALSE(run) << c.name;
    EXPECT_EQ(run.error(), c.failure) << c.name;
  }

  // A project that differs before the start never starts FL Studio.
  write_file(project(), "FLhd other");
  launcher_.launched.clear();
  const auto run = run_fl_studio_render(installation_, request_, launcher_, cancel_);
  // The same code as for a change during the run, but with the step preflight, since the digest is
  // compared both before and after.
  EXPECT_EQ(run.error(), (FlStudioRunFailure{"preflight", Code::project_changed}));
  EXPECT_TRUE(launcher_.launched.empty());
}

TEST_F(RenderRun, CompressedFormatsAreCheckedByTheirFirstBytes) {
  struct Case {
    local_freeze::AudioFormat format;
    const char* file;
    std::string bytes;
    bool accepted;
  };
  // An MP3 needs at least three bytes, so ID3 alone passes and ID does not; an Ogg file needs all
  // four bytes of OggS. The content is held against the requested format, so a valid WAV is
  // refused as MP3.
  const std::vector<Case> cases{
      {local_freeze::AudioFormat::mp3, "a.mp3", "ID3\x04rest", true},
      {local_freeze::AudioFormat::mp3, "b.mp3", "ID3", true},
      {local_freeze::AudioFormat::mp3, "c.mp3", "\xff\xc0rest", false},
      {local_freeze::AudioFormat::mp3, "d.mp3", "ID", false},
      {local_freeze::AudioFormat::mp3, "e.mp3", wav_bytes(), false},
      {local_freeze::AudioFormat::ogg, "a.ogg", "OggSrest", true},
      {local_freeze::AudioFormat::ogg, "b.ogg", "Ogg", false},
      {local_freeze::AudioFormat::ogg, "c.ogg", "ID3\x04rest", false},
  };
  for (const Case& c : cases) {
    FlStudioRenderRequest r = request_;
    r.output_format = c.format;
    // The names in the table are all different, so the output of an earlier case is not in the
    // way.
    r.output_file_name = c.file;
    launcher_.behaviour = [&](const BackgroundRenderCommand& command) {
      write_file(command.output_path, c.bytes);
      return background_render::BackgroundRenderOutcome{background_render::BackgroundRenderExit{true}};
    };
    const auto run = run_fl_studio_render(installation_, r, launcher_, cancel_);
    if (c.accepted) {
      EXPECT_TRUE(run) << c.file;
    } else {
      ASSERT_FALSE(run) << c.file;
      EXPECT_EQ(run.error(), (FlStudioRunFailure{"verification", Code::output_invalid})) << c.file;
    }
  }
}

// ---- the audio sniffer ----

using AudioSniffer = Scratch;

// One RIFF chunk: identifier, declared size, then `body` bytes (the declared size unless
// given) and, when `pad` and the size is odd, the pad byte.
std::string chunk(std::string_view id, std::uint32_t size, bool pad = true, std::optional<std::size_t> body = {}) {
  std::string s(id);
  fl_studio_testing::put32(s, size);
  // The body may be shorter than declared: a size of 100 with a body of 2 makes a chunk that
  // claims to run past the end of the file.
  s.append(body.value_or(size), '\x02');
  // Goes by the declared size and not by the bytes written. A size of 3 gives 4 + 4 + 3 + 1 = 12
  // bytes in all.
  if (pad && (size & 1) != 0) s += '\0';
  return s;
}

// "RIFF", a size (file length - 8 unless adjusted), "WAVE" and the chunks.
std::string riff(const std::string& chunks, std::int64_t size_adjust = 0) {
  std::string s = "RIFF";
  // The 4 stands for the word WAVE. A 16-byte format chunk takes 24 bytes and a 2-byte data chunk
  // 10, so the size is 38 and the file is 46 bytes long. The sum is done in 64-bit signed numbers
  // so that an adjustment of -1 works.
  fl_studio_testing::put32(s, static_cast<std::uint32_t>(4 + static_cast<std::int64_t>(chunks.size()) + size_adjust));
  return s + "WAVE" + chunks;
}

// A chunk without a body is 8 bytes long, the cheapest way to raise the chunk count without adding
// content.
std::string empty_chunks(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += chunk("junk", 0);
  return s;
}

// Read calls this process has made so far.
std::uint64_t read_calls() {
  // The kernel lists counters as pairs of a name and a number, and syscr is the number of read
  // calls. It covers the whole process, including the reads made here, so the caller must leave
  // some room.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "syscr:") return value;
  return 0;
}

TEST_F(AudioSniffer, AcceptsExactlyWhatItsRulesAllow) {
  using local_freeze::AudioFormat;
  // This and the next chunk are the smallest pair the sniffer accepts; most WAV cases change one
  // of them or what surrounds them.
  const std::string fmt16 = chunk("fmt ", 16);
  const std::string data2 = chunk("data", 2);
  struct Case {
    const char* name;
    std::string bytes;
    AudioFormat format;
    bool accepted;
  };
  // A WAV needs a RIFF size that matches the file exactly, a format chunk of 16 to 65,536 bytes,
  // data that is not empty and at most 64 chunks. Order and repetition are free, but identifiers
  // are case-sensitive, and an odd chunk needs its pad byte even at the end. For MP3 without ID3,
  // the byte after FF must have its top three bits set: E0 and FB do, C0 does not.
  const std::vector<Case> cases{
      {"44 bytes with an empty data chunk", riff(fmt16 + chunk("data", 0)), AudioFormat::wav, false},
      {"2 data bytes, RIFF size 38", riff(fmt16 + data2), AudioFormat::wav, true},
      {"the usual header", wav_bytes(), AudioFormat::wav, true},
      {"30 bytes with an empty format chunk", riff(chunk("fmt ", 0) + data2), AudioFormat::wav, false},
      {"RIFF size + 8 one more than the length", riff(fmt16 + data2, 1), AudioFormat::wav, false},
      {"RIFF size + 8 one less than the length", riff(fmt16 + data2, -1), AudioFormat::wav, false},
      {"one byte after the last chunk", riff(fmt16 + data2 + "x"), AudioFormat::wav, false},
      {"not RIFF", "RIFX" + riff(fmt16 + data2).substr(4), AudioFormat::wav, false},
      {"not WAVE", riff(fmt16 + data2).replace(8, 4, "AVI "), AudioFormat::wav, false},
      {"odd chunk with its pad byte", riff(fmt16 + chunk("data", 3)), AudioFormat::wav, true},
      {"odd chunk without its pad byte at the end", riff(fmt16 + chunk("data", 3, false)), AudioFormat::wav, false},
      {"chunk larger than the file", riff(fmt16 + chunk("data", 100, true, 2)), AudioFormat::wav, false},
      {"format chunk of 15 bytes", riff(chunk("fmt ", 15) + data2), AudioFormat::wav, false},
      {"format chunk of 16 bytes", riff(chunk("fmt ", 16) + data2), AudioFormat::wav, true},
      {"format chunk of 65,536 bytes", riff(chunk("fmt ", 65536) + data2), AudioFormat::wav, true},
      {"format chunk of 65,537 bytes", riff(chunk("fmt ", 65537) + data2), AudioFormat::wav, false},
      {"64 chunks", riff(fmt16 + data2 + empty_chunks(62)), AudioFormat::wav, true},
      {"65 chunks", riff(fmt16 + data2 + empty_chunks(63)), AudioFormat::wav, false},
      {"data before format, repeated chunks", riff(data2 + fmt16 + data2 + chunk("LIST", 5)), AudioFormat::wav, true},
      {"\"FMT \" is no format chunk", riff(chunk("FMT ", 16) + data2), AudioFormat::wav, false},
      {"\"Data\" is no data chunk", riff(fmt16 + chunk("Data", 2)), AudioFormat::wav, false},
      {"an MP3 tested as WAV", "ID3\x04" + std::string(60, '\0'), AudioFormat::wav, false},
      {"mp3: ID3 and more", "ID3\x04rest", AudioFormat::mp3, true},
      {"mp3: ID3 alone", "ID3", AudioFormat::mp3, true},
      {"mp3: FF E0", "\xff\xe0\x10", AudioFormat::mp3, true},
      {"mp3: FF FB", "\xff\xfb\x90\x44", AudioFormat::mp3, true},
      {"mp3: FF C0", "\xff\xc0\x90\x44", AudioFormat::mp3, false},
      {"mp3: 2 bytes", "\xff\xfb", AudioFormat::mp3, false},
      {"mp3: a WAV", wav_bytes(), AudioFormat::mp3, false},
      {"ogg: the first three bytes of OggS", "Ogg", AudioFormat::ogg, false},
      {"ogg: OggS and more", "OggS\x02rest", AudioFormat::ogg, true},
      {"ogg: OggS alone", "OggS", AudioFormat::ogg, true},
      {"ogg: a WAV", wav_bytes(), AudioFormat::ogg, false},
  };
  for (const Case& c : cases) {
    const fs::path file = root() / "sniffed";
    write_file(file, c.bytes);
    EXPECT_EQ(local_freeze::is_valid_audio_output(file, c.format), c.accepted) << c.name;
  }
  // A file that does not exist is simply not valid audio, whatever the format.
  for (const auto format : {AudioFormat::wav, AudioFormat::mp3, AudioFormat::ogg})
    EXPECT_FALSE(local_freeze::is_valid_audio_output(root() / "missing", format));
}

TEST_F(AudioSniffer, ReadsAtMostTheHeaderAndSixtyFourChunkHeaders) {
  // A valid start followed by 100,000 empty chunks: refused after 64 chunks, whatever follows.
  const fs::path file = root() / "many-chunks.wav";
  // The format and data chunks come first, so the sniffer has met all it needs and still has to
  // stop at the chunk limit. The file holds 100,002 chunks.
  write_file(file, riff(chunk("fmt ", 16) + chunk("data", 2) + empty_chunks(100000)));
  const std::uint64_t start = read_calls();
  EXPECT_FALSE(local_freeze::is_valid_audio_output(file, local_freeze::AudioFormat::wav));
  // 1 + 64 reads of the sniffer, and the few of reading the counter itself.
  EXPECT_LE(read_calls() - start, 80u);
}

TEST_F(RenderRun, FullMixNamesItsFileAfterTheProjectAndMapsFailures) {
  // Holds a pointer to the fixture's launcher, which lives longer than this local renderer.
  const FlStudioRenderer renderer(installation_, 3600s, std::nullopt, &launcher_);
  const auto out = renderer.render_full_mix(project(), request_.expected_source_sha256, root() / "work",
                                            root() / "work" / "out", cancel_);
  ASSERT_TRUE(out);
  // The project's name with its extension replaced: song.flp becomes song.wav.
  EXPECT_EQ(out->output, root() / "work" / "out" / "song.wav");

  write_file(root() / "work" / "plain", "FLhd");
  // No extension: the name gets ".wav" (and then fails the project's own extension rule).
  const auto plain =
      renderer.render_full_mix(root() / "work" / "plain", *background_render::sha256_file_hex(root() / "work/plain"),
                               root() / "work", root() / "work" / "out", cancel_);
  // The refusal in the preparation has no code of its own in the other set and arrives as the
  // general render_failed.
  EXPECT_EQ(plain.error(), local_freeze::failure(LocalFreezeFailureCode::render_failed, "render"));

  struct Case {
    Code run;
    LocalFreezeFailureCode freeze;
  };
  // Pairs each run failure with the code the caller sees. The launcher returns them all directly,
  // even output_invalid and project_changed, which normally come from the checks, so the mapping
  // goes by the code and not by the step.
  for (const Case c : {Case{Code::timed_out, LocalFreezeFailureCode::render_timed_out},
                       Case{Code::run_cancelled, LocalFreezeFailureCode::cancelled},
                       Case{Code::blocked, LocalFreezeFailureCode::render_blocked},
                       Case{Code::plugin_load_failed, LocalFreezeFailureCode::render_plugin_load_failed},
                       Case{Code::output_invalid, LocalFreezeFailureCode::output_mismatch},
                       Case{Code::project_changed, LocalFreezeFailureCode::source_changed},
                       Case{Code::launch_failed, LocalFreezeFailureCode::render_failed}}) {
    // The successful render at the top left this file behind. Without the removal the preparation
    // would refuse, and every row would see render_failed.
    fs::remove(root() / "work/out/song.wav");
    launcher_.behaviour = [&](const BackgroundRenderCommand&) -> background_render::BackgroundRenderOutcome {
      return fail(c.run);
    };
    const auto failed = renderer.render_full_mix(project(), request_.expected_source_sha256, root() / "work",
                                                 root() / "work" / "out", cancel_);
    EXPECT_EQ(failed.error(), local_freeze::failure(c.freeze, "render"));
  }
  EXPECT_EQ(renderer.executable_path(), installation_.executable);
}

TEST(StripVerbatimPrefix, OnlyADrivePathLosesItsPrefix) {
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\Program Files\\FL64.exe"), fs::path("C:\\Program Files\\FL64.exe"));
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\host\\share"), fs::path("\\\\?\\UNC\\host\\share"));
  EXPECT_EQ(strip_verbatim_prefix("C:\\x"), fs::path("C:\\x"));
  EXPECT_EQ(strip_verbatim_prefix("relative/x"), fs::path("relative/x"));
  EXPECT_EQ(strip_verbatim_prefix("/opt/fl/FL64.exe"), fs::path("/opt/fl/FL64.exe"));
}

// ---- the capture programs ----

using BridgeRuntimeLookup = Scratch;

TEST_F(BridgeRuntimeLookup, EachProgramFromItsSetting) {
  const fs::path pf = root() / "pf";
  // The bundle folder and the module inside it have the same name; the lookup has to return the
  // inner file.
  const fs::path module = pf / "Common Files/VST3/Brisel Bridge PoC.vst3/Contents/x86_64-win/Brisel Bridge PoC.vst3";
  fs::create_directories(module.parent_path());
  write_file(module, "plug-in");
  fs::create_directories(root() / "client");
  write_file(root() / "client" / "brisel_renderer", "renderer");
  write_file(root() / "FL64.exe", "fl");
  // Evaluated on each lookup, so the tests can swap in a locator that finds nothing.
  const FlStudioLocator fl = [&] { return std::optional<fs::path>(root() / "FL64.exe"); };
  // Each with() below yields a new environment and leaves this constant one alone, so the settings
  // do not add up.
  const auto base = platform::Environment().with("ProgramFiles", pf.string());
  // One failure covers whichever of the three programs cannot be found; the result does not say
  // which.
  const auto unavailable =
      local_freeze::failure(LocalFreezeFailureCode::plan_unavailable, "bridge_runtime_unavailable");

  auto found = resolve_bridge_runtime(fl, base, root() / "client");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bridge_module, module);
  EXPECT_EQ(found->renderer, root() / "client" / "brisel_renderer");
  EXPECT_EQ(found->fl_studio, root() / "FL64.exe");

  // A module setting that names a folder or nothing wins over the default location.
  EXPECT_EQ(resolve_bridge_runtime(fl, base.with("BRISEL_BRIDGE_MODULE", pf.string()), root() / "client").error(),
            unavailable);
  // A setting that is present but empty is not the same as no setting: it does not bring back the
  // default location.
  EXPECT_EQ(resolve_bridge_runtime(fl, base.with("BRISEL_BRIDGE_MODULE", ""), root() / "client").error(), unavailable);
  // A renderer setting that names no file falls back to the client's folder.
  found =
      resolve_bridge_runtime(fl, base.with("BRISEL_BRIDGE_RENDERER", (root() / "none").string()), root() / "client");
  // The renderer is treated more leniently than the module: a setting that leads nowhere is
  // ignored and the copy in the client's folder is used.
  ASSERT_TRUE(found);
  EXPECT_EQ(found->renderer, root() / "client" / "brisel_renderer");
  write_file(root() / "other_renderer", "r");
  EXPECT_EQ(resolve_bridge_runtime(fl, base.with("BRISEL_BRIDGE_RENDERER", (root() / "other_renderer").string()),
                                   root() / "client")
                ->renderer,
            root() / "other_renderer");
  // No FL Studio, no ProgramFiles, no renderer.
  EXPECT_EQ(resolve_bridge_runtime([] { return std::optional<fs::path>(); }, base, root() / "client").error(),
            unavailable);
  // With neither ProgramFiles nor a module setting there is no place to look for the module.
  EXPECT_EQ(resolve_bridge_runtime(fl, platform::Environment(), root() / "client").error(), unavailable);
  // This folder does hold other_renderer, but without the setting the lookup expects
  // brisel_renderer and so fails.
  EXPECT_EQ(resolve_bridge_runtime(fl, base, root()).error(), unavailable);
}

}  // namespace
}  // namespace brisel::fl_studio_runner
