// The mixer stem capture check and the reuse of an earlier output's stem set.

#include "local_freeze/mixer_stems.hpp"

#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "platform/safe_fs.hpp"
#include "unit/local_freeze/fl_studio/support.hpp"

namespace brisel::local_freeze {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using C = LocalFreezeFailureCode;
using fl_studio_testing::wav_bytes;
using fl_studio_testing::write_file;

// Sixty-four characters is the length of a SHA-256 digest in hex. The fixture stores this value in
// the capture and also passes it to the check, so the two agree unless a case changes one.
const std::string stems_plan_fp(64, 'c');
const std::string stems_source_sha(64, 'b');

// The ordinal comes from the three digits in the id, so "stem-insert-012-kick" gives 12, while the
// master input gives 0.
TEST(MixerStemIds, ParseAndAgreeWithTheManifest) {
  struct Case {
    const char* id;
    // The ordinal noted beside the id, or nullopt if there is none. A noted value can only confirm
    // the id: 12 with "012" yields 12, but 13 with "012" yields nothing.
    std::optional<std::uint32_t> recorded;
    std::optional<std::uint32_t> expected;
  };
  // The rejected forms fix the grammar: exactly three digits, then a dash and a name, and a number
  // below 127. "stem-insert-7-kick" has one digit, "stem-insert-012" ends after its digits, and
  // "12a" is not a number.
  for (const Case c :
       {Case{"stem-master-input", std::nullopt, 0u}, Case{"stem-master-input", 0u, 0u},
        Case{"stem-master-input", 1u, std::nullopt}, Case{"stem-insert-012-kick", std::nullopt, 12u},
        Case{"stem-insert-012-kick", 12u, 12u}, Case{"stem-insert-012-x", 13u, std::nullopt},
        Case{"stem-insert-012", std::nullopt, std::nullopt}, Case{"stem-insert-7-kick", std::nullopt, std::nullopt},
        Case{"stem-insert-127-x", std::nullopt, std::nullopt}, Case{"stem-insert-12a-x", std::nullopt, std::nullopt},
        Case{"stem-other-001-x", std::nullopt, std::nullopt}})
    EXPECT_EQ(parse_mixer_stem_artifact_id(c.id, c.recorded), c.expected) << c.id;
}

class Capture : public ::testing::Test {
 protected:
  // The table tests below also call this by hand before each case, so it must replace everything a
  // case may have altered: the envelope is reset and a new scratch folder takes the place of the
  // last. The cancellation token is not reset here.
  void SetUp() override {
    capture_ = {};
    auto dir = platform::TempDir::create(fs::temp_directory_path(), "mixer-stems-test-");
    ASSERT_TRUE(dir);
    scratch_.emplace(std::move(*dir));
    exports_ = root() / "mixer-exports";
    fs::create_directories(exports_);
    capture_.schema = "brisel.mixer-stem-capture";
    capture_.schema_version = 2;
    capture_.data.plan_fingerprint = stems_plan_fp;
    // The accepted range runs from 1 to the number of outputs. With the two stems added below, 0
    // and 3 are both refused.
    capture_.data.render_session_count = 1;
    capture_.data.full_mix = wave("full-mix.wav", 8);
    add_stem("stem-master-input", 0);
    add_stem("stem-insert-007-kick", 7);
  }
  fs::path root() const { return scratch_->path(); }
  CapturedMixerWave wave(const std::string& name, std::uint32_t frames) {
    // The recorded path, digest and length are taken from the same bytes that go to disk, so an
    // unedited capture always agrees with its files.
    const std::string bytes = wav_bytes(frames);
    write_file(exports_ / name, bytes);
    return {(exports_ / name).string(), digest::sha256_hex(bytes), bytes.size()};
  }
  void add_stem(const std::string& id, std::uint32_t ordinal) {
    // The frame count depends on the ordinal so that the stems differ: ordinal 0 gets 4 frames and
    // ordinal 7 gets 11.
    const auto w = wave(id + ".wav", 4 + ordinal);
    // The relative path must be built from the id in just this way; a case below shows that
    // "Portable/Stems/kick.wav" is refused for this stem.
    capture_.data.outputs.push_back({id, w.path, w.sha256, w.byte_length, "Portable/Stems/" + id + ".wav", ordinal});
  }
  // Reads capture_ and the files as they are at the time of the call, so edits have to be made
  // first.
  auto verify() { return verify_mixer_stem_capture(capture_, stems_plan_fp, exports_, cancel_); }

  std::optional<platform::TempDir> scratch_;
  fs::path exports_;
  PreparedMixerStemsEnvelope capture_;
  runtime::CancellationToken cancel_;
};

TEST_F(Capture, EntriesOfAVerifiedCapture) {
  const auto entries = verify();
  ASSERT_TRUE(entries) << entries.error().phase;
  ASSERT_EQ(entries->size(), 2u);
  // Entries keep the order of the outputs, so index 1 is the kick stem and index 0 the master
  // input.
  const auto& e = (*entries)[1].tree();
  // Pins the number of keys, so a key added to or dropped from the entry shows up here even though
  // not every key is compared below.
  EXPECT_EQ(e.size(), 11u);
  EXPECT_TRUE(e["unit_id"].is_null());
  EXPECT_EQ(e["artifact_id"], "stem-insert-007-kick");
  EXPECT_EQ(e["role"], "mixer_stem");
  EXPECT_EQ(e["mapping_state"], "mapped");
  EXPECT_EQ(e["mixer_insert_ordinal"], 7);
  EXPECT_EQ(e["master_fx_included"], false);
  EXPECT_EQ(e["output_relative_path"], "Portable/Stems/stem-insert-007-kick.wav");
  EXPECT_EQ(e["expected_bytes"], capture_.data.outputs[1].byte_length);
}

TEST_F(Capture, DocumentAndFileRules) {
  using Edit = std::function<void(PreparedMixerStemsEnvelope&)>;
  // Most stem edits go to index 1, the kick insert, which leaves the master input at index 0
  // intact as a source for duplicates.
  auto stem = [](PreparedMixerStemsEnvelope& c) -> PreparedMixerStem& { return c.data.outputs[1]; };
  struct Case {
    const char* name;
    Edit edit;
  };
  // Each edit starts from a valid capture. The length cases sit just outside the id limits:
  // "stem-ab" has 7 characters, and the 16 of "stem-insert-007-" plus 81 make 97. With two
  // outputs, three sessions is one too many.
  const std::vector<Case> cases{
      {"schema version 1", [](auto& c) { c.schema_version = 1; }},
      {"other plan", [](auto& c) { c.data.plan_fingerprint = std::string(64, 'e'); }},
      {"master fx", [](auto& c) { c.data.master_fx_included = true; }},
      {"no outputs", [](auto& c) { c.data.outputs.clear(); }},
      {"128 outputs", [](auto& c) { c.data.outputs.resize(128, c.data.outputs[0]); }},
      {"no render session", [](auto& c) { c.data.render_session_count = 0; }},
      {"more sessions than outputs", [](auto& c) { c.data.render_session_count = 3; }},
      {"upper-case id", [&](auto& c) { stem(c).artifact_id = "stem-insert-007-Kick"; }},
      {"7 characters", [&](auto& c) { stem(c).artifact_id = "stem-ab"; }},
      {"97 characters", [&](auto& c) { stem(c).artifact_id = "stem-insert-007-" + std::string(81, 'a'); }},
      {"repeated id", [&](auto& c) { stem(c) = c.data.outputs[0]; }},
      {"other relative path", [&](auto& c) { stem(c).output_relative_path = "Portable/Stems/kick.wav"; }},
      {"one-digit ordinal in the id",
       [&](auto& c) {
         // The relative path is changed along with the id so that the two still agree and the
         // one-digit ordinal is what remains wrong.
         stem(c).artifact_id = "stem-insert-7-kick";
         stem(c).output_relative_path = "Portable/Stems/stem-insert-7-kick.wav";
       }},
      {"ordinal 127", [&](auto& c) { stem(c).mixer_insert_ordinal = 127; }},
      {"upper-case digest",
       [&](auto& c) {
         // The digest keeps its value and changes only in letter case. The cast to unsigned char
         // is needed because toupper is undefined for negative char values.
         for (char& ch : stem(c).sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       }},
      {"file in another folder",
       [&](auto& c) {
         // The copy has the same name and bytes, so length and digest still match and the location
         // alone is wrong.
         fs::create_directories(root() / "other");
         fs::copy_file(stem(c).path, root() / "other/stem-insert-007-kick.wav");
         stem(c).path = (root() / "other/stem-insert-007-kick.wav").string();
       }},
      {"file one level deeper",
       [&](auto& c) {
         // Being somewhere below the export folder is not enough; the file has to lie directly in
         // it.
         fs::create_directories(exports_ / "sub");
         fs::copy_file(stem(c).path, exports_ / "sub/stem-insert-007-kick.wav");
         stem(c).path = (exports_ / "sub/stem-insert-007-kick.wav").string();
       }},
      {"a link to the right file",
       [&](auto& c) {
         // The real file moves out and a link takes over its exact path. Reading through the link
         // would give the right bytes, so the check has to look at the kind of file as well as its
         // content.
         fs::rename(stem(c).path, root() / "real.wav");
         fs::create_symlink(root() / "real.wav", exports_ / "link.wav");
         fs::rename(exports_ / "link.wav", stem(c).path);
       }},
      {"one byte longer", [&](auto& c) { stem(c).byte_length -= 1; }},
      {"other digest", [&](auto& c) { stem(c).sha256 = std::string(64, 'e'); }},
      {"full mix under another name",
       [&](auto& c) {
         // The file stays in the export folder with its bytes unchanged, which shows that the name
         // of the full mix is itself part of the contract.
         fs::rename(c.data.full_mix.path, exports_ / "mix.wav");
         c.data.full_mix.path = (exports_ / "mix.wav").string();
       }},
  };
  for (const Case& c : cases) {
    // Edits change files as well as the envelope, so each case needs a fresh fixture.
    SetUp();
    c.edit(capture_);
    const auto v = verify();
    ASSERT_FALSE(v) << c.name;
    // Every broken rule gives the same code and phase, so the case name in the message is what
    // tells them apart.
    EXPECT_EQ(v.error(), failure(C::contract_mismatch, "mixer_stem_capture")) << c.name;
  }
}

TEST_F(Capture, CancelDuringTheThirdStem) {
  add_stem("stem-insert-010-big", 10);
  // A big third file, so that the cancel lands while it is digested.
  const std::string big(64 << 20, '\x5a');
  write_file(capture_.data.outputs[2].path, big);
  // Length and digest are brought in line with the new content, so the capture is valid and
  // cancellation is the only reason left for a failure.
  capture_.data.outputs[2].byte_length = big.size();
  capture_.data.outputs[2].sha256 = digest::sha256_hex(big);
  std::thread canceller([&] {
    // Verification must still be running after this delay, so the delay and the 64 MiB file size
    // belong together.
    std::this_thread::sleep_for(20ms);
    cancel_.cancel();
  });
  const auto v = verify();
  // Join before any assertion: a failed ASSERT returns from the test, and destroying a thread that
  // is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), failure(C::cancelled, "mixer_stem_capture"));
}

// ---- reuse ----

class Reuse : public Capture {
 protected:
  // An earlier mixer-stem output with a full mix and two stems; its last-write time `age` ago.
  fs::path make_output(const std::string& uuid, std::chrono::seconds age,
                       const std::function<void(PortableManifestEnvelope&)>& edit = {}) {
    // The lookup considers only real folders whose name is this prefix followed by a UUID.
    const fs::path folder = projects() / ("Brisel-Portable-" + uuid);
    fs::create_directories(folder / "Portable/Stems");
    fs::create_directories(folder / "Portable/Reference");
    PortableManifestEnvelope m;
    m.schema = "brisel.portable-build";
    m.schema_version = 1;
    m.data.semantics.mode = "mixer_stem_companion";
    m.data.semantics.mixer_stem_session_present = true;
    auto& v = m.data.verification;
    // Both digests equal the source that reuse() asks for. A case below changes just the second
    // one, and that is enough to rule the output out.
    v.source_container_sha256_before = v.source_container_sha256_after = stems_source_sha;
    v.source_unchanged = v.frozen_artifacts_verified = v.manifest_complete = true;
    // Writes one file and records its true length and digest in the manifest, so the output is
    // intact until a test alters one side.
    auto add = [&](const std::string& relative, const std::string& role, std::optional<std::string> id,
                   std::optional<std::uint32_t> ordinal, std::uint32_t frames) {
      const std::string bytes = wav_bytes(frames);
      write_file(folder / relative, bytes);
      PortableManifestArtifact a;
      a.role = role;
      a.relative_path = relative;
      a.byte_length = bytes.size();
      a.sha256 = digest::sha256_hex(bytes);
      a.media_type = "audio/wav";
      a.artifact_id = id;
      a.mixer_insert_ordinal = ordinal;
      // Only stems carry a mapping state and the master effects flag; the other roles leave them
      // unset.
      if (role == "mixer_stem") {
        a.mapping_state = "mapped";
        a.master_fx_included = false;
      }
      m.data.artifacts.push_back(a);
    };
    // The order matters to the tests that edit by index: 0 is the project, 1 the full mix, 2 the
    // master input and 3 the bass insert.
    add("Portable/project.brisel.flp", "project", std::nullopt, std::nullopt, 2);
    add("Portable/Reference/full-mix.wav", "full_mix_reference", std::nullopt, std::nullopt, 9);
    add("Portable/Stems/stem-master-input.wav", "mixer_stem", "stem-master-input", 0u, 3);
    add("Portable/Stems/stem-insert-004-bass.wav", "mixer_stem", "stem-insert-004-bass", 4u, 5);
    // Runs after the files are written and before the manifest is saved, so an edit changes what
    // the manifest claims and not the files.
    if (edit) edit(m);
    write_file(folder / "brisel-portable-manifest.json", json::write_compact(m));
    // Has to come last, since creating the manifest in the folder would update the folder's own
    // write time and undo the chosen age.
    fs::last_write_time(folder, fs::file_time_type::clock::now() - age);
    return folder;
  }
  fs::path projects() const { return root() / "PortableProjects"; }
  // The "unit-full" argument comes back as the unit_id of the full mix entry.
  auto reuse() { return find_reusable_mixer_stems(projects(), stems_source_sha, "unit-full", cancel_); }
};

const std::string stems_uuid_a = "1b5f1c3e-8a2d-4e6f-9b1a-2c3d4e5f6a7b";
const std::string stems_uuid_b = "2b5f1c3e-8a2d-4e6f-9b1a-2c3d4e5f6a7b";

TEST_F(Reuse, NewestIntactOutputIsReused) {
  // The result has two layers: the outer one tells success from failure, the inner one whether a
  // stem set was found.
  EXPECT_EQ(*reuse(), std::nullopt);  // no folder at all: nothing, not a failure
  const fs::path older = make_output(stems_uuid_a, 100s);
  const fs::path newer = make_output(stems_uuid_b, 10s);
  auto found = reuse();
  ASSERT_TRUE(found && *found);
  // The full mix comes first and the two stems follow; the project file is not part of the set.
  ASSERT_EQ((*found)->size(), 3u);
  const auto& full = (**found)[0].tree();
  EXPECT_EQ(full["role"], "full_mix_reference");
  EXPECT_EQ(full["unit_id"], "unit-full");
  EXPECT_TRUE(full["artifact_id"].is_null());
  // Paths come back in canonical form, so the expected one is resolved too, in case the temporary
  // folder is reached through a link.
  EXPECT_EQ(full["path"], fs::canonical(newer / "Portable/Reference/full-mix.wav").string());
  EXPECT_EQ((**found)[2].tree()["mixer_insert_ordinal"], 4);

  // The newer one's stem no longer matching: the older one is taken.
  write_file(newer / "Portable/Stems/stem-insert-004-bass.wav", wav_bytes(6).substr(0, wav_bytes(5).size()));
  // The bytes just written were cut to the recorded length, so the size still matches and the
  // content has to give the change away. Setting the time again keeps this folder the newer
  // candidate, 10 s old against 100 s.
  fs::last_write_time(newer, fs::file_time_type::clock::now() - 10s);
  found = reuse();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((**found)[0].tree()["path"], fs::canonical(older / "Portable/Reference/full-mix.wav").string());
}

TEST_F(Reuse, OutputsThatAreNotReused) {
  using Edit = std::function<void(PortableManifestEnvelope&)>;
  // Indexes follow the order in which make_output adds artifacts. Erasing index 1 therefore drops
  // the full mix, and cutting the list to 2 keeps the project and full mix without stems.
  auto artifact = [](PortableManifestEnvelope& m, std::size_t i) -> PortableManifestArtifact& {
    return m.data.artifacts[i];
  };
  struct Case {
    const char* name;
    Edit edit;
  };
  const std::vector<Case> cases{
      {"another source", [](auto& m) { m.data.verification.source_container_sha256_after = std::string(64, 'e'); }},
      {"a full render", [](auto& m) { m.data.semantics.mode = "full_render_companion"; }},
      {"no session", [](auto& m) { m.data.semantics.mixer_stem_session_present = false; }},
      {"schema version 2", [](auto& m) { m.schema_version = 2; }},
      {"a second full mix", [&](auto& m) { m.data.artifacts.push_back(artifact(m, 1)); }},
      {"stems but no full mix", [&](auto& m) { m.data.artifacts.erase(m.data.artifacts.begin() + 1); }},
      {"a full mix but no stems", [&](auto& m) { m.data.artifacts.resize(2); }},
      {"id without a dash after the digits", [&](auto& m) { artifact(m, 3).artifact_id = "stem-insert-004"; }},
      {"ordinal disagreeing", [&](auto& m) { artifact(m, 3).mixer_insert_ordinal = 5; }},
      {"not mapped", [&](auto& m) { artifact(m, 3).mapping_state = "unmapped"; }},
      {"master fx", [&](auto& m) { artifact(m, 3).master_fx_included = true; }},
      {"repeated stem", [&](auto& m) { m.data.artifacts.push_back(artifact(m, 3)); }},
      {"other media type", [&](auto& m) { artifact(m, 2).media_type = "audio/x-wav"; }},
      {"wrong digest", [&](auto& m) { artifact(m, 2).sha256 = std::string(64, 'e'); }},
  };
  for (const Case& c : cases) {
    SetUp();
    make_output(stems_uuid_a, 10s, c.edit);
    const auto found = reuse();
    // An unsuitable output is skipped and not reported: the call succeeds and the inner value is
    // empty.
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(*found, std::nullopt) << c.name;
  }
  // Folders that are never considered: a link, a name without a UUID.
  SetUp();
  // This output is intact, so only the way its folder is reached or named can rule it out.
  const fs::path real = make_output(stems_uuid_a, 10s);
  fs::rename(real, root() / "elsewhere");
  fs::create_directory_symlink(root() / "elsewhere", real);
  EXPECT_EQ(*reuse(), std::nullopt);
  // Removes the link itself and leaves the folder it points to, which the next step moves back
  // under another name.
  fs::remove(real);
  fs::rename(root() / "elsewhere", projects() / "Brisel-Portable-not-a-uuid");
  EXPECT_EQ(*reuse(), std::nullopt);
}

TEST_F(Reuse, OnlyACancelFails) {
  // The output would be reusable, so the error below can only come from the token, which is
  // cancelled before the search starts.
  make_output(stems_uuid_a, 10s);
  cancel_.cancel();
  EXPECT_EQ(reuse().error(), failure(C::cancelled, "mixer_stem_reuse"));
}

// The folder decides, not the file name: "b.wav" counts without a "stem-" prefix, while
// "Portable/Stemsx" does not match, so the comparison has to include the slash after "Stems".
TEST(StemCount, CompanionsUnderStems) {
  EXPECT_EQ(stem_count_of_companions({"Portable/Mix/full-mix.wav", "Portable/Stems/stem-a.wav", "Portable/Stems/b.wav",
                                      "Portable/Stemsx/c.wav"}),
            2u);
}

}  // namespace
}  // namespace brisel::local_freeze
