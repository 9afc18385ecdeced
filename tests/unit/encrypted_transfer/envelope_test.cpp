// The handoff package: framing, canonical manifest, encryption into a new work file and
// decryption into a new ZIP, with every check and the files left behind.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <system_error>

#include "core/digest.hpp"
#include "encrypted_transfer/archive.hpp"
#include "encrypted_transfer/crypto.hpp"
#include "support.hpp"
#include "zip_builder.hpp"

namespace {

using namespace brisel::encrypted_transfer;
using namespace brisel::testing_support;

// Each test gets a fresh key pair, a small real ZIP and an empty work folder in its own scratch
// directory. Tests either seal that ZIP through the production path, or build a plaintext by hand
// with framed() and encrypt it with package_of(), so that malformed contents still arrive under
// valid encryption.
class HandoffPackage : public testing::Test {
 protected:
  void SetUp() override {
    identity = age::generate_identity();
    identity_text = age::identity_text(identity);
    recipient = age::recipient_text(age::recipient_of(identity));
    zip = scratch / "collector.zip";
    // The 64 letters 'a' in brisel-manifest.json are the same digest that seal() passes on, so the
    // archive and the sealing arguments agree. Changing one means changing the other.
    write_zip(zip,
              {ZipEntry::folder("Song/"), ZipEntry::file("Song/Song.flp", pattern_bytes(200000)),
               ZipEntry::file("brisel-manifest.json", R"({"source":{"sha256":")" + std::string(64, 'a') + "\"}}")});
    std::filesystem::create_directories(scratch / "work");
  }

  // Seals the fixture ZIP into the work folder, which SetUp must have created. Without an argument
  // the package has no parent revision.
  TResult<SealedPackage> seal(const std::optional<std::string>& parent = std::nullopt) {
    return seal_outgoing_package(zip, {"art_1", "prj_1", "rev_2"}, parent, "usr_b", "dev_b", std::string(64, 'a'),
                                 {"age-x25519", "brisel-age-x25519-v1", 1, recipient}, scratch / "work");
  }

  // A plain age file whose plaintext is the given framing, length, manifest and ZIP bytes.
  std::filesystem::path package_of(const std::string& plaintext) {
    // encrypt_file works on paths, so the plaintext goes to a file first. Both names carry the
    // same counter value, which moves on with the second name, so repeated calls within a test
    // don't collide.
    const auto plain = scratch / ("plain-" + std::to_string(counter));
    const auto out = scratch / ("crafted-" + std::to_string(counter++) + ".age");
    write_file(plain, plaintext);
    // Encrypting to the fixture's own recipient lets decryption succeed and reach the checks on
    // the plaintext. This is an EXPECT because an ASSERT can't be used in a function that returns
    // a value.
    EXPECT_TRUE(encrypt_file(age::recipient_of(identity), plain, out));
    return out;
  }
  // Lays out the 17-byte framing line, an 8-byte length, the manifest and then the ZIP. The
  // optional length replaces the manifest's real size, so a test can declare one that doesn't
  // match.
  static std::string framed(const std::string& manifest, const std::string& zip_bytes,
                            std::optional<std::uint64_t> length = std::nullopt) {
    std::string s(framing_line);
    const std::uint64_t l = length ? *length : manifest.size();
    // Most significant byte first: 1048577 becomes 00 00 00 00 00 10 00 01.
    for (int i = 7; i >= 0; --i) s.push_back(static_cast<char>(l >> (8 * i)));
    return s + manifest + zip_bytes;
  }

  Scratch scratch;
  age::Identity identity;
  std::string identity_text, recipient;
  std::filesystem::path zip;
  // Numbers the files of package_of(), and the outputs in the loop over crafted plaintexts.
  int counter = 0;
};

// Round trip: the sealed file's name, size and digests must match what was reported, and opening
// it must give back an equal manifest and a byte-identical ZIP.
TEST_F(HandoffPackage, SealsAndOpensWithTheCanonicalManifest) {
  auto sealed = seal("rev_1");
  ASSERT_TRUE(sealed) << sealed.error().code;
  const auto& pkg = sealed->package;
  const auto name = std::filesystem::path(pkg.path).filename().string();
  EXPECT_EQ(name.rfind("art_1-", 0), 0u);
  EXPECT_TRUE(name.ends_with("-upload.age"));
  EXPECT_EQ(pkg.ciphertext_bytes, std::filesystem::file_size(pkg.path));
  EXPECT_EQ(*sha256_file_with_cancel(pkg.path), pkg.ciphertext_sha256);
  const std::string manifest_json = *handoff_manifest_to_json(sealed->manifest);
  // The reported digest covers the exact JSON text, so any change in how the manifest is
  // serialized changes it too.
  EXPECT_EQ(pkg.manifest_sha256, brisel::digest::sha256(manifest_json));
  // rfind with position 0 matches at the start or not at all, so this pins the order and spelling
  // of the leading members, not just their presence.
  EXPECT_EQ(
      manifest_json.rfind(
          R"({"schema_version":1,"envelope_version":"brisel-age-x25519-v1","artifact_id":"art_1","project_id":"prj_1","revision_id":"rev_2","parent_revision_id":"rev_1","recipient_user_id":"usr_b",)",
          0),
      0u);
  // The folder keeps its trailing slash and is listed with zero sizes, ahead of the file inside
  // it, as in the ZIP that SetUp wrote.
  EXPECT_NE(
      manifest_json.find(
          R"("entries":[{"path":"Song/","size":0,"compressed_size":0,"is_directory":true},{"path":"Song/Song.flp")"),
      std::string::npos);

  auto opened = decrypt_handoff_package(identity_text, pkg.path, scratch / "out.zip");
  ASSERT_TRUE(opened) << opened.error().code;
  EXPECT_EQ(*opened, sealed->manifest);
  EXPECT_EQ(read_file(scratch / "out.zip"), read_file(zip));
}

// Each variant starts from a manifest that was really sealed for this ZIP, so the one thing
// changed is what causes the refusal. framed() recomputes the length for the edited manifests,
// which keeps the length field out of the way.
TEST_F(HandoffPackage, RefusesPlaintextsThatAreNotCanonical) {
  const std::string zip_bytes = read_file(zip);
  auto sealed = seal();
  ASSERT_TRUE(sealed);
  const std::string m = *handoff_manifest_to_json(sealed->manifest);
  // Moves the first member to the end: the same names and values, still valid JSON, in another
  // order.
  std::string reordered = m;
  reordered.replace(1, std::string(R"("schema_version":1,)").size(), "");
  reordered.insert(reordered.size() - 1, R"(,"schema_version":1)");
  std::string spaced = m;
  spaced.replace(spaced.find(':'), 1, ": ");
  std::string extra = m;
  extra.insert(extra.size() - 1, R"(,"x":1)");
  std::string escaped = m;
  escaped.replace(escaped.find("usr_b"), 5, R"(\u0075sr_b)");
  // Pads the manifest to exactly 1048576 bytes, the largest length allowed, so the refusal comes
  // from the trailing spaces and not from the size limit.
  std::string big(1048576 - m.size(), ' ');

  struct Case {
    const char* what;
    std::string plaintext;
    const char* code;
  };
  std::string other_framing = framed(m, zip_bytes);
  // Index 15 is the version digit, the last character before the line feed.
  other_framing[15] = '2';
  // Complete but wrong plaintexts are integrity mismatches, while those that stop early are
  // decryption failures. With 17 bytes of framing and 8 of length, a cut at 20 leaves 3 length
  // bytes, and the manifest starts at 25, so the last case keeps half of it.
  std::vector<Case> cases = {
      {"framing version", other_framing, "package_integrity_mismatch"},
      {"framing without line feed", "BRISEL-HANDOFF/1" + framed(m, zip_bytes).substr(17), "package_integrity_mismatch"},
      {"length 0", framed("", zip_bytes, 0), "package_integrity_mismatch"},
      {"length above 1 MiB", framed(m, zip_bytes, 1048577), "package_integrity_mismatch"},
      {"member order", framed(reordered, zip_bytes), "package_integrity_mismatch"},
      {"white space", framed(spaced, zip_bytes), "package_integrity_mismatch"},
      {"extra member", framed(extra, zip_bytes), "package_integrity_mismatch"},
      {"escape", framed(escaped, zip_bytes), "package_integrity_mismatch"},
      {"ZIP digest", framed(m, zip_bytes + "x"), "package_integrity_mismatch"},
      {"1 MiB manifest with padding", framed(m + big, zip_bytes), "package_integrity_mismatch"},
      {"ends in the length", framed(m, "").substr(0, 20), "decryption_failed"},
      {"ends in the manifest", framed(m, "").substr(0, 25 + m.size() / 2), "decryption_failed"},
  };
  for (const auto& c : cases) {
    // The name is taken before package_of() advances the counter, so every case has its own output
    // path and the existence check can't see a file from an earlier case.
    const auto out = scratch / ("out-" + std::to_string(counter) + ".zip");
    auto r = decrypt_handoff_package(identity_text, package_of(c.plaintext), out);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what;
    EXPECT_FALSE(std::filesystem::exists(out)) << c.what;
  }
}

TEST_F(HandoffPackage, KeyAndCiphertextFailures) {
  auto sealed = seal();
  ASSERT_TRUE(sealed);
  const auto out = scratch / "out.zip";
  // The package doesn't exist either, so this also fixes the order: the identity is checked before
  // the file is opened.
  EXPECT_EQ(decrypt_handoff_package("not an identity", scratch / "missing.age", out).error().code,
            "transport_key_unavailable");
  EXPECT_EQ(
      decrypt_handoff_package(age::identity_text(age::generate_identity()), sealed->package.path, out).error().code,
      "decryption_failed");
  // The ZIP part cut short by one payload chunk.
  const std::string whole = read_file(sealed->package.path);
  // An age payload chunk is 65536 bytes plus a 16-byte tag. Removing that many bytes from the end
  // leaves a last chunk that can't authenticate, after earlier output may already have been
  // written, hence the check below that none remains.
  write_file(scratch / "cut.age", whole.substr(0, whole.size() - 65536 - 16));
  EXPECT_EQ(decrypt_handoff_package(identity_text, scratch / "cut.age", out).error().code, "decryption_failed");
  EXPECT_FALSE(std::filesystem::exists(out));
  // An output that already exists is not touched.
  write_file(out, "mine");
  // The package and key are good here, so the existing file is the sole reason for the failure.
  EXPECT_EQ(decrypt_handoff_package(identity_text, sealed->package.path, out).error().code, "materialization_failed");
  EXPECT_EQ(read_file(out), "mine");
  // A set cancel flag stops the copy and removes the partial output.
  CancelFlag cancel{true};
  const auto out2 = scratch / "out2.zip";
  EXPECT_EQ(decrypt_handoff_package(identity_text, sealed->package.path, out2, &cancel).error().code,
            "p2p_send_cancelled");
  EXPECT_FALSE(std::filesystem::exists(out2));
}

TEST_F(HandoffPackage, EncryptionRefusalsLeaveNoWorkFile) {
  const auto work = scratch / "work";
  // The manifest text "{}" is enough throughout this test, because encryption takes it as opaque
  // bytes. The final case even seals one made of spaces.
  EXPECT_EQ(encrypt_handoff_package(zip, "{}", "age1nope", "art_1", work).error().code, "invalid_envelope");
  // A manifest that no reader would accept is refused before anything is written.
  EXPECT_EQ(encrypt_handoff_package(zip, std::string(1048577, ' '), recipient, "art_1", work).error(),
            failures::manifest_too_large());
  EXPECT_EQ(encrypt_handoff_package(zip, "", recipient, "art_1", work).error().code, "encryption_failed");
  // The artifact ID becomes part of the work file's name, where a slash would act as a path
  // separator.
  EXPECT_EQ(encrypt_handoff_package(zip, "{}", recipient, "art/1", work).error().code, "transfer_outcome_unknown");
  CancelFlag cancel{true};
  EXPECT_EQ(encrypt_handoff_package(zip, "{}", recipient, "art_1", work, &cancel).error().code, "p2p_send_cancelled");
  EXPECT_EQ(encrypt_handoff_package(scratch / "missing.zip", "{}", recipient, "art_1", work).error().code,
            "encryption_failed");
  // This must come before the successful call below, which does leave a file in the folder.
  EXPECT_TRUE(names_in(work).empty());
  // Exactly 1 MiB is sealed.
  EXPECT_TRUE(encrypt_handoff_package(zip, std::string(1048576, ' '), recipient, "art_1", work));
}

// A write that the device refuses (here beyond the process's file size limit, as a full disk
// refuses it) is a storage failure with the system's reason, never a failed authentication or
// encryption, and leaves no partial file.
TEST_F(HandoffPackage, AWriteThatFailsIsAStorageFailureWithTheSystemsReason) {
  auto sealed = seal();
  ASSERT_TRUE(sealed) << sealed.error().code;
  // Lowers the process's file size limit for one scope and puts it back on leaving. SIGXFSZ has to
  // be ignored meanwhile, because its default action ends the process; when ignored, the write
  // fails with EFBIG instead.
  struct FileSizeLimit {
    rlimit before{};
    void (*handler)(int) = nullptr;
    explicit FileSizeLimit(rlim_t bytes) {
      ::getrlimit(RLIMIT_FSIZE, &before);
      handler = std::signal(SIGXFSZ, SIG_IGN);
      rlimit limited = before;
      // Just the soft limit is lowered. An unprivileged process may raise that again up to the
      // hard limit, but couldn't restore a lowered hard limit.
      limited.rlim_cur = bytes;
      ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &before);
      std::signal(SIGXFSZ, handler);
    }
  };
  // Filled while the limit holds and checked after it is lifted, since the limit applies to every
  // file the process writes, including a log that test output may go to.
  std::vector<std::pair<const char*, TransferFailure>> failed;
  {
    // 64 KiB is less than each of the three operations has to write. The package being decrypted
    // was sealed beforehand, without the limit.
    const FileSizeLimit limit(65536);
    auto opened = decrypt_handoff_package(identity_text, sealed->package.path, scratch / "out.zip");
    auto extracted = extract_package_archive(zip, scratch / "received" / "Song");
    auto again = seal();
    // A success has no error to read, so it is recorded as a default failure and left to the
    // checks below.
    failed = {{"decrypt", opened ? TransferFailure{} : opened.error()},
              {"extract", extracted ? TransferFailure{} : extracted.error()},
              {"encrypt", again ? TransferFailure{} : again.error()}};
  }
  for (const auto& [what, failure] : failed) {
    EXPECT_EQ(failure.code, "transfer_storage_unavailable") << what;
    EXPECT_EQ(failure.message, "The package could not be written to this device's storage.") << what;
    EXPECT_EQ(failure.detail, std::error_code(EFBIG, std::generic_category()).message()) << what;
  }
  EXPECT_FALSE(std::filesystem::exists(scratch / "out.zip"));
  // Even the parent folder of the extraction target must not be left behind.
  EXPECT_FALSE(std::filesystem::exists(scratch / "received"));
  // The one remaining file is the package from the first seal; the second attempt left nothing.
  EXPECT_EQ(names_in(scratch / "work").size(), 1u);
}

TEST_F(HandoffPackage, FileDigestChecks) {
  write_file(scratch / "f", "abc");
  const std::string abc = brisel::digest::sha256_hex(std::string("abc"));
  EXPECT_TRUE(verify_file_digest(scratch / "f", 3, abc));
  std::filesystem::create_symlink(scratch / "f", scratch / "link");
  write_file(scratch / "longer", "abcd");
  // The expected digest is that of "abc" in every pair. The link is refused although its target
  // matches, and "f" with size 4 is refused although its digest is right, so size and file type
  // count as well as content.
  for (auto [path, size] : {std::pair{scratch / "link", 3},
                            {scratch / "longer", 3},
                            {scratch / "f", 4},
                            {scratch.path(), 3},
                            {scratch / "missing", 3}})
    EXPECT_EQ(verify_file_digest(path, size, abc).error().code, "package_integrity_mismatch") << path;
  EXPECT_EQ(verify_file_digest(scratch / "f", 3, std::string(64, '0')).error().code, "package_integrity_mismatch");
  CancelFlag cancel{true};
  EXPECT_EQ(verify_file_digest(scratch / "f", 3, abc, &cancel).error().code, "p2p_send_cancelled");
  // An empty file has a digest in the cancellable function, but sha256_regular_file_hex refuses
  // it, as it refuses a link.
  write_file(scratch / "empty", "");
  EXPECT_EQ(*sha256_file_with_cancel(scratch / "empty"), brisel::digest::sha256_hex(std::string()));
  EXPECT_FALSE(sha256_regular_file_hex(scratch / "empty"));
  EXPECT_FALSE(sha256_regular_file_hex(scratch / "link"));
  EXPECT_EQ(*sha256_regular_file_hex(scratch / "f"), abc);

  // Two calls with equal arguments give different paths, and the call merely picks a name:
  // creating the file is left to the caller.
  auto a = unique_transfer_work_path(scratch.path(), "art_1", "download.age");
  auto b = unique_transfer_work_path(scratch.path(), "art_1", "download.age");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(std::filesystem::exists(*a));
  // Compared with true and false because having no room is an ordinary answer, not an error. An
  // error means that the package itself couldn't be examined, as with the missing ZIP at the end.
  EXPECT_EQ(outgoing_storage_available(zip, scratch.path()), true);
  // A package (sparse, so that it takes no room itself) twice the size of the free space leaves
  // no room for its ciphertext.
  const std::uint64_t free_bytes = *available_disk_space(scratch.path());
  const auto large = scratch / "large.zip";
  write_file(large, "");
  std::filesystem::resize_file(large, 2 * free_bytes);
  EXPECT_EQ(outgoing_storage_available(large, scratch.path()), false);
  EXPECT_EQ(outgoing_storage_available(scratch / "missing.zip", scratch.path()).error().code,
            "package_integrity_mismatch");
}

}  // namespace
