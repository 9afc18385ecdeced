// The handoff package: the framing inside the age envelope (framing line, manifest length, the
// canonical manifest, the ZIP), the manifest record, the package built, sealed and opened again,
// and the node output package with its commitment. The first byte chooses:
//   0  the bytes are the plaintext of a package, encrypted to the fixed identity and opened;
//   1  the bytes are a handoff manifest: what reads writes back canonically and reads back equal;
//   2  the bytes are a ZIP: its manifest is built, the package sealed and opened, and what comes
//      out is the same manifest and the same ZIP, which verifies against the manifest;
//   3  a node output manifest (16-bit big-endian length first) and a WAV file, checked against
//      an expectation that commits to the manifest's bytes.

#include <filesystem>
#include <fstream>
#include <string>

#include "core/digest.hpp"
#include "encrypted_transfer/age.hpp"
#include "encrypted_transfer/archive.hpp"
#include "encrypted_transfer/crypto.hpp"
#include "encrypted_transfer/records.hpp"
#include "fuzz_target.hpp"
#include "node_output/package_verification.hpp"
#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;
namespace et = brisel::encrypted_transfer;
using brisel::fuzz::require;

// Both helpers below derive the recipient from this text and pass the same text to the decryptor,
// so what one side encrypts the other can open. They dereference the result of parsing it without
// a check, so any replacement must still parse as an identity.
constexpr std::string_view identity_line = "AGE-SECRET-KEY-13A5WJXDH5WWKKMPJC5KP6ZL96SLHHEWYPV6JDYS9LRSLS0MSV0RQK3WLMG";

// The stream is a temporary that closes at the end of the statement, so the bytes are flushed
// before a caller opens the path again. Truncation keeps a longer earlier content from leaving a
// tail.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
// The stream-buffer iterators copy raw bytes, white space included. A file that does not open
// gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Encrypts the input properly first, so that mutated bytes get past the encryption layer and reach
// the framing and manifest checks behind it.
void open_plaintext(const fs::path& folder, std::string_view plaintext) {
  static const auto identity = *et::age::parse_identity(identity_line);
  std::string ciphertext;
  struct Sink final : et::age::Sink {
    std::string* out;
    bool write(const std::uint8_t* d, std::size_t n) override {
      out->append(reinterpret_cast<const char*>(d), n);
      return true;
    }
  } sink;
  // The sink has no target of its own, so this is set before the encryptor is handed the sink.
  sink.out = &ciphertext;
  auto encryptor = et::age::Encryptor::start(et::age::recipient_of(identity), sink);
  // The order of the operands matters: writing needs a started encryptor, and finishing closes the
  // stream, without which the ciphertext would lack its final chunk.
  require(encryptor && encryptor->write({reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()}) &&
              encryptor->finish(),
          "the plaintext encrypts");
  write_file(folder / "upload.age", ciphertext);
  const auto opened = et::decrypt_handoff_package(identity_line, folder / "upload.age", folder / "out.zip");
  // Refusal is an ordinary outcome for arbitrary bytes; the one thing then checked is that no
  // output file was left behind.
  if (!opened) {
    require(!fs::exists(folder / "out.zip"), "a refused package leaves no ZIP");
    return;
  }
  const std::string zip = read_file(folder / "out.zip");
  require(brisel::digest::sha256_hex(zip) == opened->collector_zip_sha256, "the ZIP is the one the manifest names");
  const auto manifest = et::handoff_manifest_to_json(*opened);
  require(manifest.has_value(), "the manifest writes");
  // The manifest starts after the framing line and an 8-byte length, so a 300-byte manifest spans
  // offsets 8 to 307 counted from the end of the framing line. Comparing against the rewritten
  // text means a manifest with other spacing or member order must have been refused.
  require(plaintext.substr(et::framing_line.size() + 8, manifest->size()) == *manifest,
          "the manifest in the package is its canonical text");
  require(plaintext.ends_with(zip), "the ZIP is the rest of the package");
}

void manifest_round_trip(std::string_view text) {
  const auto read = brisel::json::read<et::HandoffManifest>(text);
  if (!read) {
    return;
  }
  // The input is not compared with this text, since the reader may take forms the canonical writer
  // does not produce. The comparison is between records, then between the two canonical texts.
  const auto written = et::handoff_manifest_to_json(*read);
  require(written.has_value(), "an accepted manifest writes");
  const auto again = brisel::json::read<et::HandoffManifest>(*written);
  require(again.has_value() && *again == *read, "a written manifest reads back equal");
  require(et::handoff_manifest_to_json(*again) == written, "the canonical text is a fixed point");
}

void seal_and_open(const fs::path& folder, std::string_view zip_bytes) {
  static const auto identity = *et::age::parse_identity(identity_line);
  static const std::string recipient = et::age::recipient_text(et::age::recipient_of(identity));
  const fs::path zip = folder / "package.zip";
  write_file(zip, zip_bytes);
  // The identifiers are constants, so the input varies nothing but the ZIP. Bytes from which no
  // manifest can be built end the run here without a failure.
  const auto manifest = et::build_handoff_manifest(zip, {"art-1", "proj-1", "rev-2"}, std::string("rev-1"), "user-1",
                                                   "device-1", std::string(64, 'a'));
  if (!manifest) {
    return;
  }
  const auto text = et::handoff_manifest_to_json(*manifest);
  require(text.has_value(), "a built manifest writes");
  // Sealing is required to succeed below, so a manifest over the size limit has to leave before
  // that point.
  if (text->size() > et::max_manifest_bytes) {
    return;
  }
  fs::create_directories(folder / "work");
  const auto sealed = et::encrypt_handoff_package(zip, *text, recipient, "art-1", folder / "work");
  require(sealed.has_value(), "a scanned package seals");
  require(brisel::digest::sha256(*text) == sealed->manifest_sha256, "the seal commits to the manifest's text");
  const auto opened = et::decrypt_handoff_package(identity_line, sealed->path, folder / "out.zip");
  require(opened.has_value() && *opened == *manifest, "a sealed package opens to its manifest");
  // The opened ZIP goes to a different name than the source package.zip, so this compares
  // decrypted bytes with the input and not the source file with itself.
  require(read_file(folder / "out.zip") == zip_bytes, "a sealed package opens to its ZIP");
  require(et::verify_archive_against_manifest(folder / "out.zip", *opened).has_value(),
          "the opened ZIP verifies against its manifest");
}

void node_output(const fs::path& folder, std::string_view input) {
  if (input.size() < 2) {
    return;
  }
  // The casts stop bytes of 0x80 and above from being sign-extended. Bytes 0x01 0x02 ask for 258;
  // with 100 bytes of input the length is cut to 98 and the WAV is empty. The size check above
  // keeps the subtraction from wrapping.
  const std::size_t length = std::min<std::size_t>(
      (std::size_t{static_cast<std::uint8_t>(input[0])} << 8) | static_cast<std::uint8_t>(input[1]), input.size() - 2);
  const std::string_view manifest = input.substr(2, length);
  const std::string_view wav = input.substr(2 + length);
  fs::create_directories(folder / "Output");
  write_file(folder / brisel::node_output::output_manifest_name, manifest);
  write_file(folder / brisel::node_output::output_wav_path, wav);
  // This one digest feeds both the commitment and the package's fingerprint, so the two agree with
  // whatever manifest bytes arrived and a mismatch there does not hide the later checks.
  const auto digest = brisel::digest::sha256(manifest);
  brisel::node_output::ExpectedOutput expected;
  expected.output_artifact_id = "art-out-1";
  expected.node_output_manifest_commitment = et::artifact_commitment(expected.output_artifact_id, digest);
  expected.job_id = "job-1";
  expected.request_id = "req-1";
  expected.project_id = "proj-1";
  expected.source_revision_id = "rev-1";
  et::HandoffManifest package;
  package.revision_id = "rev-out-1";
  package.source_fingerprint_sha256 = brisel::digest::to_hex(digest);
  const auto verified = brisel::node_output::verify_node_output_package(folder, expected, package, nullptr);
  // A refusal needs no check; an accepted package must report the size, hash and revision of what
  // was written here.
  if (verified) {
    require(verified->wav_bytes == wav.size() && verified->wav_sha256 == brisel::digest::sha256_hex(wav),
            "a verified output is the WAV its manifest names");
    require(verified->output_revision_id == package.revision_id, "a verified output is the package's revision");
  }
}

}  // namespace

BRISEL_FUZZ_TARGET(handoff_package) {
  if (size == 0) {
    return 0;
  }
  const fs::path folder = brisel::fuzz::scratch_folder() / "handoff";
  // Files from the previous input must go: a leftover out.zip would make the check that a refused
  // package leaves no ZIP fail for the wrong input.
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string_view rest = brisel::fuzz::text(data + 1, size - 1);
  // The remainder gives each byte value a case, so 7 selects the node output check. The rest may
  // be empty, and each case has to cope with that.
  switch (data[0] % 4) {
    case 0: open_plaintext(folder, rest); break;
    case 1: manifest_round_trip(rest); break;
    case 2: seal_and_open(folder, rest); break;
    default: node_output(folder, rest); break;
  }
  return 0;
}
