/*
 * Builds node output packages from a payload file and opens them again as the requester would. The
 * build zips a manifest and the payload, encrypts the ZIP to the reservation's recipient and
 * returns digests and commitments. The round trip decrypts with the matching identity, extracts,
 * and verifies the folder against those commitments, so a change to one side alone shows up here.
 * A table of spoiled inputs then pins the failure each one gives.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <ctime>

#include "core/digest.hpp"
#include "encrypted_transfer/age.hpp"
#include "encrypted_transfer/archive.hpp"
#include "encrypted_transfer/crypto.hpp"
#include "node_output/package.hpp"
#include "unit/encrypted_transfer/support.hpp"

namespace no = brisel::node_output;
namespace et = brisel::encrypted_transfer;
namespace age = brisel::encrypted_transfer::age;
namespace fs = std::filesystem;
using brisel::testing_support::Scratch;
using brisel::testing_support::write_file;

namespace {

// Makes a small valid WAV of 16-bit mono samples. The size in the RIFF header leaves out its own
// first 8 bytes: 100 frames give 200 bytes of data, a size field of 236 and a file of 244 bytes.
std::string wav_bytes(std::uint32_t frames) {
  std::string data(frames * 2, '\x01');
  auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  std::string fmt = "fmt " + le32(16) + std::string("\x01\x00\x01\x00", 4) + le32(44100) + le32(88200) +
                    std::string("\x02\x00\x10\x00", 4);
  std::string body = "WAVE" + fmt + "data" + le32(static_cast<std::uint32_t>(data.size())) + data;
  return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

// Holds a job and a reservation that agree on job, project and source revision, plus the identity
// whose public half is the recipient. The reservation's times stay unset, as building a package
// succeeds without them.
struct Fixture {
  Scratch scratch;
  age::Identity identity = age::generate_identity();
  no::PackageJob job{"job-1", "req-1", "proj-1", "rev-in"};
  no::OutputReservation reservation;
  fs::path work = scratch / "work";

  Fixture() {
    reservation.schema_version = 1;
    reservation.job_id = "job-1";
    reservation.attempt = 1;
    reservation.project_id = "proj-1";
    reservation.source_revision_id = "rev-in";
    reservation.output_revision_id = "rev-out";
    reservation.handoff_id = "hand-1";
    reservation.artifact_id = "art-1";
    reservation.recipient = {"user-1", "dev-1"};
    reservation.transport_key = {"age-x25519", "brisel-age-x25519-v1", 4,
                                 age::recipient_text(age::recipient_of(identity))};
    fs::create_directories(work);
  }

  // The sha argument is the digest the payload is expected to have; the build compares it with the
  // file and fails with output_changed where they differ.
  auto build(const fs::path& payload, std::string_view sha) {
    return no::build_node_output_package(job, payload, no::NodeOutputKind::full_project_render, reservation, work, sha);
  }
};

TEST(NodeOutputPackage, EntryNamesAndPartCounts) {
  // Only the last extension counts and its case is ignored, so a.b.Mp3 becomes result.mp3. To
  // std::filesystem the name .wav has no extension, and x.wav. has just a dot, so neither gets an
  // entry name.
  const std::vector<std::pair<const char*, std::optional<std::string>>> names = {
      {"mix.WAV", "Output/result.wav"}, {"a.b.Mp3", "Output/result.mp3"}, {"x.flp", "Output/result.flp"},
      {"x.json", "Output/result.json"}, {"x.flac", std::nullopt},         {"noext", std::nullopt},
      {".wav", std::nullopt},           {"x.wav.", std::nullopt},
  };
  for (const auto& [name, entry] : names) EXPECT_EQ(no::payload_entry_name(fs::path("/d") / name), entry) << name;
  // The count rounds up: 8388608 bytes fill one part exactly and one byte more needs a second. An
  // empty file has no parts.
  EXPECT_EQ(no::output_part_count(0), 0u);
  EXPECT_EQ(no::output_part_count(1), 1u);
  EXPECT_EQ(no::output_part_count(8388608), 1u);
  EXPECT_EQ(no::output_part_count(8388609), 2u);
}

// What the node builds, the requester decrypts, extracts and verifies; the ZIP has the fixed layout.
TEST(NodeOutputPackage, RequesterVerifiesWhatTheNodeBuilt) {
  Fixture f;
  const std::string wav = wav_bytes(30000);
  // The upper-case extension is deliberate: the entry in the ZIP must still be Output/result.wav.
  const fs::path payload = f.scratch / "render" / "Mix.WAV";
  write_file(payload, wav);
  auto package = f.build(payload, brisel::digest::sha256_hex(wav));
  ASSERT_TRUE(package);
  // Size and digest are measured again on the file, because the upload and the declaration rely on
  // the values in the package.
  EXPECT_EQ(package->ciphertext_bytes, fs::file_size(package->ciphertext_path));
  EXPECT_EQ(package->ciphertext_sha256, *et::sha256_regular_file_hex(package->ciphertext_path));
  EXPECT_EQ(package->part_count, 1u);
  EXPECT_EQ(package->recipient_key_version, 4u);
  EXPECT_EQ(package->declaration.transfer_id, "art-1");
  EXPECT_EQ(package->declaration.ciphertext_sha256, package->ciphertext_sha256);
  EXPECT_EQ(package->envelope_version, "brisel-age-x25519-v1");

  // The ZIP's layout.
  int err = 0;
  zip_t* za = zip_open((f.work / no::package_zip_name).c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr);
  ASSERT_EQ(zip_get_num_entries(za, 0), 2);
  // ZIP entries carry a local time without a zone, and libzip turns it into time_t using the local
  // zone. The expected value goes through mktime for the same reason, so the test holds in every
  // zone. The year counts from 1900, so 80 is 1980, the first year the format can hold.
  std::tm t{};
  t.tm_year = 80;
  t.tm_mon = 0;
  t.tm_mday = 1;
  t.tm_isdst = -1;
  const std::time_t epoch_1980 = std::mktime(&t);
  const char* expected_names[] = {"brisel-node-output.json", "Output/result.wav"};
  // The order matters as well as the names: the manifest comes first, then the payload. Fixed
  // times and attributes keep details of the building machine out of the archive.
  for (zip_uint64_t i = 0; i < 2; ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(za, i, 0, &st), 0);
    EXPECT_STREQ(st.name, expected_names[i]);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    EXPECT_EQ(st.mtime, epoch_1980);
    // Starts from values other than the expected ones, so the zero attributes checked below must
    // come from libzip and not from the initializer.
    zip_uint8_t opsys = 0xff;
    zip_uint32_t attributes = 0xffffffff;
    ASSERT_EQ(zip_file_get_external_attributes(za, i, 0, &opsys, &attributes), 0);
    EXPECT_EQ(attributes, 0u);
  }
  // Closes the archive without writing, which is enough for one that was only read.
  zip_discard(za);

  // The requester's side.
  const fs::path opened = f.scratch / "opened.zip";
  // Decrypts with the identity behind the reservation's recipient text. The handoff manifest comes
  // back with the ZIP, and its revision and parent are the reservation's output and source
  // revisions.
  auto handoff = et::decrypt_handoff_package(age::identity_text(f.identity), package->ciphertext_path, opened);
  ASSERT_TRUE(handoff);
  EXPECT_EQ(handoff->revision_id, "rev-out");
  EXPECT_EQ(handoff->parent_revision_id, "rev-in");
  EXPECT_EQ(handoff->recipient_device_id, "dev-1");
  const fs::path folder = f.scratch / "extracted";
  ASSERT_TRUE(et::extract_package_archive(opened, folder));
  // The limit of 1048576 bytes leaves ample room for this WAV of 60044 bytes.
  EXPECT_EQ(brisel::platform::read_small_regular_file(folder / "Output/result.wav", 1 << 20).value(), wav);

  // These are the values the requester knows beforehand; verification compares the extracted
  // folder and the handoff with them. Note the naming: the node output manifest's commitment is
  // the one the provenance calls source_fingerprint_commitment.
  no::ExpectedOutput expected;
  expected.output_artifact_id = "art-1";
  expected.node_output_manifest_commitment = package->provenance.source_fingerprint_commitment;
  expected.package_manifest_commitment = package->provenance.package_manifest_commitment;
  expected.job_id = "job-1";
  expected.request_id = "req-1";
  expected.project_id = "proj-1";
  expected.source_revision_id = "rev-in";
  auto verified = no::verify_node_output_package(folder, expected, *handoff, nullptr);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->output_revision_id, "rev-out");
  EXPECT_EQ(verified->wav_bytes, wav.size());
  EXPECT_EQ(verified->wav_sha256, brisel::digest::sha256_hex(wav));

  // The package manifest commitment binds the handoff manifest as framed.
  auto handoff_json = et::handoff_manifest_to_json(*handoff);
  // Writing the manifest read from the package must give the very bytes that were committed to. A
  // change in member order or spacing would change the digest, and with it the commitment.
  ASSERT_TRUE(handoff_json);
  EXPECT_EQ(et::artifact_commitment("art-1", brisel::digest::sha256(*handoff_json)),
            package->provenance.package_manifest_commitment);
}

TEST(NodeOutputPackage, BuildFailures) {
  const std::string wav = wav_bytes(100);
  const std::string sha = brisel::digest::sha256_hex(wav);
  // The setup gets the fixture, the path and the expected digest by reference, so it can spoil one
  // of them just before the build.
  struct Case {
    const char* name;
    std::function<void(Fixture&, fs::path&, std::string&)> setup;
    no::NodeOutputFailure failure;
  };
  // Each row leaves the other inputs valid, so the failure has one cause. The link points at a
  // good WAV and is refused for being a link; an existing ZIP makes the build fail instead of
  // being replaced; a bad key in the reservation counts as a bad reply, not as a bad output.
  const std::vector<Case> cases = {
      {"flac payload", [](Fixture&, fs::path& p, std::string&) { p.replace_extension(".flac"); },
       no::NodeOutputFailure::output_unusable},
      {"missing payload", [](Fixture& f, fs::path& p, std::string&) { p = f.scratch / "gone.wav"; },
       no::NodeOutputFailure::output_unusable},
      {"payload is a link",
       [](Fixture& f, fs::path& p, std::string&) {
         const fs::path link = f.scratch / "link.wav";
         fs::create_symlink(p, link);
         p = link;
       },
       no::NodeOutputFailure::output_unusable},
      {"other digest", [](Fixture&, fs::path&, std::string& s) { s = std::string(64, '0'); },
       no::NodeOutputFailure::output_changed},
      {"zip already there", [](Fixture& f, fs::path&, std::string&) { write_file(f.work / no::package_zip_name, "x"); },
       no::NodeOutputFailure::packaging_failed},
      {"key version 0", [](Fixture& f, fs::path&, std::string&) { f.reservation.transport_key.key_version = 0; },
       no::NodeOutputFailure::reply_invalid},
      {"unparsable recipient",
       [](Fixture& f, fs::path&, std::string&) { f.reservation.transport_key.public_recipient = "age1nope"; },
       no::NodeOutputFailure::reply_invalid},
  };
  for (const Case& c : cases) {
    Fixture f;
    fs::path payload = f.scratch / "out.wav";
    write_file(payload, wav);
    // The file with the new extension must exist, or this case would fail for an absent payload
    // and prove nothing about the extension. It is picked by the case's name, so rename both
    // together.
    if (std::string(c.name) == "flac payload") write_file(f.scratch / "out.flac", wav);
    std::string expected = sha;
    c.setup(f, payload, expected);
    auto built = f.build(payload, expected);
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error(), c.failure) << c.name << ": " << no::to_string(built.error());
  }
}

}  // namespace
