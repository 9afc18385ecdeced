// What the Engine leaves behind for the local freeze, the first byte choosing: the portable
// manifest it writes beside a portable build or a set of mixer stems (what the build and its
// recovery read it as), and the failure document it writes to its standard error. An accepted
// manifest, written by the record layer, reads back as the same record, as does its compact
// text; any failure document gives a failure (an unreadable one, the Engine's generic one). And
// the manifest checked against the folder it describes, built from the input; a node's output
// folder as its requester checks it.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

#include "core/digest.hpp"
#include "core/json/json.hpp"
#include "fuzz_target.hpp"
#include "local_freeze/acceptance.hpp"
#include "encrypted_transfer/crypto.hpp"
#include "local_freeze/portable_output.hpp"
#include "local_freeze/records.hpp"
#include "node_output/package_verification.hpp"
#include "transfer_flows/node_input.hpp"
#include "scratch.hpp"

namespace {

namespace json = brisel::json;
namespace freeze = brisel::local_freeze;
using brisel::fuzz::require;

bool unrepresentable(const json::ReadError& error) {
  return error.message == "number out of range" || error.message == "lone leading surrogate in hex escape" ||
         error.message == "unexpected end of hex escape";
}

void portable_manifest(std::string_view text) {
  const auto manifest = json::read<freeze::PortableManifestEnvelope>(text);
  if (!manifest) return;
  const std::string written = json::write_compact(*manifest);
  const auto value = json::read<json::Value>(text);
  if (!value) {
    require(unrepresentable(value.error()), "an accepted manifest is well-formed JSON");
    return;
  }
  const auto compact = json::read<freeze::PortableManifestEnvelope>(json::write_compact(*value));
  require(compact && json::write_compact(*compact) == written, "a manifest written compactly reads the same");
  const auto again = json::read<freeze::PortableManifestEnvelope>(written);
  require(again && json::write_compact(*again) == written, "a manifest written reads back the same");
}

void engine_failure(std::string_view text) {
  const auto failure = freeze::failure_from_engine(text, "render");
  if (!json::read<json::Value>(text)) {
    require(failure.code == freeze::LocalFreezeFailureCode::engine_failure,
            "unreadable Engine output is its generic failure");
  }
}

// A folder made from the input, entry by entry: a path, a NUL, a two-byte big-endian length and
// that many bytes of content. A path ending in "/" is a folder; "@" before the content makes the
// path a link to it. Beside the folder lies
// a file ("outside.wav") that a path leading out of the folder would find.
std::filesystem::path build_folder(std::string_view name_of_top, std::string_view input) {
  namespace fs = std::filesystem;
  const fs::path top = brisel::fuzz::scratch_folder() / std::string(name_of_top);
  std::error_code ec;
  fs::remove_all(top, ec);
  const fs::path folder = top / "build";
  fs::create_directories(folder);
  const auto write = [](const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  write(top / "outside.wav", "RIFF");
  while (!input.empty()) {
    const std::size_t nul = input.find('\0');
    if (nul == std::string_view::npos || input.size() < nul + 3) break;
    const std::string_view name = input.substr(0, nul);
    const std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(input[nul + 1])) << 8 |
                               static_cast<unsigned char>(input[nul + 2]);
    const std::string_view content = input.substr(nul + 3, length);
    input.remove_prefix(std::min(input.size(), nul + 3 + length));
    // Entries stay below the scratch folder: no absolute name, no step out of `top`.
    if (name.empty() || name.front() == '/' || name.find("../../") != std::string_view::npos ||
        name.starts_with("../.."))
      continue;
    const fs::path path = folder / std::string(name);
    fs::create_directories(path.parent_path(), ec);
    if (name.back() == '/') {
      fs::create_directories(path, ec);
    } else if (content.starts_with('@')) {
      fs::create_symlink(std::string(content.substr(1)), path, ec);
    } else {
      write(path, content);
    }
  }
  return folder;
}

// The portable manifest checked against the folder the Engine left, made from the input after a
// byte that chooses the mode. A manifest that passes names only regular files inside the folder,
// each of its size and digest, and the folder holds nothing else but the manifest.
void portable_folder(std::string_view input) {
  namespace fs = std::filesystem;
  if (input.empty()) return;
  static constexpr std::string_view modes[] = {"full_render_companion", "mixer_stem_companion",
                                               "reconstructed_freeze_stems"};
  const std::string_view mode = modes[static_cast<unsigned char>(input[0]) % 3];
  input.remove_prefix(1);
  const fs::path folder = build_folder("portable", input);
  const std::string source(64, 'a'), plan(64, 'b');
  const auto verified = freeze::verify_portable_manifest(folder, source, plan, mode, mode == modes[2]);
  if (!verified) return;
  std::set<std::string> expected{std::string(freeze::portable_manifest_name)};
  for (const auto& artifact : verified->manifest.data.artifacts) {
    const fs::path relative(artifact.relative_path);
    require(!relative.is_absolute() && std::find(relative.begin(), relative.end(), "..") == relative.end(),
            "a verified artifact lies inside the folder");
    const fs::path path = folder / relative;
    require(fs::is_regular_file(fs::symlink_status(path)), "a verified artifact is a regular file");
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    require(bytes.size() == artifact.byte_length, "a verified artifact has its size");
    require(brisel::digest::sha256_hex(bytes) == artifact.sha256, "a verified artifact has its digest");
    expected.insert(relative.lexically_normal().generic_string());
  }
  std::set<std::string> found;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    require(!it->is_symlink(), "a verified folder holds no link");
    if (it->is_regular_file()) found.insert(fs::relative(it->path(), folder).generic_string());
  }
  require(found == expected, "a verified folder holds the manifest and its artifacts only");
}

// A node's output folder as the requester checks it before the output is taken: its manifest
// and its WAV, with the sizes and digest the node declared for the WAV (those of the folder's
// WAV, when there is one) and the manifest's commitment of the folder's manifest. A folder that
// passes holds the manifest and a regular WAV of the declared size and digest, and nothing else.
void node_output_folder(std::string_view input) {
  namespace fs = std::filesystem;
  const fs::path folder = build_folder("node-output", input);
  const fs::path manifest = folder / brisel::node_output::output_manifest_name;
  const fs::path wav = folder / brisel::node_output::output_wav_path;
  const auto bytes_of = [](const fs::path& path) -> std::string {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return {};
    std::ifstream in(path, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  };
  const std::string wav_bytes = bytes_of(wav);
  brisel::node_output::ExpectedOutput expected;
  expected.output_artifact_id = "artifact-out";
  expected.node_output_manifest_commitment =
      brisel::encrypted_transfer::artifact_commitment("artifact-out", brisel::digest::sha256(bytes_of(manifest)));
  expected.output_revision_id = "rev-out";
  expected.job_id = "job-1";
  expected.request_id = "req-1";
  expected.project_id = "project-1";
  expected.source_revision_id = "rev-1";
  expected.recipient_user_id = "user-a";
  expected.recipient_device_id = "device-a";
  const std::string digest = brisel::digest::sha256_hex(wav_bytes);
  const auto verified = brisel::encrypted_transfer::verify_node_output_package_blocking(
      expected, folder, wav_bytes.size(), digest, nullptr);
  if (!verified) return;
  require(fs::is_regular_file(fs::symlink_status(wav)) && fs::is_regular_file(fs::symlink_status(manifest)),
          "a verified node output holds regular files");
  require(verified->wav_bytes == wav_bytes.size() && verified->wav_sha256 == digest,
          "a verified WAV is the one declared");
  std::size_t entries = 0;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) ++entries;
  require(entries == 3, "a verified node output holds its manifest and its WAV only");
}

}  // namespace

BRISEL_FUZZ_TARGET(engine_outputs) {
  if (size == 0) return 0;
  const std::string_view text = brisel::fuzz::text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: portable_manifest(text); break;
    case 1: engine_failure(text); break;
    case 2: portable_folder(text); break;
    case 3: node_output_folder(text); break;
  }
  return 0;
}
