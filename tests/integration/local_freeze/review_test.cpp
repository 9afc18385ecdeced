// The resolution review end to end against the stand-in: the contract files, the authority's
// revisions, the refusals that leave the authority untouched, and the leftover sweep.

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/digest.hpp"
#include "core/ids.hpp"
#include "integration/local_freeze/support.hpp"

namespace brisel::local_freeze {
namespace {

using namespace testing;
using Code = LocalFreezeFailureCode;
using nlohmann::json;

// One id serves each request the fixture builds, so repeated reviews inside a test meet the same
// stored authority. The authority's file name and the leftover names in the sweep test are built
// from it too.
constexpr std::string_view operation = "6f1c2b0e-3d4a-4e5f-8a9b-0c1d2e3f4a5b";

// Runs reviews through the fixture's host and looks at what stays on disk afterwards: the parsed
// authority, its raw bytes and the workspace folders. The helpers read the disk anew on each call,
// so a value taken before a review has to be kept in a local to be compared later.
class ResolutionReviewEndToEnd : public LocalFreezeStandIn {
 protected:
  // The fingerprint is worked out from capability_ here, so a case that swaps the capability in
  // the finished request has to replace the fingerprint as well. The source candidate stays empty
  // because the source is a plain project and not an archive.
  ResolutionReviewRequest request(std::vector<ResolutionOverrideInput> overrides = {},
                                  std::optional<std::string> graph = std::nullopt) const {
    return ResolutionReviewRequest{
        std::string(operation), source_,          capability_,          capability_fingerprint(capability_),
        std::nullopt,           std::move(graph), std::move(overrides), CancelFlag{}};
  }
  Result<ResolutionReview, LocalFreezeFailure> review(const ResolutionReviewRequest& r) {
    return run_resolution_review(*freeze_host_, r);
  }
  // Two layers are told apart: a store that fails to read is reported as a test failure, while an
  // absent record is an ordinary empty optional. Both come back as nullopt, so
  // EXPECT_FALSE(stored()) alone means "no record" when the inner check has passed.
  std::optional<PersistedResolutionReviewAuthority> stored() const {
    auto found = AuthorityStore(data()).find_review_authority(operation);
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }
  // Compares the file as it lies on disk, so even a rewrite with the same revision but different
  // bytes would show. Use stored() when the meaning of a field matters instead.
  std::string authority_bytes() const {
    return read(data() / std::string(authorities_folder_name) / ("review-" + std::string(operation) + ".json"));
  }
  // The iterator throws if the root folder does not exist, so call this once a review, or the test
  // itself, has made the root.
  std::vector<std::string> workspace_entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data() / std::string(review_root_name)))
      out.push_back(e.path().filename().string());
    return out;
  }
  // Keeps the contract files of every review run in "kept/".
  void keep_contract_files(json extra = json::object()) {
    fs::create_directories(work() / "kept");
    // The workspace is gone by the time a review returns, so the files must be copied during the
    // run. The capability file is picked by its position, argument 4, and the overrides file by
    // its option, since that one is present in some runs and absent in others.
    json rule = {{"match", {"resolution", "review"}},
                 {"builtin", true},
                 {"keep_files", {{"dir", (work() / "kept").string()}, {"args", {4, "--overrides"}}}}};
    // update overwrites equal keys, so a caller's member replaces the default one, "match"
    // included.
    rule.update(extra);
    scenario(json::array({rule}));
  }
};

// The second review depends on the first: it takes the graph fingerprint and the issue ids from
// the first answer, because overrides are bound to the graph they were chosen for.
TEST_F(ResolutionReviewEndToEnd, FirstReviewThenAReviewWithOverridesRaisesTheRevision) {
  keep_contract_files();
  auto first = review(request());
  ASSERT_TRUE(first) << code_name(first.error().code) << " " << first.error().phase;
  EXPECT_EQ(first->data.execution.disposition, "executable_full_render");
  // The capability offers Sytrus alone, while the project names Sytrus, Gone and Serum, so two
  // plugins are missing.
  EXPECT_EQ(first->data.summary.issues.size(), 2u);
  // The exact bytes matter: members are sorted by name and no spaces are written, "device" before
  // "plugins" and "format" before "name".
  EXPECT_EQ(read(work() / "kept/recipient-capability.json"),
            R"({"device":{"device_id":"d1"},"plugins":[{"format":"vst3","name":"Sytrus"}]})");
  // A request without overrides writes no overrides file at all, and the argument count below
  // shows that the option is left out with it.
  EXPECT_FALSE(fs::exists(work() / "kept/resolution-overrides.json"));
  ASSERT_EQ(runs().size(), 1u);
  // The list is held in a local so that args refers to something that lives until the end of the
  // test, even if runs() returns a temporary.
  const auto all_runs = runs();
  const auto& args = all_runs[0];
  // Seven is the two command words, the source, and two options with a value each. The capability
  // path is the value at index 4 and its fingerprint the value at index 6.
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[2], source_);
  // The folder that holds the contract file must carry a name the sweep recognises; otherwise a
  // workspace left behind by a broken run would stay for good.
  EXPECT_TRUE(is_review_workspace_name(fs::path(args[4]).parent_path().filename().string()));
  EXPECT_EQ(fs::path(args[4]).filename(), "recipient-capability.json");
  EXPECT_EQ(args[6], capability_fingerprint(capability_));

  auto authority = stored();
  ASSERT_TRUE(authority);
  EXPECT_EQ(authority->revision, 1u);
  EXPECT_EQ(
      authority->source_sha256,
      std::string(digest::sha256_hex(flp("version 21.2\nplugin vst3 Sytrus\nplugin vst2 Gone\nplugin vst3 Serum\n"))));
  EXPECT_EQ(authority->graph_fingerprint, first->data.project_graph.data.graph_fingerprint);
  EXPECT_EQ(authority->plan_fingerprint, first->data.freeze_plan.data.plan_fingerprint);
  EXPECT_EQ(authority->execution_disposition, "executable_full_render");
  EXPECT_FALSE(authority->overrides);
  EXPECT_TRUE(workspace_entries().empty());

  // Overrides for every issue: the disposition follows them, the revision rises.
  const std::string graph = first->data.project_graph.data.graph_fingerprint;
  // The overrides are built in the order of the issues. That order is kept all the way: the file
  // below lists missing-plugin-3 before missing-plugin-4, and the stored authority is compared as
  // an ordered vector.
  std::vector<ResolutionOverrideInput> overrides;
  for (const auto& issue : first->data.summary.issues) overrides.push_back({issue.issue_id, "freeze_closure"});
  auto second = review(request(overrides, graph));
  ASSERT_TRUE(second) << code_name(second.error().code);
  EXPECT_EQ(second->data.execution.disposition, "executable_proven_freeze");
  // Unlike the capability file, this envelope is not sorted by name: "schema" and "schema_version"
  // come before "data". The file repeats both fingerprints, which ties the choices to one graph
  // and one capability.
  EXPECT_EQ(
      read(work() / "kept/resolution-overrides.json"),
      R"({"schema":"brisel.resolution-overrides","schema_version":1,"data":{"graph_fingerprint":")" + graph +
          R"(","recipient_capability_fingerprint":")" + capability_fingerprint(capability_) +
          R"(","overrides":[{"issue_id":"missing-plugin-3","action":"freeze_closure"},{"issue_id":"missing-plugin-4","action":"freeze_closure"}]}})");
  ASSERT_EQ(runs().size(), 2u);
  // The seven arguments of the first run plus "--overrides" and its path.
  ASSERT_EQ(runs()[1].size(), 9u);
  EXPECT_EQ(runs()[1][7], "--overrides");
  authority = stored();
  ASSERT_TRUE(authority);
  // The same operation was reviewed again with the same source and capability, so the record is
  // replaced and its revision goes from 1 to 2.
  EXPECT_EQ(authority->revision, 2u);
  ASSERT_TRUE(authority->overrides);
  EXPECT_EQ(authority->overrides->data.overrides, overrides);
  EXPECT_EQ(authority->execution_disposition, "executable_proven_freeze");
}

TEST_F(ResolutionReviewEndToEnd, EveryDispositionIsReachable) {
  auto first = review(request());
  ASSERT_TRUE(first);
  const std::string graph = first->data.project_graph.data.graph_fingerprint;
  const auto& issues = first->data.summary.issues;
  struct Case {
    std::vector<std::string> actions;
    std::string disposition;
  };
  // The pairs show which choice wins when two differ: "unavailable" beats "keep_live",
  // "full_render" and "render_original_environment" each beat "freeze_closure", and
  // "freeze_closure" beats "keep_live". Live playback needs "keep_live" for both issues.
  for (const Case& c :
       {Case{{"keep_live", "keep_live"}, "ready_live"}, Case{{"keep_live", "unavailable"}, "unavailable"},
        Case{{"freeze_closure", "full_render"}, "executable_full_render"},
        Case{{"render_original_environment", "freeze_closure"}, "executable_mixer_stems"},
        Case{{"freeze_closure", "keep_live"}, "executable_proven_freeze"}}) {
    std::vector<ResolutionOverrideInput> overrides;
    for (std::size_t i = 0; i < issues.size(); ++i) overrides.push_back({issues[i].issue_id, c.actions[i]});
    auto reviewed = review(request(overrides, graph));
    ASSERT_TRUE(reviewed) << c.disposition << " " << code_name(reviewed.error().code);
    EXPECT_EQ(reviewed->data.execution.disposition, c.disposition);
  }
  // One review without overrides and five cases, each stored, give revision 6.
  EXPECT_EQ(stored()->revision, 6u);
}

// Each case must fail with its exact failure, keep the authority byte for byte and leave no
// workspace behind. Some cases spoil the request, the others spoil what the Engine does or
// answers.
TEST_F(ResolutionReviewEndToEnd, RefusalsLeaveTheAuthorityUntouched) {
  ASSERT_TRUE(review(request()));
  const std::string before = authority_bytes();

  struct Case {
    const char* name;
    std::function<void(ResolutionReviewRequest&)> change;
    json rule;
    LocalFreezeFailure expected;
  };
  // A real answer is the base for the edited ones, so each of those differs from an accepted
  // document in a single place. EXPECT is used since ASSERT returns without a value, which a
  // lambda returning a string cannot do.
  const std::string good_review = [&] {
    auto r = review(request());  // revision 2, the same binding
    EXPECT_TRUE(r);
    return brisel::json::write_compact(*r);
  }();
  // The baseline is taken after the second success, because that review has just rewritten the
  // file.
  const std::string after_good = authority_bytes();
  auto doc_file = [&](const std::string& name, const std::string& bytes) { return write(name, bytes); };
  auto patched = [&](const std::function<void(nlohmann::json&)>& edit) {
    auto doc = nlohmann::json::parse(good_review);
    edit(doc);
    return doc.dump();
  };
  // The answer files are written while this table is built, before the first case runs. Failures
  // in the phase "review_binding" come from comparing the request with the stored authority, while
  // "review" covers the run and its answer.
  const Case cases[] = {
      {"another capability",
       [&](ResolutionReviewRequest& r) {
         // Capability and fingerprint change together, so the request agrees with itself and
         // conflicts with the stored binding alone.
         r.recipient_capability = value_of(R"({"plugins":[]})");
         r.recipient_capability_fingerprint = capability_fingerprint(r.recipient_capability);
       },
       json(), failure(Code::contract_mismatch, "review_binding")},
      {"another source path", [&](ResolutionReviewRequest& r) { r.source = write("other.flp", read(source_)); }, json(),
       failure(Code::contract_mismatch, "review_binding")},
      {"overrides for another graph",
       [&](ResolutionReviewRequest& r) {
         // The graph fingerprint has the right shape, 64 lower-case hex digits, so the plain
         // request check lets it pass. The refusal therefore carries a code and a message, which
         // the failures of that check do not have.
         r.overrides = {{"missing-plugin-3", "keep_live"}};
         r.expected_graph_fingerprint = std::string(64, 'a');
       },
       json(),
       failure(Code::invalid_input, "review", "RESOLUTION_INPUT_INVALID", "The resolution request is not valid.")},
      {"the source changed during the run",
       nullptr,
       {{"builtin", true}, {"modify_arg_file", {{"arg", 2}, {"content", "changed"}}}},
       failure(Code::source_changed, "review")},
      {"a review for another capability",
       nullptr,
       {{"stdout_file", doc_file("wrong-cap.json", patched([](auto& d) {
                                   // The replacement is a well-formed fingerprint, so it takes a
                                   // comparison with the requested capability to notice it.
                                   d["data"]["freeze_plan"]["data"]["recipient_capability_fingerprint"] =
                                       std::string(64, 'e');
                                 }))}},
       failure(Code::contract_mismatch, "review")},
      {"counts that do not add up",
       nullptr,
       {{"stdout_file", doc_file("counts.json", patched([](auto& d) {
                                   // The document still lists two issues, so a total of 3
                                   // contradicts its own content although each member has a valid
                                   // type.
                                   d["data"]["summary"]["selected_counts"]["issues_total"] = 3;
                                 }))}},
       failure(Code::contract_mismatch, "review")},
      {"an undeclared member",
       nullptr,
       {{"stdout_file", doc_file("extra.json", patched([](auto& d) { d["data"]["execution"]["x"] = 1; }))}},
       failure(Code::contract_mismatch, "review")},
      {"text after the document",
       nullptr,
       {{"stdout_file", doc_file("trailing.json", good_review + "\nok")}},
       failure(Code::contract_mismatch, "review")},
      {"the Engine refuses",
       nullptr,
       {{"exit_code", 2}, {"stderr", R"({"error":true,"code":"RESOLUTION_SOURCE_INVALID","message":"no"})"}},
       failure(Code::invalid_input, "review", "RESOLUTION_SOURCE_INVALID", "no")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The changed source must be put back for the next case.
    const std::string source_bytes = read(source_);
    json rule = c.rule.is_null() ? json{{"builtin", true}} : c.rule;
    // The match is added here for all rules, so that the table need not repeat it.
    rule["match"] = {"resolution", "review"};
    scenario(json::array({rule}));
    auto r = request();
    if (c.change) c.change(r);
    auto reviewed = review(r);
    ASSERT_FALSE(reviewed);
    EXPECT_EQ(reviewed.error(), c.expected);
    EXPECT_EQ(authority_bytes(), after_good);
    EXPECT_TRUE(workspace_entries().empty());
    write("song.flp", source_bytes);
  }
  // Shows that a successful review does change the file, without which the equal bytes in the loop
  // would prove little.
  EXPECT_NE(before, after_good);
  EXPECT_EQ(stored()->revision, 2u);
}

// The sweep is part of a review, so the test plants entries in the workspace root and then runs
// one. A folder and a link under a matching name are removed, while a plain file there stops the
// review.
TEST_F(ResolutionReviewEndToEnd, TheSweepRemovesLeftoversAndLinksAndRefusesAFileUnderSuchAName) {
  const fs::path root = data() / std::string(review_root_name);
  fs::create_directories(root);
  // Upper-case hex digits count as a match, so this folder goes. The next name has 31 digits
  // instead of 32, which is enough for it to be left alone.
  const std::string leftover = "review-" + std::string(operation) + "-" + std::string(32, 'A');
  const std::string short_hex = "review-" + std::string(operation) + "-" + std::string(31, 'a');
  // The nested folder and file make sure that the removal goes through the whole tree and does not
  // stop at a folder that is not empty.
  fs::create_directories(root / leftover / "inner");
  write("data/" + std::string(review_root_name) + "/" + leftover + "/inner/file", "x");
  fs::create_directories(root / short_hex);
  ASSERT_TRUE(review(request()));
  EXPECT_FALSE(fs::exists(root / leftover));
  EXPECT_TRUE(fs::exists(root / short_hex));

  // A plain file under a matching name fails every review until it is gone.
  const std::string file_name = "review-" + ids::uuid_v4() + "-" + std::string(32, '0');
  write("data/" + std::string(review_root_name) + "/" + file_name, "x");
  const std::string before = authority_bytes();
  // The second round shows that the first refusal neither removed the file nor let later reviews
  // past it.
  for (int i = 0; i < 2; ++i) {
    auto reviewed = review(request());
    ASSERT_FALSE(reviewed);
    EXPECT_EQ(reviewed.error(), failure(Code::cleanup_failed, "review_cleanup"));
  }
  EXPECT_EQ(authority_bytes(), before);
  EXPECT_EQ(runs().size(), 1u);  // no Engine run after the first

  // A link under such a name goes as a link, and its target is left alone.
  fs::remove(root / file_name);
  fs::create_directories(work() / "target");
  write("target/kept", "the user's");
  fs::create_directory_symlink(work() / "target", root / file_name);
  auto linked = review(request());
  ASSERT_TRUE(linked);
  // symlink_status looks at the link itself. A plain exists(path) follows the link and would also
  // say false for a link that remains but points nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / file_name)));
  EXPECT_EQ(read(work() / "target/kept"), "the user's");
}

TEST_F(ResolutionReviewEndToEnd, ALinkTheEngineLeavesInTheWorkspaceGoesAsALink) {
  fs::create_directories(work() / "outside");
  write("outside/kept", "the user's file");
  // Argument 4 is the capability file inside the workspace, so the link "escape" appears next to
  // it, pointing at a folder outside. A removal that followed it would delete the user's file.
  scenario(json::array(
      {{{"match", {"resolution", "review"}},
        {"builtin", true},
        {"link_beside_arg", {{"arg", 4}, {"name", "escape"}, {"target", (work() / "outside").string()}}}}}));
  // The second review starts with its own sweep, so its success also shows that the first left
  // nothing that blocks the next one.
  for (int i = 0; i < 2; ++i) {
    auto reviewed = review(request());
    ASSERT_TRUE(reviewed) << i;
    EXPECT_TRUE(workspace_entries().empty()) << i;
  }
  EXPECT_EQ(stored()->revision, 2u);
  EXPECT_EQ(read(work() / "outside/kept"), "the user's file");
}

// Two ways to have no root: a file already holds its name, or the host offers no local data
// folder. Both give the same failure, before any Engine run.
TEST_F(ResolutionReviewEndToEnd, WorkspaceRootThatCannotBeMadeIsRefused) {
  write("data/" + std::string(review_root_name), "a file where the root goes");
  auto reviewed = review(request());
  ASSERT_FALSE(reviewed);
  EXPECT_EQ(reviewed.error(), failure(Code::private_workspace_unavailable, "review"));
  freeze_host_->local_data_dir = [] { return std::optional<fs::path>(); };
  EXPECT_EQ(review(request()).error(), failure(Code::private_workspace_unavailable, "review"));
  EXPECT_TRUE(runs().empty());
}

TEST_F(ResolutionReviewEndToEnd, ACancelledReviewStoresNothing) {
  // The flag is set before the call, so the review must notice it ahead of starting the Engine and
  // of storing revision 1.
  const CancelFlag cancel;
  cancel.cancel();
  auto r = request();
  r.cancel = cancel;
  auto reviewed = review(r);
  ASSERT_FALSE(reviewed);
  EXPECT_EQ(reviewed.error(), failure(Code::cancelled, "review"));
  EXPECT_FALSE(stored());
  EXPECT_TRUE(runs().empty());
}

TEST(ResolutionReviewRequest, TheRequestCheck) {
  auto dir = platform::TempDir::create(fs::temp_directory_path(), "review-request-");
  ASSERT_TRUE(dir);
  const fs::path flp_file = dir->path() / "song.flp";
  // The upper-case extension is deliberate: the file still counts as an archive, accepted with a
  // candidate and refused without one.
  const fs::path zip_file = dir->path() / "songs.ZIP";
  std::ofstream(flp_file) << "x";
  std::ofstream(zip_file) << "x";
  const std::string fp(64, 'a');
  // A relative path that names the same existing file from the current folder.
  const std::string relative = fs::relative(flp_file, fs::current_path()).string();
  // Proves that the relative path really reaches the file, so its refusal below is due to being
  // relative and not to a missing file.
  ASSERT_TRUE(fs::is_regular_file(relative));
  std::vector<ResolutionOverrideInput> one = {{"issue-1", "keep_live"}};
  // The ids "i0" to "i1024" are all different, so the list is refused for its length and not for a
  // repeated issue.
  std::vector<ResolutionOverrideInput> many(1025);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = {"i" + std::to_string(i), "keep_live"};
  struct Case {
    const char* name;
    std::string source;
    std::string fingerprint;
    std::optional<std::string> candidate;
    std::optional<std::string> graph;
    std::vector<ResolutionOverrideInput> overrides;
    bool ok;
  };
  // A refused case departs from an accepted one in one point. A graph may come without overrides,
  // but overrides need a full 64-digit graph, and fingerprints must be lower case, unlike the hex
  // digits in workspace names.
  const Case cases[] = {
      {"plain project", flp_file, fp, std::nullopt, std::nullopt, {}, true},
      {"graph without overrides", flp_file, fp, std::nullopt, fp, {}, true},
      {"archive with a candidate", zip_file, fp, "a.flp", std::nullopt, {}, true},
      {"overrides with the graph", flp_file, fp, std::nullopt, fp, one, true},
      {"relative source", relative, fp, std::nullopt, std::nullopt, {}, false},
      {"missing source", (dir->path() / "gone.flp").string(), fp, std::nullopt, std::nullopt, {}, false},
      {"folder as source", dir->path().string() + "/", fp, std::nullopt, std::nullopt, {}, false},
      {"project with a candidate", flp_file, fp, "a.flp", std::nullopt, {}, false},
      {"archive without a candidate", zip_file, fp, std::nullopt, std::nullopt, {}, false},
      {"upper-case fingerprint", flp_file, std::string(64, 'A'), std::nullopt, std::nullopt, {}, false},
      {"overrides without the graph", flp_file, fp, std::nullopt, std::nullopt, one, false},
      {"overrides with a short graph", flp_file, fp, std::nullopt, std::string(63, 'a'), one, false},
      {"too many overrides", flp_file, fp, std::nullopt, fp, many, false},
      {"an unknown action", flp_file, fp, std::nullopt, fp, {{"issue-1", "freeze"}}, false},
      {"an issue twice", flp_file, fp, std::nullopt, fp, {{"i", "keep_live"}, {"i", "unavailable"}}, false},
  };
  for (const Case& c : cases) {
    auto checked = validate_review_request(c.source, c.fingerprint, c.candidate, c.graph, c.overrides);
    EXPECT_EQ(checked.has_value(), c.ok) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error(), failure(Code::invalid_input, "review")) << c.name;
    }
  }
}

TEST(ResolutionReviewRequest, WorkspaceNames) {
  const std::string uuid = "6f1c2b0e-3d4a-4e5f-8a9b-0c1d2e3f4a5b";
  struct Case {
    std::string name;
    bool matches;
  };
  // The names with "_", with "g" and without the uuid's hyphens have the correct total length, so
  // a length check alone would take them. The last one fills the 36 places of a uuid with 32
  // digits and "xxxx".
  for (const Case& c : {Case{"review-" + uuid + "-" + std::string(32, 'f'), true},
                        Case{"review-" + uuid + "-" + std::string(32, 'F'), true},
                        Case{"review-" + uuid + "-" + std::string(31, 'f'), false},
                        Case{"review-" + uuid + "-" + std::string(33, 'f'), false},
                        Case{"review-" + uuid + "_" + std::string(32, 'f'), false},
                        Case{"review-" + uuid + "-" + std::string(31, 'f') + "g", false},
                        Case{"Review-" + uuid + "-" + std::string(32, 'f'), false},
                        Case{"review-6f1c2b0e3d4a4e5f8a9b0c1d2e3f4a5bxxxx-" + std::string(32, 'f'), false}}) {
    EXPECT_EQ(is_review_workspace_name(c.name), c.matches) << c.name;
  }
}

TEST(ResolutionReviewRequest, ContractFilesAreCreatedNewAndNeverThroughALink) {
  auto dir = platform::TempDir::create(fs::temp_directory_path(), "contract-");
  ASSERT_TRUE(dir);
  const fs::path file = dir->path() / "recipient-capability.json";
  // The input is out of order and escapes its slash on purpose. The file must hold the normal
  // form: "a" before "b", a plain "/", the accented letter as it is, and 2.5 unchanged.
  ASSERT_TRUE(write_recipient_capability_file(file, value_of(R"({"b":[1,2.5],"a":"\/é"})")));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"a":"/é","b":[1,2.5]})");
  // The same path a second time must fail, since the file is to be created new and an existing one
  // is neither replaced nor emptied.
  EXPECT_EQ(write_recipient_capability_file(file, value_of("null")).error(),
            failure(Code::private_workspace_unavailable, "prepare"));
  const fs::path target = dir->path() / "target";
  const fs::path link = dir->path() / "frozen-artifacts.json";
  // The link points at a name that does not exist yet. An open that followed it would create the
  // target, which is what the later check on target rules out.
  fs::create_symlink(target, link);
  FrozenArtifactsEnvelope artifacts{std::string(frozen_artifacts_schema), 1, {std::string(64, 'c'), {}}};
  EXPECT_EQ(write_frozen_artifacts_file(link, artifacts).error(),
            failure(Code::private_workspace_unavailable, "prepare"));
  EXPECT_FALSE(fs::exists(target));
  // An empty artifact list is valid and is written as "[]", not left out.
  ASSERT_TRUE(write_frozen_artifacts_file(dir->path() / "artifacts.json", artifacts));
  std::ifstream a(dir->path() / "artifacts.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(a)), {}),
            R"({"schema":"brisel.frozen-artifacts","schema_version":1,"data":{"plan_fingerprint":")" +
                std::string(64, 'c') + R"(","artifacts":[]}})");
}

}  // namespace
}  // namespace brisel::local_freeze
