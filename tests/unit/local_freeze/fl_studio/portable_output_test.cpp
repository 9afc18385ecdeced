// The portable manifest's verification against its folder, the handoff package built from it,
// and the command body that packages an operation's recorded output.

#include "local_freeze/portable_output.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <functional>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "local_freeze/authority_store.hpp"
#include "platform/safe_fs.hpp"
#include "unit/local_freeze/fl_studio/support.hpp"

namespace brisel::local_freeze {
namespace {

namespace fs = std::filesystem;
using C = LocalFreezeFailureCode;
using fl_studio_testing::write_file;

// Runs manifest verification, packaging and the packaging command against real files in a
// temporary folder. The base fixture writes a source project and an output folder, recording each
// artifact in an in-memory manifest that is then saved beside the files. The command fixture adds
// a stored authority record pointing at that output. Tests damage the folder, the manifest or the
// record, then check the failure and often that no package folder remains. Table tests call SetUp
// again for each case, so set-up code must fully reset the state it shares.
const std::string op = "0b5f1c3e-8a2d-4e6f-9b1a-2c3d4e5f6a7b";
const std::string plan_fp(64, 'c');

// The generator's sequence is fixed by the C++ standard, so the same size and seed give the same
// bytes. Tests rely on this to recompute an artifact's content instead of keeping a copy, and pass
// another seed to get different content of equal size.
std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

struct Entry {
  std::string name;
  std::string bytes;
  std::uint32_t dos_time = 0, dos_date = 0, attributes = 0;
};

// Reads the entries in archive order, which the package test depends on. An archive that cannot be
// opened gives an empty list, so callers should assert the number of entries before indexing.
std::vector<Entry> read_zip(const fs::path& path) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
  std::vector<Entry> out;
  if (z == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    // The buffer takes the uncompressed size, because zip_fread delivers decompressed bytes.
    Entry e{st.name, std::string(st.size, '\0')};
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, e.bytes.data(), st.size);
    zip_fclose(f);
    std::uint8_t opsys = 0;
    // For entries made on Unix, the upper 16 bits of the attributes hold the file mode, which is
    // why the test compares against a mode shifted left by 16.
    zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &opsys, &e.attributes);
    out.push_back(std::move(e));
  }
  zip_close(z);
  return out;
}

class PortableOutput : public ::testing::Test {
 protected:
  // Runs before each test and again by hand inside the table tests, so it must leave nothing
  // behind from an earlier run.
  void SetUp() override {
    // put() appends to this manifest. Without the reset, a second SetUp would list both artifacts
    // twice, and a repeated path is refused.
    manifest_ = {};
    auto dir = platform::TempDir::create(fs::temp_directory_path(), "portable-output-test-");
    ASSERT_TRUE(dir);
    scratch_.emplace(std::move(*dir));
    local_ = root() / "local";
    output_ = local_ / "PortableProjects" / "Brisel-Portable-1b5f1c3e-8a2d-4e6f-9b1a-2c3d4e5f6a7b";
    fs::create_directories(output_ / "Portable/Mix");
    write_file(source(), "FLhd the source project");
    // Must hash the same text as the line above writes; the manifest and the calls under test all
    // use this digest as the source's identity.
    source_sha_ = digest::sha256_hex(std::string("FLhd the source project"));
    // The order of these two calls fixes the artifact indexes: 0 is the project and 1 the mix. The
    // command fixture reads their digests by index, and the package test counts on the sizes 3000
    // and 70000.
    put("Portable/project.brisel.flp", noise(3000, 1));
    put("Portable/Mix/full-mix.wav", noise(70000, 2));
    write_manifest();
  }
  fs::path root() const { return scratch_->path(); }
  fs::path source() const { return root() / "song.flp"; }
  // Writes the file and records its length and digest in one step, so disk and manifest agree. The
  // saved manifest does not change until write_manifest() runs.
  void put(const std::string& relative, const std::string& bytes) {
    write_file(output_ / relative, bytes);
    PortableManifestArtifact a;
    a.role = "artifact";
    a.relative_path = relative;
    a.byte_length = bytes.size();
    a.sha256 = digest::sha256_hex(bytes);
    a.media_type = "application/octet-stream";
    manifest_.data.artifacts.push_back(a);
  }
  // Call it after the put() calls, since it saves the artifacts collected so far. The manifest
  // file does not list itself among them, and verification accepts that.
  void write_manifest() {
    auto& m = manifest_;
    m.schema = "brisel.portable-build";
    m.schema_version = 1;
    m.data.plan.schema = "brisel.freeze-plan";
    m.data.plan.schema_version = 1;
    m.data.plan.data.plan_fingerprint = plan_fp;
    m.data.semantics.mode = "full_render_companion";
    m.data.semantics.portable_samples_localized = true;
    m.data.privacy.scope = "plaintext_inside_encrypted_artifact_only";
    auto& v = m.data.verification;
    // Before and after are the same digest, as they must be for a source that was not changed.
    v.source_container_sha256_before = v.source_container_sha256_after = source_sha_;
    v.source_unchanged = v.derived_parse_serialize_exact = v.unknown_events_preserved = v.frozen_artifacts_verified =
        v.manifest_complete = true;
    write_file(output_ / "brisel-portable-manifest.json", json::write_compact(m));
  }
  auto verify() { return verify_portable_manifest(output_, source_sha_, plan_fp, "full_render_companion", false); }
  auto package() {
    return build_portable_handoff_package(local_, output_, source_sha_, plan_fp, "full_render_companion", false);
  }
  // Holds both when the packages folder was never made and when it was made but is empty, so a
  // refused build may leave the parent folder but no package in it.
  bool no_package_folder_left() const {
    const fs::path packages = local_ / "handoff-packages";
    return !fs::exists(packages) || fs::is_empty(packages);
  }

  std::optional<platform::TempDir> scratch_;
  fs::path local_, output_;
  std::string source_sha_;
  PortableManifestEnvelope manifest_;
};

TEST_F(PortableOutput, PackageIsDeterministicWithItsManifestFirst) {
  // With the mask cleared, new files and folders would get their full default permissions. The
  // owner-only modes checked below must then come from the packaging code and not from the
  // environment. The old mask is restored before the first assertion can leave the test.
  const ::mode_t old = ::umask(0);
  auto first = package();
  ::umask(old);
  ASSERT_TRUE(first) << first.error().phase;
  // Four files: the two artifacts, the portable manifest and the package's own manifest.
  EXPECT_EQ(first->file_count, 4u);
  // The byte total covers the two artifacts and the portable manifest, but not the small manifest
  // generated for the package.
  EXPECT_EQ(first->artifact_bytes, 3000u + 70000u + fs::file_size(output_ / "brisel-portable-manifest.json"));
  EXPECT_EQ(first->source_sha256_before, source_sha_);
  EXPECT_EQ(first->source_sha256_after, source_sha_);
  EXPECT_TRUE(first->source_unchanged);
  const fs::path zip = first->destination;
  EXPECT_EQ(zip.filename(), "portable-handoff.zip");
  // Each package has a folder of its own under handoff-packages, so the archive sits two levels
  // below it.
  EXPECT_EQ(zip.parent_path().parent_path(), local_ / "handoff-packages");
  EXPECT_EQ(fs::status(zip).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(zip.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(zip.parent_path().parent_path()).permissions(), fs::perms::owner_all);

  const auto entries = read_zip(zip);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "brisel-manifest.json");
  // Compared as text, so key order and spacing are part of the expectation; any change to how this
  // manifest is written would show here.
  EXPECT_EQ(entries[0].bytes,
            "{\"portable\":{\"live_project_rewritten\":false,\"plan_fingerprint\":\"" + plan_fp +
                "\",\"semantics\":\"full_render_companion\"},\"schema_version\":1,\"source\":{\"kind\":"
                "\"brisel-portable-build\",\"sha256\":\"" +
                source_sha_ + "\"}}");
  // After the package manifest, the entries follow byte order: "M" sorts before "p" inside
  // Portable, and the capital "P" sorts before the "b" of brisel-portable-manifest.json.
  EXPECT_EQ(entries[1].name, "Portable/Mix/full-mix.wav");
  EXPECT_EQ(entries[2].name, "Portable/project.brisel.flp");
  EXPECT_EQ(entries[3].name, "brisel-portable-manifest.json");
  EXPECT_EQ(entries[1].bytes, noise(70000, 2));
  // A regular file with mode 0644, even though the archive itself is readable by its owner alone.
  for (const Entry& e : entries) EXPECT_EQ(e.attributes, 0100644u << 16) << e.name;

  auto second = package();
  ASSERT_TRUE(second);
  // A second run makes a new package instead of reusing the first, yet the bytes must match, so
  // nothing that varies between runs, such as the time or the folder's name, may enter the
  // archive.
  EXPECT_NE(second->destination, first->destination);
  std::ifstream a(first->destination, std::ios::binary), b(second->destination, std::ios::binary);
  const std::string bytes_a((std::istreambuf_iterator<char>(a)), {}), bytes_b((std::istreambuf_iterator<char>(b)), {});
  EXPECT_EQ(bytes_a, bytes_b);
}

// The folder must hold the listed files and nothing else. Missing, extra or altered files give
// output_mismatch, while links and unreadable manifests give contract_mismatch.
TEST_F(PortableOutput, FolderThatIsNotExactlyTheManifestIsRefused) {
  struct Case {
    const char* name;
    std::function<void()> change;
    C code;
  };
  // The changes look up output_ when they are called, not when the table is built, so they act on
  // the folder that the latest SetUp made.
  const std::vector<Case> cases{
      {"an extra file", [&] { write_file(output_ / "Portable/extra.txt", "x"); }, C::output_mismatch},
      {"a missing artifact", [&] { fs::remove(output_ / "Portable/project.brisel.flp"); }, C::output_mismatch},
      {"a stray package manifest", [&] { write_file(output_ / "brisel-manifest.json", "{}"); }, C::output_mismatch},
      {"an artifact changed, same size", [&] { write_file(output_ / "Portable/project.brisel.flp", noise(3000, 9)); },
       C::output_mismatch},
      {"a link inside", [&] { fs::create_symlink(output_ / "Portable/Mix", output_ / "Portable/link"); },
       C::contract_mismatch},
      {"an artifact that is a link",
       [&] {
         // The project is moved out and linked back, so reading through the link would give the
         // right size and digest. The link itself is what must be refused.
         fs::rename(output_ / "Portable/project.brisel.flp", root() / "moved.flp");
         fs::create_symlink(root() / "moved.flp", output_ / "Portable/project.brisel.flp");
       },
       C::contract_mismatch},
      {"a broken manifest", [&] { write_file(output_ / "brisel-portable-manifest.json", "{\"schema\":"); },
       C::contract_mismatch},
      {"an empty manifest", [&] { write_file(output_ / "brisel-portable-manifest.json", ""); }, C::contract_mismatch},
      {"no manifest", [&] { fs::remove(output_ / "brisel-portable-manifest.json"); }, C::output_mismatch},
  };
  for (const Case& c : cases) {
    // Gives the case an undamaged folder; otherwise the damage from earlier cases would add up and
    // hide which one caused the refusal.
    SetUp();
    c.change();
    const auto built = package();
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error(), failure(c.code, "package")) << c.name;
    EXPECT_TRUE(no_package_folder_left()) << c.name;
  }
}

// Here the files stay intact and only the manifest's content changes. All the edits give
// contract_mismatch in the "package" phase.
TEST_F(PortableOutput, ManifestContentRules) {
  using Edit = std::function<void(PortableManifestEnvelope&)>;
  struct Case {
    const char* name;
    Edit edit;
  };
  const std::vector<Case> cases{
      {"schema version 2 for a full render", [](auto& m) { m.schema_version = 2; }},
      {"other plan", [](auto& m) { m.data.plan.data.plan_fingerprint = std::string(64, 'e'); }},
      {"other mode", [](auto& m) { m.data.semantics.mode = "mixer_stem_companion"; }},
      {"rewritten", [](auto& m) { m.data.semantics.live_project_rewritten = true; }},
      {"samples not localized", [](auto& m) { m.data.semantics.portable_samples_localized = false; }},
      {"a session where none belongs", [](auto& m) { m.data.semantics.mixer_stem_session_present = true; }},
      {"a production freeze", [](auto& m) { m.data.production_freeze = json::Value(nlohmann::json::object()); }},
      {"other privacy scope", [](auto& m) { m.data.privacy.scope = "public"; }},
      {"local paths", [](auto& m) { m.data.privacy.local_paths_included = true; }},
      {"other source before",
       [](auto& m) { m.data.verification.source_container_sha256_before = std::string(64, 'e'); }},
      {"manifest incomplete", [](auto& m) { m.data.verification.manifest_complete = false; }},
      {"no artifacts", [](auto& m) { m.data.artifacts.clear(); }},
      {"a repeated path", [](auto& m) { m.data.artifacts.push_back(m.data.artifacts[0]); }},
      {"an empty artifact", [](auto& m) { m.data.artifacts[0].byte_length = 0; }},
      {"an upper-case digest", [](auto& m) { m.data.artifacts[0].sha256 = std::string(64, 'A'); }},
  };
  // Establishes that the unedited manifest passes, without which the refusals below would prove
  // nothing.
  ASSERT_TRUE(verify());
  for (const Case& c : cases) {
    // Edits a copy, so the next case starts again from the good manifest and overwrites the bad
    // one on disk.
    auto m = manifest_;
    c.edit(m);
    write_file(output_ / "brisel-portable-manifest.json", json::write_compact(m));
    const auto v = verify();
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error(), failure(C::contract_mismatch, "package")) << c.name;
  }
  EXPECT_EQ(verify_portable_manifest(output_, source_sha_, plan_fp, "other_mode", false).error(),
            failure(C::contract_mismatch, "package"));
}

// A package build cut off before its archive leaves an empty folder; the sweep at start removes
// only such folders.
TEST_F(PortableOutput, EmptyPackageFoldersAreSweptAtStart) {
  const fs::path packages = root() / "local/handoff-packages";
  const fs::path empty = packages / "6c1e0a52-3f1b-4c7e-9d2a-5b8f0e1d2c3a";
  const fs::path kept = packages / "0b5f1c3e-8a2d-4e6f-9b1a-2c3d4e5f6a7b";
  const fs::path other = packages / "not-a-package";
  // A build that a crash stopped while the archive was written left only its temporary.
  const fs::path crashed = packages / "2c6e1f4a-9b3d-4a7e-8c1f-3d4e5f6a7b8c";
  for (const fs::path& folder : {empty, kept, other, crashed}) fs::create_directories(folder);
  write_file(kept / "portable-handoff.zip", "PK");
  write_file(crashed / "portable-handoff.zip.c6sfay", "PK partial");
  // A finished package with a leftover temporary beside it: the sweep should remove the temporary
  // and keep the archive.
  write_file(kept / "portable-handoff.zip.x1y2z3", "PK partial");
  // A link whose name has the form of a package folder. It leads to the test's root, so a sweep
  // that followed it would be working on files outside the packages.
  fs::create_directory_symlink(root(), packages / "1b5f1c3e-8a2d-4e6f-9b1a-2c3d4e5f6a7b");
  sweep_handoff_package_leftovers(root() / "local");
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_FALSE(fs::exists(crashed));
  EXPECT_TRUE(fs::exists(kept / "portable-handoff.zip"));
  EXPECT_FALSE(fs::exists(kept / "portable-handoff.zip.x1y2z3"));
  // This folder is just as empty as the one that was removed; what differs is its name, which does
  // not have the form of a package id.
  EXPECT_TRUE(fs::exists(other));
  // Asks about the link itself, since fs::exists would follow it and report on the target.
  EXPECT_TRUE(fs::is_symlink(packages / "1b5f1c3e-8a2d-4e6f-9b1a-2c3d4e5f6a7b"));
  sweep_handoff_package_leftovers(root() / "nowhere");  // no folder: nothing to do
}

// Tests the set helpers without touching the disk. Mind the argument order: has_unlisted_file
// takes the found files first, has_missing_file the listed ones.
TEST(PortableSets, RelativePathsAndSetRules) {
  // A backslash in a found name becomes a slash, so "c\d.wav" compares equal to the listed
  // "c/d.wav".
  const auto rel = relative_file_paths({"/r/a/b.wav", "/r/c\\d.wav", "/r/brisel-portable-manifest.json"}, "/r");
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, (std::set<std::string>{"a/b.wav", "c/d.wav", "brisel-portable-manifest.json"}));
  // A file that is not below the base folder is an error and is not skipped.
  EXPECT_EQ(relative_file_paths({"/other/x"}, "/r").error(), failure(C::contract_mismatch, "package"));
  const std::set<std::string> artifacts{"a/b.wav", "c/d.wav"};
  // The portable manifest is among the found files but not among the artifacts, and it still does
  // not count as unlisted.
  EXPECT_FALSE(has_unlisted_file(*rel, artifacts));
  EXPECT_FALSE(has_missing_file(artifacts, *rel));
  EXPECT_TRUE(has_unlisted_file({"a/b.wav", "x.wav"}, artifacts));
  EXPECT_TRUE(has_missing_file(artifacts, {"a/b.wav"}));
}

// ---- the command body ----

class HandoffCommand : public PortableOutput {
 protected:
  // Adds the stored record that the command starts from. The base SetUp has to run first, because
  // the record takes its paths and digests from the folder and manifest made there.
  void SetUp() override {
    PortableOutput::SetUp();
    // The base SetUp has just made a new local folder with no records in it, so numbering starts
    // again and the first stored revision is 1.
    revision_ = 0;
    PersistedResolutionReviewAuthority a;
    a.operation_id = op;
    a.source_path = source().string();
    a.source_sha256 = source_sha_;
    a.recipient_capability = json::Value(nlohmann::json{{"plugins", nlohmann::json::array()}});
    // Computed from the capability instead of being invented, so the record is consistent in
    // itself.
    a.recipient_capability_fingerprint = capability_fingerprint(a.recipient_capability);
    a.graph_fingerprint = std::string(64, 'a');
    a.plan_fingerprint = plan_fp;
    a.execution_disposition = "executable_full_render";
    PersistedPortableResult r;
    r.destination = output_.string();
    r.open_project = (output_ / "Portable/project.brisel.flp").string();
    // Index 0 is the project and index 1, used below, the mix, following the order of the put()
    // calls in the base SetUp.
    r.open_project_sha256 = manifest_.data.artifacts[0].sha256;
    r.companion_audio = (output_ / "Portable/Mix/full-mix.wav").string();
    r.companion_audio_sha256 = manifest_.data.artifacts[1].sha256;
    r.plan_fingerprint = plan_fp;
    a.portable_result = r;
    authority_ = a;
    store(a);
  }
  // Puts the next revision number on a copy, so a test can edit authority_ and store it again as a
  // newer record: SetUp stores revision 1, and a case that stores its edit makes revision 2.
  void store(const PersistedResolutionReviewAuthority& a) {
    auto next = a;
    next.revision = ++revision_;
    ASSERT_TRUE(AuthorityStore(local_).store_review_authority(next));
  }
  // The command receives a function that yields the local folder instead of the path itself. The
  // id defaults to the operation recorded in SetUp.
  auto run(std::string_view id = op) {
    return prepare_local_freeze_handoff_package_blocking([this] { return std::optional<fs::path>(local_); }, id);
  }
  PersistedResolutionReviewAuthority authority_;
  std::uint64_t revision_ = 0;
};

TEST_F(HandoffCommand, PackagesTheRecordedOutput) {
  const auto result = run();
  ASSERT_TRUE(result) << result.error().phase;
  EXPECT_TRUE(fs::is_regular_file(result->destination));
  EXPECT_EQ(result->source_sha256_after, source_sha_);
}

// The command must refuse before creating a package, so besides the code each case checks that no
// package folder was left.
TEST_F(HandoffCommand, RefusalsBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::function<void()> change;
    C code;
  };
  // The code tells the causes apart: no record is invalid_input, a record without a result is
  // plan_unavailable, and a deleted source is source_changed. An edited source still exists and
  // gives output_mismatch instead.
  const std::vector<Case> cases{
      {"no authority", [&] { fs::remove_all(local_ / "resolution-review-authorities-v1"); }, C::invalid_input},
      {"never executed",
       [&] {
         auto a = authority_;
         a.portable_result.reset();
         store(a);
       },
       C::plan_unavailable},
      {"source deleted", [&] { fs::remove(source()); }, C::source_changed},
      {"source edited", [&] { write_file(source(), "FLhd edited"); }, C::output_mismatch},
      {"output moved out of the portable projects",
       [&] {
         fs::rename(output_, root() / "moved");
         auto a = authority_;
         // All three recorded paths follow the move, so the record still points at existing files.
         // What is wrong is that the output now lies outside PortableProjects.
         a.portable_result->destination = (root() / "moved").string();
         a.portable_result->open_project = (root() / "moved/Portable/project.brisel.flp").string();
         a.portable_result->companion_audio = (root() / "moved/Portable/Mix/full-mix.wav").string();
         store(a);
       },
       C::output_mismatch},
      {"open project outside the output",
       [&] {
         // The file exists and lies under PortableProjects, but not inside the recorded output
         // folder, so the case does not depend on a missing file.
         write_file(local_ / "PortableProjects/other.flp", "x");
         auto a = authority_;
         a.portable_result->open_project = (local_ / "PortableProjects/other.flp").string();
         store(a);
       },
       C::output_mismatch},
      {"companion replaced", [&] { write_file(output_ / "Portable/Mix/full-mix.wav", noise(70000, 7)); },
       C::output_mismatch},
  };
  for (const Case& c : cases) {
    // Calls this fixture's own SetUp, which renews the files and the stored record together.
    SetUp();
    c.change();
    const auto result = run();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), failure(c.code, "package")) << c.name;
    EXPECT_TRUE(no_package_folder_left()) << c.name;
  }
}

}  // namespace
}  // namespace brisel::local_freeze
