/*
 * Finds an installed FL Studio, runs it to render a project to audio, verifies the result, and
 * gathers the files a capture needs. Discovery lists folders under the program roots and puts each
 * possible executable through the preflight, which checks its path and reads its version. A render
 * is prepared as a command, given to a launcher, then judged by the digest of its source and the
 * content of its output. `FlStudioRenderer` wraps that run for the freeze and translates its
 * failure codes. The parsed product identity is shared, built once and read-only afterwards.
 */
#include "local_freeze/fl_studio_runner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "core/json/json.hpp"
#include "platform/file_version.hpp"
#include "local_freeze/render_completion.hpp"

namespace brisel::json {
namespace fl = brisel::fl_studio_runner;

// This specialization and the next must stand above the first `json::read` of the identity,
// because C++ requires an explicit specialization to be declared before a use that would
// instantiate the template.
template <>
struct RecordTraits<fl::FlStudioDirectoryName> {
  using T = fl::FlStudioDirectoryName;
  static constexpr std::string_view name = "FlStudioDirectoryName";
  static constexpr auto fields =
      std::tuple{field("base", &T::base), field("version_suffix_digits_min", &T::version_suffix_digits_min),
                 field("version_suffix_digits_max", &T::version_suffix_digits_max)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

template <>
struct RecordTraits<fl::FlStudioProductIdentity> {
  using T = fl::FlStudioProductIdentity;
  static constexpr std::string_view name = "FlStudioProductIdentity";
  static constexpr auto fields = std::tuple{field("schema_version", &T::schema_version),
                                            field("product_name", &T::product_name),
                                            field("project_format", &T::project_format),
                                            field("vendor_directory", &T::vendor_directory),
                                            field("executable_candidates", &T::executable_candidates),
                                            field("directory_name", &T::directory_name)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

}  // namespace brisel::json

namespace brisel::fl_studio_runner {

using background_render::BackgroundRenderFailure;
using local_freeze::LocalFreezeFailure;
using local_freeze::LocalFreezeFailureCode;

namespace {

// This text is parsed on first use and must pass every check in `load_fl_studio_product_identity`;
// an edit that breaks one aborts the process there. The order of `executable_candidates` matters:
// discovery tries them in turn within a folder and keeps the first that passes.
constexpr std::string_view identity_document = R"({
  "schema_version": 1,
  "product_name": "FL Studio",
  "project_format": "flp",
  "vendor_directory": "Image-Line",
  "executable_candidates": [
    "FL64.exe",
    "FL.exe"
  ],
  "directory_name": {
    "base": "FL Studio",
    "version_suffix_digits_min": 2,
    "version_suffix_digits_max": 4
  }
}
)";

// Caps the entries looked at in each root, counting those whose names do not match.
constexpr std::size_t max_listing_entries = 128;

// Changes only the bytes A to Z, so the result does not depend on the locale and multi-byte UTF-8
// sequences stay whole.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Exactly one ordinary path component: no separator of either kind, not empty, "." or "..".
bool one_component(std::string_view text) {
  // A null byte is refused too, since a C call such as `lstat` would end the name there. The
  // separator rule also matters to path joining: `operator/` drops its left side when the right
  // side is absolute.
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string_view::npos &&
         text.find('\\') == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

// `path` lies within `root` (both canonical), compared by whole components.
bool within(const fs::path& path, const fs::path& root) {
  // With root `/w/out`, the path `/w/out/a` passes, and so does `/w/out` itself. `/w/out2` fails
  // although its text begins with the root's, and `/w` fails because it runs out of components
  // first.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Resolves links and relative parts, and needs the whole path to exist. For that reason a render's
// output is checked through its directory, not through the file that is still to be written.
std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

FlStudioRunFailure run_failure(std::string_view phase, FlStudioRunFailureCode code) {
  return FlStudioRunFailure{std::string(phase), code};
}

// The lossy text of a path with "/" as "\" and ASCII letters in lower case.
std::string windows_text(const fs::path& path) {
  // Used for comparison and not to open a file, because the conversion to valid UTF-8 can give two
  // different names the same text.
  std::string text = ascii_lower(json::to_valid_utf8(path.string()));
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// Accepts the bare base name, or the base, one space and a run of digits within the bounds. With
// base `FL Studio` and bounds 2 to 4, `FL Studio 21` and `fl studio 2024` match, while `FL Studio
// 2`, `FL Studio 20245` and `FL Studio Beta` do not.
bool directory_name_matches(std::string_view name, const FlStudioDirectoryName& rule) {
  const std::string lower = ascii_lower(name);
  const std::string base = ascii_lower(rule.base);
  if (lower == base) return true;
  if (lower.size() <= base.size() + 1 || lower.compare(0, base.size(), base) != 0 || lower[base.size()] != ' ')
    return false;
  const std::string_view digits = std::string_view(lower).substr(base.size() + 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return digits.size() >= rule.version_suffix_digits_min && digits.size() <= rule.version_suffix_digits_max;
}

// Build numbers compare as numbers, none below any.
int compare_versions(const semver::Version& a, const semver::Version& b) {
  // `stoull` throws on text that is not a number. The versions compared here come from the
  // preflight, which writes the build as a decimal number or leaves it empty.
  auto key = [](const semver::Version& v) {
    return std::tuple{v.major, v.minor, v.patch, !v.build.empty(), v.build.empty() ? 0ull : std::stoull(v.build)};
  };
  const auto ka = key(a), kb = key(b);
  return ka < kb ? -1 : (kb < ka ? 1 : 0);
}

// Follows links, so a link to a regular file counts; a missing path or a failed lookup gives
// false.
bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::string_view built_in_fl_studio_identity_document() { return identity_document; }

// Returns the first broken rule as text. The checks after the read let later code rely on a
// supported schema, non-empty names, single-component folder and file names, and suffix bounds
// where 1 <= min <= max <= 8.
Result<FlStudioProductIdentity, std::string> load_fl_studio_product_identity(std::string_view document) {
  auto read = json::read<FlStudioProductIdentity>(document);
  if (!read) return fail(std::string("generated Engine FL Studio product identity must be valid JSON"));
  const FlStudioProductIdentity& id = *read;
  if (id.schema_version != 1) return fail(std::string("unsupported FL Studio product identity"));
  if (id.product_name.empty()) return fail(std::string("FL Studio product name is empty"));
  if (id.project_format.empty()) return fail(std::string("FL Studio project format is empty"));
  if (id.vendor_directory.empty()) return fail(std::string("FL Studio vendor directory is empty"));
  if (!one_component(id.vendor_directory))
    return fail(std::string("FL Studio vendor directory must be one path component"));
  if (id.executable_candidates.empty()) return fail(std::string("FL Studio executable list is empty"));
  // Compared without regard to ASCII case, so `FL.exe` and `fl.EXE` count as duplicates, in line
  // with how a candidate's name is matched later.
  for (std::size_t i = 0; i < id.executable_candidates.size(); ++i)
    for (std::size_t j = i + 1; j < id.executable_candidates.size(); ++j)
      if (iequals(id.executable_candidates[i], id.executable_candidates[j]))
        return fail(std::string("FL Studio executable names must be unique"));
  for (const std::string& name : id.executable_candidates)
    if (!one_component(name) || !ascii_lower(name).ends_with(".exe"))
      return fail(std::string("FL Studio executable names must be executable path components"));
  const FlStudioDirectoryName& d = id.directory_name;
  if (d.version_suffix_digits_min < 1 || d.version_suffix_digits_max < d.version_suffix_digits_min ||
      d.version_suffix_digits_max > 8)
    return fail(std::string("invalid FL Studio directory suffix bounds"));
  return std::move(*read);
}

// The function-local static is initialized once, even when several threads call first. A failure
// can only come from the built-in text, so there is no caller to report it to and the process
// stops.
const FlStudioProductIdentity& fl_studio_product_identity() {
  static const FlStudioProductIdentity identity = [] {
    auto loaded = load_fl_studio_product_identity(identity_document);
    if (!loaded) {
      std::fprintf(stderr, "internal error: %s\n", loaded.error().c_str());
      std::abort();
    }
    return std::move(*loaded);
  }();
  return identity;
}

// A variable that is not set adds no root, and the order of the variables is kept. With
// `ProgramFiles` set to `/pf`, the root is `/pf/Image-Line`; whether it exists is left to the
// users of the list.
std::vector<fs::path> fl_studio_search_roots(const std::vector<std::string>& variables,
                                             const FlStudioProductIdentity& identity,
                                             const platform::Environment& environment) {
  std::vector<fs::path> roots;
  for (const std::string& name : variables)
    if (auto value = environment.get(name)) roots.push_back(fs::path(std::string(*value)) / identity.vendor_directory);
  return roots;
}

// Checks twice: first the path as written, without touching the disk, then the path with its links
// resolved. The result is the canonical path, so callers go on with the file that was checked and
// not with the name that led to it.
Result<fs::path, FlStudioRunFailure> check_fl_studio_candidate(const fs::path& candidate,
                                                               const std::vector<fs::path>& roots) {
  const auto refused = fail(run_failure("preflight", FlStudioRunFailureCode::installation_missing));
  const FlStudioProductIdentity& identity = fl_studio_product_identity();
  const std::string final_name = candidate.filename().string();
  const bool known = json::to_valid_utf8(final_name) == final_name &&
                     std::any_of(identity.executable_candidates.begin(), identity.executable_candidates.end(),
                                 [&](const std::string& c) { return iequals(c, final_name); });

  const std::string text = windows_text(candidate);
  // `windows_text` has turned both kinds of separator into backslashes, so a network path is
  // caught in either style, before any lookup on disk.
  if (text.starts_with("\\\\") || !candidate.is_absolute()) return refused;
  bool under_root = false;
  for (const fs::path& root : roots) {
    std::string root_text = windows_text(root);
    while (!root_text.empty() && root_text.back() == '\\') root_text.pop_back();
    // The character after the root must be a separator or the end. Otherwise a root ending in
    // `image-line` would also admit a sibling folder named `image-line2`.
    if (text.starts_with(root_text) && (text.size() == root_text.size() || text[root_text.size()] == '\\')) {
      under_root = true;
      break;
    }
  }
  if (!under_root || !known) return refused;

  const auto canonical_candidate = canonical_of(candidate);
  if (!canonical_candidate) return refused;
  bool inside = false;
  // A folder that is a link can pass the text check and still lead elsewhere, so the resolved
  // candidate must lie under a resolved root. A root that does not exist is passed over.
  for (const fs::path& root : roots)
    if (auto canonical_root = canonical_of(root); canonical_root && within(*canonical_candidate, *canonical_root))
      inside = true;
  if (!inside || !names_regular_file(*canonical_candidate)) return refused;
  return *canonical_candidate;
}

Result<FlStudioInstallation, FlStudioRunFailure> preflight_fl_studio_executable(const fs::path& candidate,
                                                                                const std::vector<fs::path>& roots) {
  auto checked = check_fl_studio_candidate(candidate, roots);
  if (!checked) return fail(checked.error());
  const auto info = platform::read_file_version(*checked);
  const auto unverified = fail(run_failure("preflight", FlStudioRunFailureCode::installation_unverified));
  if (!info) return unverified;
  semver::Version version;
  // Each 32-bit half holds two 16-bit numbers. For example, 0x00180002 and 0x000211F5 give 24, 2,
  // 2 and 4597, which becomes version 24.2.2 with build 4597. A revision of zero leaves the build
  // empty.
  version.major = info->file_version_ms >> 16;
  version.minor = info->file_version_ms & 0xffff;
  version.patch = info->file_version_ls >> 16;
  if (const std::uint32_t revision = info->file_version_ls & 0xffff; revision != 0)
    version.build = std::to_string(revision);
  // A file that states major version 0 is treated like one with no version information.
  if (version.major == 0) return unverified;
  return FlStudioInstallation{std::move(*checked), std::move(version)};
}

// Collects at most one installation per folder, sorts them newest first and returns the newest. A
// folder whose executables all fail the preflight drops out without ending the search; the call
// fails when nothing is left or when the newest version is not unique.
Result<FlStudioInstallation, FlStudioRunFailure> discover_fl_studio(const platform::Environment& environment) {
  const FlStudioProductIdentity& identity = fl_studio_product_identity();
  const std::vector<fs::path> roots =
      fl_studio_search_roots({"ProgramFiles", "ProgramFiles(x86)"}, identity, environment);
  std::vector<FlStudioInstallation> found;
  for (const fs::path& root : roots) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    // A root that is missing or cannot be listed is skipped, so the other root can still supply an
    // installation.
    if (ec) continue;
    std::size_t seen = 0;
    for (; it != fs::directory_iterator() && seen < max_listing_entries; it.increment(ec), ++seen) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      const std::string name = json::to_valid_utf8(entry.path().filename().string());
      struct stat st {};
      // `lstat` describes the entry itself and not what it points to; the directory test below
      // relies on this to turn links away.
      if (::lstat(entry.path().c_str(), &st) != 0) continue;
      if (!directory_name_matches(name, identity.directory_name)) continue;
      if (!S_ISDIR(st.st_mode)) continue;  // links and junctions are never followed
      for (const std::string& executable : identity.executable_candidates) {
        auto installation = preflight_fl_studio_executable(root / entry.path().filename() / executable, roots);
        if (installation) {
          found.push_back(std::move(*installation));
          break;
        }
      }
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const FlStudioInstallation& a, const FlStudioInstallation& b) {
    return compare_versions(a.version, b.version) > 0;
  });
  if (found.empty()) return fail(run_failure("fl_discovery", FlStudioRunFailureCode::installation_missing));
  // With two installations of the same newest version there is no ground to prefer one, so the
  // result is a failure and not a pick by listing order. A tie further down the list does not
  // matter.
  if (found.size() >= 2 && compare_versions(found[0].version, found[1].version) == 0)
    return fail(run_failure("fl_discovery", FlStudioRunFailureCode::installation_unverified));
  return std::move(found.front());
}

// ---- the render run ----

background_render::BackgroundRenderOutcome HiddenDisplayLauncher::launch(const BackgroundRenderCommand& command,
                                                                         std::chrono::nanoseconds time_limit,
                                                                         const CancelFlag& cancel) const {
  const render_completion::FlStudioWindowWatchdog watchdog;
  // The options are copied because the default watchdog lives on this stack frame: its address
  // must not end up in the member, and it stays valid until the run below returns. A watchdog set
  // by the owner takes precedence.
  background_render::BackgroundRenderOptions options = options_;
  if (options.watchdog == nullptr) options.watchdog = &watchdog;
  const CancelFlag never{false};
  return background_render::run_background_render(command, std::nullopt, time_limit, cancel, nullptr, &never, options);
}

// `\\?\C:\Music` becomes `C:\Music`. A form without a drive letter and colon after the prefix,
// such as `\\?\UNC\host`, is returned unchanged.
fs::path strip_verbatim_prefix(const fs::path& path) {
  const std::string& text = path.native();
  if (text.size() >= 6 && text.compare(0, 4, "\\\\?\\") == 0 && std::isalpha(static_cast<unsigned char>(text[4])) &&
      text[5] == ':')
    return fs::path(text.substr(4));
  return path;
}

// Both paths are resolved before they are compared, so a link inside the root that leads out of it
// is refused. The root itself is allowed as the directory, and `render_full_mix` uses it that way.
Result<fs::path, FlStudioRunFailure> check_output_directory(const fs::path& output_directory,
                                                            const fs::path& output_root) {
  const auto refused = fail(run_failure("preflight", FlStudioRunFailureCode::invalid_request));
  const auto directory = canonical_of(output_directory);
  if (!directory) return refused;
  const auto root = canonical_of(output_root);
  if (!root) return refused;
  std::error_code ec;
  if (!fs::is_directory(*directory, ec) || !within(*directory, *root)) return refused;
  return *directory;
}

namespace {

std::string_view extension_of(local_freeze::AudioFormat format) {
  switch (format) {
    case local_freeze::AudioFormat::wav: return "wav";
    case local_freeze::AudioFormat::mp3: return "mp3";
    case local_freeze::AudioFormat::ogg: return "ogg";
  }
  return "wav";
}

std::string lossy_text(const fs::path& path) { return json::to_valid_utf8(strip_verbatim_prefix(path).string()); }

}  // namespace

// Validates the whole request and builds the command without starting anything. Project, workspace
// and output directory must already exist, and the project must lie in the workspace once links
// are resolved.
Result<BackgroundRenderCommand, FlStudioRunFailure> prepare_fl_studio_render(const FlStudioInstallation& installation,
                                                                             const FlStudioRenderRequest& request) {
  const auto refused = fail(run_failure("preflight", FlStudioRunFailureCode::invalid_request));
  if (request.required_version && !(*request.required_version == installation.version))
    return fail(run_failure("preflight", FlStudioRunFailureCode::installation_unverified));
  const auto project = canonical_of(request.project);
  if (!project) return refused;
  const auto workspace = canonical_of(request.workspace_root);
  if (!workspace) return refused;
  if (!names_regular_file(*project) || !within(*project, *workspace)) return refused;
  const std::string project_extension = project->extension().string();
  if (!iequals(project_extension, ".flp")) return refused;
  auto directory = check_output_directory(request.output_directory, request.output_root);
  if (!directory) return fail(directory.error());

  const std::string_view extension = extension_of(request.output_format);
  // The extension must match the format exactly, in lower case: `mix.wav` passes for WAV and
  // `mix.WAV` does not. The project's own extension above is compared without regard to case.
  if (!one_component(request.output_file_name) ||
      fs::path(request.output_file_name).extension().string() != "." + std::string(extension))
    return refused;
  const fs::path output_path = *directory / request.output_file_name;
  struct stat st {};
  // The output must not exist yet, so that a file found after the run is not a leftover from an
  // earlier one. `lstat` makes even a dangling link count as existing.
  if (::lstat(output_path.c_str(), &st) == 0) return refused;

  BackgroundRenderCommand command;
  command.program = strip_verbatim_prefix(installation.executable);
  // For `mix.wav` this gives `/Rmix.wav`, `/Ewav`, `/O` joined to the directory, and last the
  // project path. Each option and its value form one argument.
  command.arguments = {"/R" + request.output_file_name, "/E" + std::string(extension), "/O" + lossy_text(*directory),
                       lossy_text(*project)};
  command.output_path = output_path;
  // The guard is set for WAV output from this one version, matched on the full text with its build
  // number. It carries the resolved project path and the digest the source must have.
  if (request.output_format == local_freeze::AudioFormat::wav && installation.version.to_string() == "24.2.2+4597")
    command.source_guard = background_render::RenderSourceGuard{*project, request.expected_source_sha256};
  return command;
}

// Runs in a fixed order: prepare, hash the source, launch, hash the source again, then examine the
// output. The phase in a failure tells which part stopped it: `preflight`, `process` or
// `verification`.
Result<FlStudioRenderOutput, FlStudioRunFailure> run_fl_studio_render(const FlStudioInstallation& installation,
                                                                      const FlStudioRenderRequest& request,
                                                                      const BackgroundLauncher& launcher,
                                                                      const CancelFlag& cancel) {
  auto command = prepare_fl_studio_render(installation, request);
  if (!command) return fail(command.error());
  // A project that cannot be read counts as changed.
  auto source_unchanged = [&] {
    const auto digest = background_render::sha256_file_hex(request.project);
    return digest && *digest == request.expected_source_sha256;
  };
  if (!source_unchanged()) return fail(run_failure("preflight", FlStudioRunFailureCode::project_changed));

  const auto outcome = launcher.launch(*command, request.time_limit, cancel);
  if (!outcome) return fail(run_failure("process", outcome.error()));
  if (!outcome->success) return fail(run_failure("process", FlStudioRunFailureCode::process_failed));

  // Hashed again because the project could change while the render ran, and the output could then
  // not be tied to the expected digest. This comes before the output checks, so a changed source
  // is what gets reported.
  if (!source_unchanged()) return fail(run_failure("verification", FlStudioRunFailureCode::project_changed));
  struct stat st {};
  if (::stat(command->output_path.c_str(), &st) != 0)
    return fail(run_failure("verification", FlStudioRunFailureCode::output_missing));
  // The size is signed, so the test for a positive value also makes the cast to unsigned below
  // exact.
  if (st.st_size <= 0 || !local_freeze::is_valid_audio_output(command->output_path, request.output_format))
    return fail(run_failure("verification", FlStudioRunFailureCode::output_invalid));
  auto digest = background_render::sha256_file_hex(command->output_path);
  if (!digest) return fail(run_failure("verification", FlStudioRunFailureCode::output_invalid));
  return FlStudioRenderOutput{std::move(*digest), static_cast<std::uint64_t>(st.st_size)};
}

// Two output failures merge into `output_mismatch`. Codes without a case of their own, such as a
// missing or unverified installation or an invalid request, come out as `render_failed`.
LocalFreezeFailureCode freeze_code_of(FlStudioRunFailureCode code) {
  switch (code) {
    case BackgroundRenderFailure::timed_out: return LocalFreezeFailureCode::render_timed_out;
    case BackgroundRenderFailure::run_cancelled: return LocalFreezeFailureCode::cancelled;
    case BackgroundRenderFailure::process_failed: return LocalFreezeFailureCode::render_failed;
    case BackgroundRenderFailure::blocked: return LocalFreezeFailureCode::render_blocked;
    case BackgroundRenderFailure::plugin_load_failed: return LocalFreezeFailureCode::render_plugin_load_failed;
    case BackgroundRenderFailure::output_missing:
    case BackgroundRenderFailure::output_invalid: return LocalFreezeFailureCode::output_mismatch;
    case BackgroundRenderFailure::project_changed: return LocalFreezeFailureCode::source_changed;
    default: return LocalFreezeFailureCode::render_failed;
  }
}

// The launcher is kept as a plain pointer and not owned: it must outlive the renderer. Null
// selects the hidden display launcher at each render.
FlStudioRenderer::FlStudioRenderer(FlStudioInstallation installation, std::chrono::nanoseconds time_limit,
                                   std::optional<semver::Version> required_version, const BackgroundLauncher* launcher)
    : installation_(std::move(installation)),
      time_limit_(time_limit),
      required_version_(std::move(required_version)),
      launcher_(launcher) {}

Result<FullMixRender, LocalFreezeFailure> FlStudioRenderer::render_full_mix(const fs::path& project,
                                                                            const std::string& expected_sha256,
                                                                            const fs::path& workspace_root,
                                                                            const fs::path& output_directory,
                                                                            const CancelFlag& cancel) const {
  fs::path name = project.filename();
  // Replaces the last extension only: `song.flp` gives `song.wav` and `my.song.flp` gives
  // `my.song.wav`.
  name.replace_extension("wav");
  const std::string file_name = name.string();
  // The file name becomes part of a command-line argument, so one that is not valid UTF-8 is
  // refused here and not altered on the way.
  if (file_name.empty() || json::to_valid_utf8(file_name) != file_name)
    return fail(local_freeze::failure(LocalFreezeFailureCode::invalid_input, "render"));

  FlStudioRenderRequest request;
  request.project = project;
  request.expected_source_sha256 = expected_sha256;
  request.workspace_root = workspace_root;
  request.output_root = output_directory;
  request.output_directory = output_directory;
  request.output_file_name = file_name;
  request.time_limit = time_limit_;
  request.required_version = required_version_;
  request.output_format = local_freeze::AudioFormat::wav;

  const HiddenDisplayLauncher hidden;
  // `hidden` is a named local and not a temporary, so the reference stays valid for the whole run.
  const BackgroundLauncher& launcher = launcher_ != nullptr ? *launcher_ : hidden;
  auto run = run_fl_studio_render(installation_, request, launcher, cancel);
  if (!run) return fail(local_freeze::failure(freeze_code_of(run.error().code), "render"));
  // The path is built from the directory as the caller gave it, while the render itself wrote
  // through its resolved form.
  return FullMixRender{output_directory / file_name, std::move(run->output_sha256), run->output_bytes};
}

fs::path FlStudioRenderer::executable_path() const { return strip_verbatim_prefix(installation_.executable); }

// ---- the capture programs ----

Result<BridgeRuntime, LocalFreezeFailure> resolve_bridge_runtime(const FlStudioLocator& locator,
                                                                 const platform::Environment& environment,
                                                                 const fs::path& client_folder) {
  const auto unavailable =
      fail(local_freeze::failure(LocalFreezeFailureCode::plan_unavailable, "bridge_runtime_unavailable"));
  std::optional<fs::path> module;
  // The variable decides alone once it is set: if it names no regular file, the result is
  // unavailable and the standard folder is not tried.
  if (auto set = environment.get("BRISEL_BRIDGE_MODULE")) {
    module = fs::path(std::string(*set));
  } else if (auto program_files = environment.get("ProgramFiles")) {
    module = fs::path(std::string(*program_files)) /
             "Common Files/VST3/Brisel Bridge PoC.vst3/Contents/x86_64-win/Brisel Bridge PoC.vst3";
  }
  if (!module || !names_regular_file(*module)) return unavailable;

  fs::path renderer = client_folder / "brisel_renderer";
  // Unlike the module's variable, this one is ignored when it names no regular file, and the
  // renderer beside the client is used.
  if (auto set = environment.get("BRISEL_BRIDGE_RENDERER"); set && names_regular_file(fs::path(std::string(*set))))
    renderer = fs::path(std::string(*set));
  if (!names_regular_file(renderer)) return unavailable;

  // The locator is called last, after both other files are known to exist. An empty locator counts
  // as no FL Studio found.
  const auto fl_studio = locator ? locator() : std::nullopt;
  if (!fl_studio || !names_regular_file(*fl_studio)) return unavailable;
  return BridgeRuntime{std::move(*module), std::move(renderer), *fl_studio};
}

fs::path client_executable_folder() {
  std::error_code ec;
  // On Linux this link names the running program's file. The overload with an error code gives an
  // empty path on failure where the other would throw.
  return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

}  // namespace brisel::fl_studio_runner
