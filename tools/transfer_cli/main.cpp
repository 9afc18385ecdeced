// brisel-transfer-cli: one transfer-core call per command, for tests and benchmarks.
//
//   keygen                                   identity line, then recipient line
//   encrypt -r RECIPIENT -o OUT IN           plain age file to one X25519 recipient
//   decrypt -i IDFILE -o OUT IN              plain age file with an identity file
//   seal --zip Z --recipient R --work-dir D --artifact-id A --project-id P --revision-id V
//        [--parent-revision-id X] --recipient-user U --recipient-device E --source-fingerprint H
//   open -i IDFILE -o ZIP CIPHERTEXT          prints the package's manifest
//   scan ZIP                                 the manifest rows as a JSON array
//   extract ZIP DEST                         DEST relative to the working folder, or absolute
//
// Exit status 0 on success; 1 with the failure's JSON as the only line on standard error;
// 2 for a usage error.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "core/digest.hpp"
#include "core/program_info.hpp"
#include "encrypted_transfer/age.hpp"
#include "encrypted_transfer/archive.hpp"
#include "encrypted_transfer/crypto.hpp"

namespace et = brisel::encrypted_transfer;
namespace json = brisel::json;

namespace {

constexpr std::string_view usage_text =
    "usage: brisel-transfer-cli keygen | encrypt -r RECIPIENT -o OUT IN | decrypt -i IDFILE -o OUT IN |\n"
    "       seal --zip Z --recipient R --work-dir D --artifact-id A --project-id P --revision-id V\n"
    "            [--parent-revision-id X] --recipient-user U --recipient-device E --source-fingerprint H |\n"
    "       open -i IDFILE -o ZIP CIPHERTEXT | scan ZIP | extract ZIP DEST\n"
    "       --help | --version\n";

int usage() {
  std::fwrite(usage_text.data(), 1, usage_text.size(), stderr);
  return 2;
}

int failed(const et::TransferFailure& f) {
  std::fprintf(stderr, "%s\n", et::write_transfer_failure(f).c_str());
  return 1;
}

// Options of the form "-x value" or "--name value" and the remaining positional arguments.
struct Args {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
};

std::optional<Args> parse(int argc, char** argv, int from, const std::vector<std::string>& known) {
  Args a;
  for (int i = from; i < argc; ++i) {
    std::string s = argv[i];
    if (s.size() > 1 && s[0] == '-') {
      if (std::find(known.begin(), known.end(), s) == known.end() || i + 1 >= argc || a.options.contains(s))
        return std::nullopt;
      a.options[s] = argv[++i];
    } else {
      a.positional.push_back(s);
    }
  }
  return a;
}

std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<brisel::encrypted_transfer::age::Identity> read_identity(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  auto id = et::age::parse_identity_file(*text);
  OPENSSL_cleanse(text->data(), text->size());
  return id;
}

struct PackageOut {
  std::string path;
  std::string ciphertext_sha256;
  std::uint64_t ciphertext_bytes = 0;
  std::string manifest_sha256;
};

}  // namespace

template <>
struct brisel::json::RecordTraits<PackageOut> {
  static constexpr std::string_view name = "EncryptedPackage";
  static constexpr auto fields = std::tuple{
      field("path", &PackageOut::path), field("ciphertext_sha256", &PackageOut::ciphertext_sha256),
      field("ciphertext_bytes", &PackageOut::ciphertext_bytes), field("manifest_sha256", &PackageOut::manifest_sha256)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  // Only as the command itself: a later argument is a value (a file may be named "--help").
  if (auto answered = brisel::program_info::answer_standard_switches(std::span<const std::string>(&command, 1),
                                                                     "brisel-transfer-cli", usage_text))
    return *answered;

  if (command == "keygen") {
    if (argc != 2) return usage();
    auto id = et::age::generate_identity();
    std::string text = et::age::identity_text(id);
    std::printf("%s\n%s\n", text.c_str(), et::age::recipient_text(et::age::recipient_of(id)).c_str());
    OPENSSL_cleanse(text.data(), text.size());
    return 0;
  }
  if (command == "encrypt") {
    auto a = parse(argc, argv, 2, {"-r", "-o"});
    if (!a || a->positional.size() != 1 || !a->options.contains("-r") || !a->options.contains("-o")) return usage();
    auto recipient = et::age::parse_recipient(a->options["-r"]);
    if (!recipient) return failed(et::failures::invalid_envelope());
    auto r = et::encrypt_file(*recipient, a->positional[0], a->options["-o"]);
    return r ? 0 : failed(r.error());
  }
  if (command == "decrypt") {
    auto a = parse(argc, argv, 2, {"-i", "-o"});
    if (!a || a->positional.size() != 1 || !a->options.contains("-i") || !a->options.contains("-o")) return usage();
    auto identity = read_identity(a->options["-i"]);
    if (!identity) return failed(et::failures::transport_key_unavailable());
    auto r = et::decrypt_file(*identity, a->positional[0], a->options["-o"]);
    return r ? 0 : failed(r.error());
  }
  if (command == "seal") {
    const std::vector<std::string> required{
        "--zip",         "--recipient",      "--work-dir",         "--artifact-id",       "--project-id",
        "--revision-id", "--recipient-user", "--recipient-device", "--source-fingerprint"};
    auto known = required;
    known.push_back("--parent-revision-id");
    auto a = parse(argc, argv, 2, known);
    if (!a || !a->positional.empty()) return usage();
    for (const auto& r : required)
      if (!a->options.contains(r)) return usage();
    std::optional<std::string> parent;
    if (a->options.contains("--parent-revision-id")) parent = a->options["--parent-revision-id"];
    et::DraftTransportKey key{std::string(et::transport_key_algorithm), std::string(et::envelope_version), 1,
                              a->options["--recipient"]};
    auto sealed = et::seal_outgoing_package(
        a->options["--zip"], {a->options["--artifact-id"], a->options["--project-id"], a->options["--revision-id"]},
        parent, a->options["--recipient-user"], a->options["--recipient-device"], a->options["--source-fingerprint"],
        key, a->options["--work-dir"]);
    if (!sealed) return failed(sealed.error());
    PackageOut out{sealed->package.path, sealed->package.ciphertext_sha256, sealed->package.ciphertext_bytes,
                   brisel::digest::to_hex(sealed->package.manifest_sha256)};
    std::printf("%s\n", json::write_compact(out).c_str());
    return 0;
  }
  if (command == "open") {
    auto a = parse(argc, argv, 2, {"-i", "-o"});
    if (!a || a->positional.size() != 1 || !a->options.contains("-i") || !a->options.contains("-o")) return usage();
    auto text = read_text_file(a->options["-i"]);
    if (!text) return failed(et::failures::transport_key_unavailable());
    auto identity = et::age::parse_identity_file(*text);
    OPENSSL_cleanse(text->data(), text->size());
    if (!identity) return failed(et::failures::transport_key_unavailable());
    std::string identity_line = et::age::identity_text(*identity);
    auto manifest = et::decrypt_handoff_package(identity_line, a->positional[0], a->options["-o"]);
    OPENSSL_cleanse(identity_line.data(), identity_line.size());
    if (!manifest) return failed(manifest.error());
    auto written = et::handoff_manifest_to_json(*manifest);
    if (!written) return failed(written.error());
    std::printf("%s\n", written->c_str());
    return 0;
  }
  if (command == "scan") {
    if (argc != 3) return usage();
    auto rows = et::scan_package_archive(argv[2]);
    if (!rows) return failed(rows.error());
    std::printf("%s\n", json::write_compact(*rows).c_str());
    return 0;
  }
  if (command == "extract") {
    if (argc != 4) return usage();
    // The destination is resolved against the working folder: the library takes the folder
    // beside the destination for its staging folder and wants it spelled out.
    std::error_code ec;
    const std::filesystem::path dest = std::filesystem::absolute(argv[3], ec);
    if (ec) return failed(et::failures::materialization_failed());
    auto r = et::extract_package_archive(argv[2], dest);
    return r ? 0 : failed(r.error());
  }
  return usage();
}
