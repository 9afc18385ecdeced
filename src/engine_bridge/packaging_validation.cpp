/*
 * Checks a packaged build in two independent ways: by running its Engine sidecar on throw-away
 * projects, and by inspecting the client's windows and embedded web assets. The Engine check
 * writes a tiny good project and a damaged one into a private folder, runs the sidecar four times
 * in sequence, then compares the good project with the bytes read before the runs. The client
 * check goes from the context view to the window rules and then to the index page and the script
 * it names. Both stop at the first failed check and hand back a text; two flag queries tell the
 * caller which check the command line asks for.
 */
#include "engine_bridge/packaging_validation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/json/json.hpp"
#include "desktop/context.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::packaging_validation {
namespace fs = std::filesystem;
namespace {

// The whole argument must equal the flag, so a form such as flag=value does not count.
bool has_switch(std::span<const std::string> args, std::string_view flag) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a == flag; });
}

// The kernel ends each argument with a NUL, so splitting on it keeps empty arguments and adds no
// extra one at the end. The program name comes first. If the file cannot be opened the list is
// empty, and both flag queries then answer false.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// ---- packaged Engine ---------------------------------------------------------------------

// A minimal FL Studio project: the header chunk (format 0, one channel, 96 PPQ) and an empty
// data chunk.
constexpr unsigned char synthetic_flp[] = {0x46, 0x4C, 0x68, 0x64, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                                           0x00, 0x60, 0x00, 0x46, 0x4C, 0x64, 0x74, 0x00, 0x00, 0x00, 0x00};
// The same first three bytes as the good project, so the file ends inside the four-byte tag of the
// header chunk.
constexpr unsigned char corrupt_flp[] = {0x46, 0x4C, 0x68};

// Sent with the snapshot run and expected back from the compare run, so both uses must stay the
// same constant.
constexpr std::string_view validation_device = "release-sidecar-validation";
constexpr std::string_view validation_fl_studio_version = "24.2.2.4597";

std::string system_text(int err) { return std::strerror(err); }

// A write may take fewer bytes than offered, so the loop goes on from the count done: if 10 of 22
// bytes are taken, the next call offers the 12 from offset 10. An interrupted call is repeated
// with nothing counted. Empty input leaves an empty file.
Status<std::string> write_new_file(const fs::path& path, std::string_view bytes) {
  auto fd = platform::create_new_file(path, 0600);
  if (!fd) return fail(fd.error().message);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd->get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path.string() + ": " + system_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // Closing by hand lets an error reported only at close fail the write. The descriptor is
  // released first so that its owner does not close it a second time.
  if (::close(fd->release()) != 0) return fail(path.string() + ": " + system_text(errno));
  return {};
}

Result<std::string, std::string> read_whole_file(const fs::path& path) {
  auto fd = platform::open_read_nofollow(path);
  if (!fd) return fail(fd.error().message);
  std::string bytes;
  char block[65536];
  for (;;) {
    const auto n = ::read(fd->get(), block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path.string() + ": " + system_text(errno));
    }
    // Zero bytes is the end of the file; a short read is not, so the loop goes on after one.
    if (n == 0) break;
    bytes.append(block, static_cast<std::size_t>(n));
  }
  return bytes;
}

// Added to the doctor and snapshot runs; the compare run goes without them.
const std::vector<std::string> no_default_roots = {"--no-scan-default-vst2-roots", "--no-scan-default-vst3-roots"};

// Serves the good and the damaged project alike, so those two runs differ only in the path.
std::vector<std::string> doctor_args(const fs::path& source) {
  std::vector<std::string> args = {"doctor", source.string()};
  args.insert(args.end(), no_default_roots.begin(), no_default_roots.end());
  return args;
}

// Turns the reader's error into text, which the checks return unchanged as their own failure.
Result<nlohmann::json, std::string> one_json_value(std::string_view text) {
  auto value = json::read<json::Value>(text);
  if (!value) return fail(value.error().to_string());
  return value->tree();
}

// The four Engine runs; the first failure ends them and is returned.
std::optional<std::string> run_engine_checks(const engine::EngineHost& host, const fs::path& flp,
                                             const fs::path& snapshot, const fs::path& corrupt) {
  // Project Doctor must read the synthetic project and report it reproduced exactly.
  auto doctor = engine::run_engine_sidecar(host, doctor_args(flp));
  // An error here means the sidecar did not start; how a started run ended is judged separately on
  // the next line.
  if (!doctor) return doctor.error();
  if (!engine::run_succeeded(*doctor)) return "Packaged Project Doctor returned a failure.";
  auto report = one_json_value(doctor->standard_output);
  if (!report) return report.error();
  // The member is looked up only once it is known to exist, because indexing a mutable JSON object
  // with a missing key would insert a null. The pointer refers into the report and is valid only
  // as long as that is.
  const auto* project = report->is_object() && report->contains("project") ? &(*report)["project"] : nullptr;
  // Only the JSON boolean true passes; the number 1 or the string "true" is refused.
  if (!project || !project->is_object() || !project->contains("exact_roundtrip") ||
      (*project)["exact_roundtrip"] != true)
    return "Packaged Project Doctor did not preserve the synthetic FLP.";

  // A snapshot of the validation device, kept byte for byte for the comparison.
  std::vector<std::string> snapshot_args = {"capability",          "snapshot",
                                            "--device-id",         std::string(validation_device),
                                            "--fl-studio-version", std::string(validation_fl_studio_version),
                                            "--no-inventory-cache"};
  snapshot_args.insert(snapshot_args.end(), no_default_roots.begin(), no_default_roots.end());
  auto captured = engine::run_engine_sidecar(host, snapshot_args);
  if (!captured) return captured.error();
  if (!engine::run_succeeded(*captured)) return "Packaged Capability snapshot returned a failure.";
  // The compare run reads this file, so it has to be written before that run starts.
  if (auto written = write_new_file(snapshot, captured->standard_output); !written) return written.error();

  // The comparison must answer for the device of that snapshot.
  auto compared = engine::run_engine_sidecar(host, {"capability", "compare", flp.string(), snapshot.string()});
  if (!compared) return compared.error();
  if (!engine::run_succeeded(*compared)) return "Packaged Capability compare returned a failure.";
  auto comparison = one_json_value(compared->standard_output);
  if (!comparison) return comparison.error();
  if (!comparison->is_object() || !comparison->contains("device_id") ||
      (*comparison)["device_id"] != std::string(validation_device))
    return "Packaged Capability compare returned the wrong device.";

  // A damaged project must fail, with the Engine's structured payload on standard error.
  auto refused = engine::run_engine_sidecar(host, doctor_args(corrupt));
  if (!refused) return refused.error();
  // The exit code is read directly because a plain success test would also be false for a run
  // without a code, and the two cases need different texts.
  if (refused->exit_code && *refused->exit_code == 0) return "Packaged Project Doctor accepted a corrupt FLP.";
  // Failing in the structured way means ending by itself with a failure code: a crash, or a
  // run ended for its limit, is no such failure whatever it printed first.
  if (!refused->exit_code) return "Packaged Project Doctor returned an unstructured failure.";
  // Standard error that is not JSON fails with the reader's text; JSON without a true error member
  // gets the unstructured failure below.
  auto payload = one_json_value(refused->standard_error);
  if (!payload) return payload.error();
  if (!payload->is_object() || !payload->contains("error") || (*payload)["error"] != true)
    return "Packaged Project Doctor returned an unstructured failure.";
  return std::nullopt;
}

}  // namespace

// Uses the given root, or the system's temporary folder when there is none. Of several failures
// one is returned: a failed closing read comes before a failed Engine check, which comes before a
// changed source project.
CheckResult validate_packaged_engine(const engine::EngineHost& host, const std::optional<fs::path>& temp_root) {
  fs::path root;
  if (temp_root) {
    root = *temp_root;
  } else {
    std::error_code ec;
    root = fs::temp_directory_path(ec);
    if (ec) return fail(ec.message());
  }
  // The throw-away files live in a private folder of their own, created new, so nothing
  // planted in the shared temporary folder can be written through or read back.
  auto folder = platform::TempDir::create(root, "brisel-packaging-validation-");
  if (!folder) return fail(folder.error().message);
  // The three names may carry the same clock value; the different suffixes still keep them apart.
  const fs::path flp = packaging_validation_temp_path(folder->path(), "flp");
  const fs::path snapshot = packaging_validation_temp_path(folder->path(), "json");
  const fs::path corrupt = packaging_validation_temp_path(folder->path(), "corrupt.flp");

  // The array arrives by reference, so sizeof gives its full length (22 and 3 bytes) rather than a
  // pointer's. The explicit length also keeps the NUL bytes inside the data.
  const auto bytes = [](const auto& array) {
    return std::string_view(reinterpret_cast<const char*>(array), sizeof array);
  };
  if (auto written = write_new_file(flp, bytes(synthetic_flp)); !written) {
    (void)folder->release();
    return written;
  }
  if (auto written = write_new_file(corrupt, bytes(corrupt_flp)); !written) {
    (void)folder->release();
    return written;
  }
  // The reference is taken from the disk before any run, so the later comparison sets one file
  // read against another.
  auto reference = read_whole_file(flp);
  if (!reference) {
    (void)folder->release();
    return fail(std::move(reference).error());
  }

  // The outcome is held back rather than returned at once, so that the closing read and the
  // clean-up also happen after a failed check.
  const std::optional<std::string> pending = run_engine_checks(host, flp, snapshot, corrupt);

  // The closing read decides whether the files may go: when it fails they stay for a look.
  auto after = read_whole_file(flp);
  if (!after) {
    (void)folder->release();
    return fail(std::move(after).error());
  }
  // The snapshot does not exist when an earlier run failed, so the results of unlink are ignored.
  for (const auto& path : {flp, snapshot, corrupt}) (void)::unlink(path.c_str());
  (void)folder->remove();
  if (pending) return fail(*pending);
  if (*after != *reference) return fail(std::string("The packaged Engine changed the source FLP."));
  return {};
}

bool has_validate_packaged_engine_flag(std::span<const std::string> args) {
  return has_switch(args, validate_packaged_engine_switch);
}
bool has_validate_client_runtime_flag(std::span<const std::string> args) {
  return has_switch(args, validate_client_runtime_switch);
}
// The temporary argument list lives until the end of the full expression, which covers the whole
// call that views it.
bool has_validate_packaged_engine_flag() { return has_validate_packaged_engine_flag(own_arguments()); }
bool has_validate_client_runtime_flag() { return has_validate_client_runtime_flag(own_arguments()); }

// Only builds a path and creates nothing. The suffix comes without its leading dot: process 4242
// at 1700000000000000000 ns with "corrupt.flp" gives
// "brisel-packaging-validation-4242-1700000000000000000.corrupt.flp". A clock set before 1970
// counts as 0, which keeps a minus sign out of the name.
fs::path packaging_validation_temp_path(const fs::path& folder, std::string_view suffix) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::string name = "brisel-packaging-validation-" + std::to_string(::getpid()) + "-" + std::to_string(nanos) + ".";
  name += suffix;
  return folder / name;
}

// ---- client runtime ----------------------------------------------------------------------

ClientRuntimeContext client_runtime_context(const desktop::AppContext& context,
                                            std::vector<std::string> open_window_labels) {
  ClientRuntimeContext view;
  view.dev_url = context.dev_url;
  view.open_window_labels = std::move(open_window_labels);
  for (const auto& w : context.windows) view.configured_windows.push_back({w.label, w.url});
  // The lookup captures the assets handle by value, not the context. With no assets every key is
  // answered with nothing, which the asset check reports as a missing index.html.
  view.asset = [assets = context.assets](std::string_view key) -> std::optional<std::string> {
    if (!assets) return std::nullopt;
    return assets->get(key);
  };
  return view;
}

// Open windows and configured windows are separate lists, and the main window must be in both: the
// first shows that it was created, the second supplies its start URL. The assets are looked at
// only after all window rules hold.
CheckResult validate_client_runtime_context(const ClientRuntimeContext& context) {
  if (context.dev_url) return fail(std::string("The packaged client still contains a development server URL."));
  const auto& open = context.open_window_labels;
  if (std::find(open.begin(), open.end(), "main") == open.end())
    return fail(std::string("The client application context does not contain the main window."));
  if (std::find(open.begin(), open.end(), "launcher") != open.end())
    return fail(std::string("The client application context contains the launcher window."));
  const auto main = std::find_if(context.configured_windows.begin(), context.configured_windows.end(),
                                 [](const ConfiguredWindow& w) { return w.label == "main"; });
  if (main == context.configured_windows.end())
    return fail(std::string("The client config does not contain the main window."));
  if (main->url.find("frontend-build=") == std::string::npos)
    return fail(std::string("The client start URL does not contain a frontend cache identity."));
  return validate_embedded_client_assets(context.asset);
}

CheckResult validate_embedded_client_assets(
    const std::function<std::optional<std::string>(std::string_view key)>& asset) {
  // An empty function counts as a missing index, so the second lookup below is reached only with a
  // callable one.
  const auto index = asset ? asset("index.html") : std::nullopt;
  if (!index) return fail(std::string("The client application context does not contain index.html."));
  if (!engine::is_valid_utf8(*index)) return fail(std::string("The embedded client index is not UTF-8."));
  constexpr std::string_view marker = "src=\"/assets/";
  const auto at = index->find(marker);
  if (at == std::string::npos)
    return fail(std::string("The embedded client index does not reference its script asset."));
  // Skips the six characters up to and including the slash, because asset keys have no leading
  // slash: src="/assets/app.js" yields the key "assets/app.js". Only the first such reference in
  // the page is followed.
  const auto begin = at + std::string_view("src=\"/").size();
  const auto end = index->find('"', begin);
  if (end == std::string::npos) return fail(std::string("The embedded client script reference is malformed."));
  const std::string reference = index->substr(begin, end - begin);
  const auto script = asset(reference);
  if (!script) return fail("The embedded client script " + reference + " is missing.");
  if (!engine::is_valid_utf8(*script)) return fail(std::string("The embedded client script is not UTF-8."));
  // A plain text search in this one script, so the literal has to survive bundling unchanged and
  // has to be in the script that the index names.
  if (script->find("start_production_sign_in") == std::string::npos)
    return fail(std::string("The embedded client does not contain production identity behavior."));
  // Either text alone is enough to refuse the client.
  if (script->find("Local development session") != std::string::npos ||
      script->find("/v1/auth/development") != std::string::npos)
    return fail(std::string("The embedded client contains development identity behavior."));
  return {};
}

}  // namespace brisel::packaging_validation
