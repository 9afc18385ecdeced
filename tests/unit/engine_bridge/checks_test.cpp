// Checks made before any Engine run, and the client-runtime self-check.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <stdexcept>
#include <map>

#include "desktop/context.hpp"
#include "engine_bridge/packaging_validation.hpp"
#include "platform/safe_fs.hpp"
#include "engine_bridge/project_packaging.hpp"

namespace brisel {
namespace {

namespace fs = std::filesystem;
using namespace project_packaging;

// Gives each case its own temporary folder, so files made by one cannot affect another.
class SourceCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is created here and not in a constructor because ASSERT_TRUE needs a function
    // that returns void. The optional stays empty until creation has succeeded.
    auto dir = platform::TempDir::create(fs::temp_directory_path(), "engine-checks-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
  }
  std::string touch(const std::string& name) {
    const fs::path p = dir_->path() / name;
    std::ofstream(p) << "x";
    return p.string();
  }
  std::optional<platform::TempDir> dir_;
};

// Refusals come in two kinds: a path of the wrong form gets one general sentence, and a
// well-formed path that cannot be opened gets the system's reason as detail.
TEST_F(SourceCheck, AcceptsFlpAndZipInAnyCaseAndRefusesEverythingElse) {
  for (const char* name : {"a.flp", "b.FLP", "c.Zip", "d.zIp"})
    EXPECT_TRUE(validate_packaging_source(touch(name))) << name;

  const std::string refusal = "Choose one FL Studio FLP or ZIP project source.";
  // The name ends correctly but belongs to a folder, so the extension alone must not be enough.
  fs::create_directory(dir_->path() / "folder.zip");
  fs::create_symlink(touch("target.flp"), dir_->path() / "link.flp");
  EXPECT_TRUE(validate_packaging_source((dir_->path() / "link.flp").string())) << "links are followed";
  // The file ".flp" is refused because a leading dot starts a name, not an extension. The last two
  // values name no existing file, yet they get the general sentence and not the one for a failed
  // open, so their form is judged first.
  for (const std::string& path :
       {touch("e.flpx"), touch("notes.txt"), touch(".flp"), touch("noext"), (dir_->path() / "folder.zip").string(),
        std::string("relative.flp"), std::string("--mode")}) {
    auto refused = validate_packaging_source(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error(), (PackagingError{"invalid_input", std::nullopt, refusal, std::nullopt})) << path;
  }
  // An absolute path with a good extension passes the checks on form and fails only when opened,
  // which is why its message differs and its detail is filled.
  auto missing = validate_packaging_source((dir_->path() / "gone.flp").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "The selected project source could not be opened.");
  EXPECT_EQ(missing.error().detail, "No such file or directory");
}

TEST(PackagingArguments, ModeAndOutputAreExactWords) {
  EXPECT_TRUE(validate_collection_mode("preserve-full"));
  EXPECT_TRUE(validate_collection_mode("portable-minimal"));
  EXPECT_TRUE(validate_collection_output("zip"));
  EXPECT_TRUE(validate_collection_output("folder"));
  // Neither case nor surrounding space is forgiven. The refused word comes back unchanged in the
  // error's detail.
  for (const char* mode : {"Portable-Minimal", "", "portable-minimal "}) {
    auto refused = validate_collection_mode(mode);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              (PackagingError{"invalid_input", std::nullopt, "Choose a supported collection mode.", mode}));
  }
  auto output = validate_collection_output("ZIP");
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(),
            (PackagingError{"invalid_input", std::nullopt, "Choose a folder or ZIP collection output.", "ZIP"}));

  std::vector<std::string> args = {"project", "plan"};
  push_flp_candidate_args(args, std::nullopt);
  EXPECT_EQ(args.size(), 2u);
  // An empty string is still a value, so the option and an empty argument are both added. Only
  // nullopt adds nothing.
  push_flp_candidate_args(args, std::string());
  EXPECT_EQ(args, (std::vector<std::string>{"project", "plan", "--flp-candidate", ""}));
}

// A switch counts only when a whole argument equals it, wherever in the list it stands.
TEST(ValidationSwitches, OnlyTheExactArgumentCounts) {
  using packaging_validation::has_validate_client_runtime_flag;
  using packaging_validation::has_validate_packaged_engine_flag;
  const std::vector<std::string> exact = {"/opt/brisel/brisel-client-runtime", "--startup",
                                          "--validate-packaged-engine"};
  // Both entries begin with a real switch but carry extra characters, so a prefix comparison would
  // wrongly accept them.
  const std::vector<std::string> appended = {"client", "--validate-packaged-engine=1", "--validate-client-runtimeX"};
  // The first element is searched too, although it usually holds the program's name.
  const std::vector<std::string> as_program = {"--validate-client-runtime"};
  EXPECT_TRUE(has_validate_packaged_engine_flag(exact));
  EXPECT_FALSE(has_validate_client_runtime_flag(exact));
  EXPECT_FALSE(has_validate_packaged_engine_flag(appended));
  EXPECT_FALSE(has_validate_client_runtime_flag(appended));
  EXPECT_TRUE(has_validate_client_runtime_flag(as_program));
  EXPECT_FALSE(has_validate_packaged_engine_flag());  // the test program's own arguments
}

// The process id separates programs that run at once, and the clock reading separates names made
// by one program, so two calls with equal arguments still differ.
TEST(ValidationTempPath, NamesCarryPidNanosAndSuffix) {
  const auto a = packaging_validation::packaging_validation_temp_path("/private", "corrupt.flp");
  const auto b = packaging_validation::packaging_validation_temp_path("/private", "corrupt.flp");
  const std::string name = a.filename().string();
  const std::string prefix = "brisel-packaging-validation-" + std::to_string(::getpid()) + "-";
  EXPECT_EQ(a.parent_path(), "/private");
  EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
  EXPECT_TRUE(name.ends_with(".corrupt.flp")) << name;
  EXPECT_NE(a, b) << "the clock is read for each name";
}

// ---- client runtime ----------------------------------------------------------------------

struct Assets {
  // The transparent comparison lets find take a string_view directly, without building a string
  // for each lookup.
  std::map<std::string, std::string, std::less<>> files;
  std::function<std::optional<std::string>(std::string_view)> lookup() const {
    // The returned function holds a pointer to this object, so the Assets must outlive every
    // context or check that uses it.
    return [this](std::string_view key) -> std::optional<std::string> {
      auto it = files.find(key);
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
  }
};

// Builds a context that passes every check as long as the assets do. The caller keeps the assets
// alive, since the lookup refers to them.
packaging_validation::ClientRuntimeContext good_context(const Assets& assets) {
  return {std::nullopt, {"main"}, {{"main", "app://localhost/index.html?frontend-build=0.1.7-abc"}}, assets.lookup()};
}

TEST(ClientRuntimeCheck, EachContextFaultHasItsSentence) {
  Assets assets{{{"index.html", R"(<script type="module" src="/assets/index-1.js"></script>)"},
                 {"assets/index-1.js", "start_production_sign_in()"}}};
  EXPECT_TRUE(packaging_validation::validate_client_runtime_context(good_context(assets)));

  using Edit = std::function<void(packaging_validation::ClientRuntimeContext&)>;
  // Each edit breaks one rule of a good context and is paired with the exact sentence expected.
  // Open windows and configured windows are separate lists with separate rules.
  const std::pair<Edit, std::string> cases[] = {
      {[](auto& c) { c.dev_url = "http://localhost:5173"; },
       "The packaged client still contains a development server URL."},
      {[](auto& c) { c.open_window_labels = {"other"}; },
       "The client application context does not contain the main window."},
      {[](auto& c) { c.open_window_labels.push_back("launcher"); },
       "The client application context contains the launcher window."},
      {[](auto& c) {
         // The open window list still contains main, so the refusal must come from the configured
         // list.
         c.configured_windows = {{"launcher", "x"}};
       },
       "The client config does not contain the main window."},
      {[](auto& c) { c.configured_windows[0].url = "app://localhost/index.html"; },
       "The client start URL does not contain a frontend cache identity."},
  };
  for (const auto& [edit, sentence] : cases) {
    // A new context for every case keeps one edit from carrying over into the next.
    auto context = good_context(assets);
    edit(context);
    auto checked = packaging_validation::validate_client_runtime_context(context);
    ASSERT_FALSE(checked) << sentence;
    EXPECT_EQ(checked.error(), sentence);
  }
}

TEST(ClientRuntimeCheck, ReadsTheApplicationContext) {
  desktop::AppContext context;
  context.windows = {desktop::WindowConfig{.label = "main", .url = "index.html?frontend-build=7"}};
  // The configured windows come from the application context, while the labels of the open windows
  // are passed in separately.
  auto view = packaging_validation::client_runtime_context(context, {"main"});
  ASSERT_EQ(view.configured_windows.size(), 1u);
  EXPECT_EQ(view.configured_windows[0].url, "index.html?frontend-build=7");
  // Everything up to the embedded page holds; a context without a front end has no index.
  auto checked = packaging_validation::validate_client_runtime_context(view);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "The client application context does not contain index.html.");

  // The index is still missing, but the reported fault is now the development URL, which shows
  // that it is checked before the embedded page.
  context.dev_url = "http://localhost:1420";
  checked = packaging_validation::validate_client_runtime_context(
      packaging_validation::client_runtime_context(context, {"main"}));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "The packaged client still contains a development server URL.");
}

// The check follows the page to its script: it finds the first script reference, loads that asset
// and searches its text for required and forbidden phrases. Each case stops at a different step.
TEST(ClientRuntimeCheck, EmbeddedPageMustLoadTheProductionScript) {
  struct Case {
    Assets assets;
    std::string failure;  // empty: passes
  };
  const std::string good_script = "start_production_sign_in";
  // The reference is found by searching text, not by parsing HTML: a bare src attribute is enough,
  // single quotes are not recognised, and a missing closing quote is malformed. The leading slash
  // is dropped, so "/assets/a.js" is looked up as "assets/a.js".
  const Case cases[] = {
      {{{{"index.html", R"(<script src="/assets/a.js"></script><script src="/assets/b.js">)"},
         {"assets/a.js", good_script},
         {"assets/b.js", "Local development session"}}},
       ""},  // only the first reference counts
      {{{}}, "The client application context does not contain index.html."},
      {{{{"index.html", "\xFF"}}}, "The embedded client index is not UTF-8."},
      {{{{"index.html", R"(<script src='/assets/a.js'>)"}}},
       "The embedded client index does not reference its script asset."},
      {{{{"index.html", R"(<script src="/assets/a.js)"}}}, "The embedded client script reference is malformed."},
      {{{{"index.html", R"(<script src="/assets/a.js">)"}}}, "The embedded client script assets/a.js is missing."},
      {{{{"index.html", R"(src="/assets/a.js")"}, {"assets/a.js", "\xC3"}}},
       "The embedded client script is not UTF-8."},
      {{{{"index.html", R"(src="/assets/a.js")"}, {"assets/a.js", "sign_in"}}},
       "The embedded client does not contain production identity behavior."},
      {{{{"index.html", R"(src="/assets/a.js")"}, {"assets/a.js", good_script + " fetch('/v1/auth/development')"}}},
       "The embedded client contains development identity behavior."},
      {{{{"index.html", R"(src="/assets/a.js")"}, {"assets/a.js", good_script + " Local development session"}}},
       "The embedded client contains development identity behavior."},
  };
  for (const auto& c : cases) {
    // The cases array owns the assets and outlives this call, so the lookup stays valid while the
    // check runs.
    auto checked = packaging_validation::validate_embedded_client_assets(c.assets.lookup());
    if (c.failure.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.failure;
      EXPECT_EQ(checked.error(), c.failure);
    }
  }
}

}  // namespace
}  // namespace brisel
