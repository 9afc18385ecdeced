// The render source taken out of an archive copy, and the prepared proven freeze check.

#include "local_freeze/production_checks.hpp"

#include <zip.h>

#include <functional>

#include <gtest/gtest.h>

#include "platform/safe_fs.hpp"
#include "unit/local_freeze/fl_studio/support.hpp"

namespace brisel::local_freeze {
namespace {

namespace fs = std::filesystem;
using C = LocalFreezeFailureCode;
using fl_studio_testing::write_file;

// With link set, the entry is marked as a Unix symbolic link and its bytes are the link's target.
struct ZipEntry {
  std::string name;
  std::string bytes;
  bool link = false;
};

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, and the
// calling test goes on.
void make_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  for (const ZipEntry& e : entries) {
    // The last argument, 0, leaves the buffer with the caller. libzip reads it only in zip_close,
    // so the entries must outlive that call.
    zip_source_t* s = zip_source_buffer(z, e.bytes.data(), e.bytes.size(), 0);
    const zip_int64_t i = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(i, 0);
    // Unix keeps the file mode in the upper 16 bits of the external attributes. Octal 0120000 is
    // the symbolic link type and 0777 its permissions.
    if (e.link) zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, 0120777u << 16);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// The archive and the file extracted from it share the input directory, so a leftover of an
// earlier extraction can stand in the way.
class RenderSource : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::TempDir::create(fs::temp_directory_path(), "render-source-test-");
    ASSERT_TRUE(dir);
    scratch_.emplace(std::move(*dir));
    fs::create_directories(input());
  }
  fs::path input() const { return scratch_->path() / "input"; }
  fs::path archive() const { return input() / "project.zip"; }
  std::optional<platform::TempDir> scratch_;
  runtime::CancellationToken cancel_;
};

TEST_F(RenderSource, TheCandidateEntryIsCopied) {
  // The wanted entry comes second, so taking the first .flp would fail the test. Its upper-case
  // extension is accepted, and the copy gets a fixed name whatever the entry is called.
  make_zip(archive(), {{"Songs/other.flp", "FLhd other"}, {"Songs/Song.FLP", "FLhd chosen"}});
  const auto out = extract_render_source(archive(), "Songs/Song.FLP", input(), cancel_);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, input() / "selected-project.flp");
  std::ifstream in(*out, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "FLhd chosen");
}

TEST_F(RenderSource, Refusals) {
  struct Case {
    const char* name;
    std::function<void()> lay_out;
    std::string candidate;
    C code;
  };
  // A missing archive is invalid_input, while one that exists but cannot be used is
  // contract_mismatch. Entry names are matched with their case, unlike the extension.
  const std::vector<Case> cases{
      {"not a zip", [&] { write_file(archive(), "not an archive"); }, "a.flp", C::contract_mismatch},
      {"no archive", [] {}, "a.flp", C::invalid_input},
      {"no such entry",
       [&] {
         make_zip(archive(), {{"a.flp", "FLhd"}});
       },
       "b.flp", C::contract_mismatch},
      {"case differs",
       [&] {
         make_zip(archive(), {{"a.flp", "FLhd"}});
       },
       "A.flp", C::contract_mismatch},
      {"an empty entry",
       [&] {
         make_zip(archive(), {{"a.flp", ""}});
       },
       "a.flp", C::contract_mismatch},
      {"another extension",
       [&] {
         make_zip(archive(), {{"a.wav", "RIFF"}});
       },
       "a.wav", C::contract_mismatch},
      {"a link entry",
       [&] {
         // Name, extension and size would all pass, which leaves the link type as the only ground
         // for refusal.
         make_zip(archive(), {{"a.flp", "target.flp", true}});
       },
       "a.flp", C::contract_mismatch},
      {"already extracted",
       [&] {
         make_zip(archive(), {{"a.flp", "FLhd"}});
         // The archive itself is valid here. The existing file is not overwritten, and the error
         // blames the workspace and not the archive.
         write_file(input() / "selected-project.flp", "old");
       },
       "a.flp", C::private_workspace_unavailable},
  };
  for (const Case& c : cases) {
    SetUp();
    c.lay_out();
    const auto out = extract_render_source(archive(), c.candidate, input(), cancel_);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), failure(c.code, "render_source")) << c.name;
  }
  // Cancelled last, since SetUp leaves the token alone and the cases above would otherwise all end
  // as cancelled.
  SetUp();
  make_zip(archive(), {{"a.flp", "FLhd"}});
  cancel_.cancel();
  EXPECT_EQ(extract_render_source(archive(), "a.flp", input(), cancel_).error(),
            failure(C::cancelled, "render_source"));
}

TEST_F(RenderSource, PreparedFreezeRules) {
  const fs::path work = scratch_->path() / "production-execution";
  fs::create_directories(work);
  write_file(work / "execution.json", "{}");
  write_file(work / "reconstructed.flp", "FLhd");
  PreparedProductionFreezeEnvelope p;
  p.schema = "brisel.production-freeze-execution";
  p.schema_version = 3;
  // Filled by position, so reordering the struct's members would silently swap the strings. The
  // fingerprint, both paths and the count repeat what check passes as expected values.
  p.data = {"awaiting_final_render",
            "reconstructed_freeze_stems",
            std::string(64, 'd'),
            (work / "execution.json").string(),
            (work / "reconstructed.flp").string(),
            2};
  auto check = [&](const PreparedProductionFreezeEnvelope& e) {
    return check_prepared_freeze(e, std::string(64, 'd'), 2, work / "execution.json", work / "reconstructed.flp");
  };
  EXPECT_TRUE(check(p));
  using Edit = std::function<void(PreparedProductionFreezeEnvelope&)>;
  // Each edit spoils one field of a fresh copy. The last one names the same file once its dots are
  // resolved and is still refused, so the state path must match as written.
  for (const Edit& edit :
       std::vector<Edit>{[](auto& e) { e.schema_version = 2; }, [](auto& e) { e.data.status = "done"; },
                         [](auto& e) { e.data.subset = "full_render_companion"; },
                         [](auto& e) { e.data.plan_fingerprint = std::string(64, 'e'); },
                         [](auto& e) { e.data.mapped_stem_count = 1; },
                         [&](auto& e) { e.data.state_path = (work / "other.json").string(); },
                         [&](auto& e) { e.data.state_path = (work / "./x/../execution.json").string(); }}) {
    auto e = p;
    edit(e);
    EXPECT_EQ(check(e).error(), failure(C::contract_mismatch, "freeze_prepare"));
  }
  // The envelope is unchanged and passed before. Now it fails because the reconstructed project is
  // gone, so the check looks at the disk as well as the fields.
  fs::remove(work / "reconstructed.flp");
  EXPECT_FALSE(check(p));
}

TEST(ProductionChecks, SmallRules) {
  EXPECT_TRUE(is_executable_disposition("executable_mixer_stems"));
  EXPECT_FALSE(is_executable_disposition("ready_live"));
  EXPECT_FALSE(path_escapes_root("/w/contracts/plan.json", "/w/contracts"));
  // "/w/contracts-x" begins with the text of the root but is a different folder. A bare string
  // prefix comparison would wrongly take it as inside.
  EXPECT_TRUE(path_escapes_root("/w/contracts-x/plan.json", "/w/contracts"));
  EXPECT_TRUE(path_escapes_root("/w/plan.json", "/w/contracts"));
  ReviewBinding b;
  b.graph_fingerprint = "g";
  b.plan_fingerprint = "p";
  // Both fingerprints must match the review. The two lines below change one at a time, and either
  // is enough to count as different.
  EXPECT_FALSE(plan_differs_from_review("g", "p", b));
  EXPECT_TRUE(plan_differs_from_review("g", "q", b));
  EXPECT_TRUE(plan_differs_from_review("h", "p", b));
}

}  // namespace
}  // namespace brisel::local_freeze
