/*
 * Runs the project packaging commands by checking typed arguments, building a "project ..."
 * argument vector and handing it to one shared runner, which turns the Engine's exit, output and
 * diagnostics into a record or a PackagingError. The handoff preparation chains inspect, plan and
 * collect, with each step feeding the next, and has its ZIP written into a fresh folder under the
 * handoff storage. That storage folder on disk is the state which preparation, the sweep at start
 * and the discard share. A marker file lies in the folder from before the Engine writes until the
 * package has been checked, so the sweep has to run before a new preparation begins, or it would
 * take a live one for an interrupted one.
 */
#include "engine_bridge/project_packaging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/ids.hpp"
#include "core/json/json.hpp"
#include "core/text.hpp"
#include "engine_bridge/project_packaging_records.hpp"
#include "platform/known_folders.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::project_packaging {
namespace fs = std::filesystem;
namespace {

// Builds the refusal for an argument that fails a check before the Engine runs. The code stays
// empty; the detail carries the system's reason, the rejected value or a fuller explanation where
// the caller has one.
PackagingError invalid_input(std::string message, std::optional<std::string> detail = std::nullopt) {
  return PackagingError{"invalid_input", std::nullopt, std::move(message), std::move(detail)};
}

// Upper and lower case both count, so a digest passes in either spelling.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The answer when the storage folder or the package no longer resolves to an existing path. A
// second discard of the same package ends here, because the first one removed the file.
PackagingError unavailable_package() {
  return PackagingError{"temporary_package_unavailable", std::nullopt,
                        "The temporary Handoff package is already unavailable.", std::nullopt};
}

// The answer when a path does exist but lies outside the storage folder, has another file name, or
// leads through a folder that cannot be opened without following a link.
PackagingError unsafe_path() {
  return PackagingError{"unsafe_temporary_path", std::nullopt, "Brisel refused to remove an untrusted package path.",
                        std::nullopt};
}

// Covers the storage steps of a preparation: finding the data folder, creating the package folder,
// and creating and later removing the marker. The detail tells which reason applied.
PackagingError prepare_storage_failure(std::string detail) {
  return PackagingError{"temporary_storage_unavailable", std::nullopt,
                        "Brisel could not prepare private temporary storage for this Handoff.", std::move(detail)};
}

// Gives the absolute path with links and ".." resolved. realpath needs the whole path to exist, so
// a missing file and an unreadable folder both come back as nothing, and the caller cannot tell
// them apart.
std::optional<fs::path> resolve_canonical(const fs::path& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return fs::path(buffer);
}

// One packaging run: the record read from standard output on exit 0, otherwise the failure
// the exit code and the Engine's payload call for.
template <class T>
Result<T, PackagingError> run_packaging(const engine::EngineHost& host, const std::vector<std::string>& args,
                                        Result<T, std::string> (*read)(std::string_view)) {
  // An error here means there is no run to look at. A bad exit, a reached time limit and an
  // oversized answer come back as a run and are told apart below, the more specific causes before
  // the general one.
  auto run = engine::run_engine_sidecar(host, args);
  if (!run)
    return fail(PackagingError{"process_start", std::nullopt, "The packaged Brisel Engine could not be started.",
                               engine::shorten(engine::decode_utf8_lossy(run.error()), 1200)});
  // Exit success alone is not enough: output that the reader rejects becomes "malformed_json",
  // with the reader's text as detail.
  if (engine::run_succeeded(*run)) {
    auto record = read(run->standard_output);
    if (!record)
      return fail(PackagingError{"malformed_json", std::nullopt,
                                 "The local Engine returned an unreadable project packaging response.",
                                 std::move(record).error()});
    return std::move(*record);
  }
  // Tested before the exit phrase is used, so that a run the client stopped is reported by its
  // time limit and not as an unexpected exit.
  if (run->time_limit_reached)
    return fail(PackagingError{"process_failure", std::nullopt,
                               "The local Brisel Engine reached its time limit and was stopped.",
                               engine::time_limit_detail(*run->time_limit_reached)});
  if (run->answer_over_cap)
    return fail(PackagingError{"process_failure", std::nullopt, "The local Brisel Engine exited unexpectedly.",
                               engine::answer_over_cap_detail(*run)});
  const std::string exit = engine::exit_phrase(*run);
  // A usable payload passes the Engine's own code and message on to the page and keeps the exit
  // phrase as detail. If the payload is unusable or cannot be read, control falls through to the
  // general failure below.
  if (engine::failure_payload_usable(*run))
    if (auto payload = engine::read_trusted_failure_payload(run->standard_error, true))
      return fail(PackagingError{"engine_failure", std::move(payload->code), std::move(payload->message), exit});
  // The diagnostic's text is left out of the error; its length stands in for it. With a length of
  // 40, the detail is the exit phrase followed by "produced an unstructured diagnostic (40
  // characters)."
  const std::size_t n = engine::diagnostic_length(run->standard_error);
  const std::string detail =
      n == 0 ? exit + " with no diagnostic output."
             : exit + " produced an unstructured diagnostic (" + std::to_string(n) + " characters).";
  return fail(PackagingError{"process_failure", std::nullopt, "The local Brisel Engine exited unexpectedly.",
                             engine::shorten(detail, 1200)});
}

// Why the package that a successful collect reports is not the one asked for, if it is not: a
// regular file (no link) at exactly `package`, of the reported size. The Engine writes paths as
// UTF-8 JSON, so a package folder whose name is not UTF-8 comes back with U+FFFD in its place.
std::optional<std::string> unsound_package(const CollectionResult& result, const fs::path& package) {
  if (result.destination != package.native() && result.destination != text::lossy_utf8(package.native()))
    return "The Engine reported its package at another path than the one asked for.";
  struct stat st {};
  // lstat describes the entry itself, so a link to a regular file fails the next test; stat would
  // have let it through.
  if (::lstat(package.c_str(), &st) != 0)
    return std::string("The Engine's package could not be found: ") + std::strerror(errno) + ".";
  if (!S_ISREG(st.st_mode)) return std::string("The Engine's package is not a regular file.");
  // Catches a package cut short or changed after the report: a file of 900 bytes with a reported
  // 1000 is refused, and both numbers go into the text.
  if (static_cast<std::uint64_t>(st.st_size) != result.artifact_bytes)
    return "The Engine's package holds " + std::to_string(st.st_size) + " bytes, not the " +
           std::to_string(result.artifact_bytes) + " it reported.";
  return std::nullopt;
}

}  // namespace

// The reader passed on fixes the record type of the shared runner, and that is the sole difference
// between the three runners. The arguments are not checked here; the commands do that before they
// build the vector.
Result<ProjectSourceInspection, PackagingError> run_packaging_inspect_engine(const engine::EngineHost& host,
                                                                             const std::vector<std::string>& args) {
  return run_packaging(host, args, &read_project_source_inspection);
}

Result<CollectionPlan, PackagingError> run_packaging_plan_engine(const engine::EngineHost& host,
                                                                 const std::vector<std::string>& args) {
  return run_packaging(host, args, &read_collection_plan);
}

Result<CollectionResult, PackagingError> run_packaging_collect_engine(const engine::EngineHost& host,
                                                                      const std::vector<std::string>& args) {
  return run_packaging(host, args, &read_collection_result);
}

std::string serialize_packaging_error(const PackagingError& error) { return json::write_compact(error); }

// Reduces the JSON reader's error to text, which the runner places in the detail of its
// "malformed_json" failure.
template <class T>
Result<T, std::string> read_document(std::string_view document) {
  auto record = json::read<T>(document);
  if (!record) return fail(record.error().to_string());
  return std::move(*record);
}

Result<ProjectSourceInspection, std::string> read_project_source_inspection(std::string_view document) {
  return read_document<ProjectSourceInspection>(document);
}
Result<CollectionPlan, std::string> read_collection_plan(std::string_view document) {
  return read_document<CollectionPlan>(document);
}
Result<CollectionResult, std::string> read_collection_result(std::string_view document) {
  return read_document<CollectionResult>(document);
}

std::string write_project_source_inspection(const ProjectSourceInspection& inspection) {
  return json::write_compact(inspection);
}
std::string write_collection_plan(const CollectionPlan& plan) { return json::write_compact(plan); }
std::string write_collection_result(const CollectionResult& result) { return json::write_compact(result); }

PackagingError packaging_task_stopped_error(std::string_view task_failure) {
  return PackagingError{"internal", std::nullopt, "Project packaging stopped before the Engine finished.",
                        std::string(task_failure)};
}

// ---- argument checks ---------------------------------------------------------------------

Status<PackagingError> validate_packaging_source(const std::string& path) {
  // One text serves three refusals: a relative path, something other than a regular file, and a
  // wrong extension. A path that cannot be looked up gets its own message with the system's
  // reason.
  constexpr std::string_view refusal = "Choose one FL Studio FLP or ZIP project source.";
  if (!fs::path(path).is_absolute()) return fail(invalid_input(std::string(refusal)));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail(invalid_input("The selected project source could not be opened.", std::strerror(errno)));
  // Needed besides the extension test, since a folder may be named "song.zip" too.
  if (!S_ISREG(st.st_mode)) return fail(invalid_input(std::string(refusal)));
  if (!engine::has_project_source_extension(path)) return fail(invalid_input(std::string(refusal)));
  return {};
}

Status<PackagingError> validate_collection_mode(const std::string& mode) {
  // The mode goes unchanged into the Engine's arguments, so other values stop here and are echoed
  // in the detail.
  if (mode == "preserve-full" || mode == "portable-minimal") return {};
  return fail(invalid_input("Choose a supported collection mode.", mode));
}

Status<PackagingError> validate_collection_output(const std::string& output_kind) {
  if (output_kind == "zip" || output_kind == "folder") return {};
  return fail(invalid_input("Choose a folder or ZIP collection output.", output_kind));
}

// Without an id the vector stays as it is and the Engine gets no selection. Flag and value are
// separate elements, so spaces in an id do not split it. An id that is present but empty is still
// passed.
void push_flp_candidate_args(std::vector<std::string>& args, const std::optional<std::string>& candidate_id) {
  if (!candidate_id) return;
  args.emplace_back("--flp-candidate");
  args.push_back(*candidate_id);
}

// ---- commands ----------------------------------------------------------------------------

Result<PackagingContext, std::string> client_packaging_context() {
  BRISEL_TRY(engine::EngineHost host, engine::engine_host_beside_executable());
  PackagingContext ctx;
  ctx.engine = std::move(host);
  // The folder is looked up when a command calls this, not when the context is built. A failing
  // lookup therefore affects preparing and discarding a handoff, while inspecting, planning and
  // collecting still work.
  ctx.local_app_data_dir = []() -> Result<fs::path, std::string> {
    auto dir = platform::local_data_dir(platform::client_app_id);
    if (!dir) return fail(dir.error().message);
    return *dir;
  };
  return ctx;
}

Result<ProjectSourceInspection, PackagingError> inspect_project_source(const PackagingContext& ctx,
                                                                       const std::string& path) {
  // Has to come before the run, because the path is a positional argument: once known to be
  // absolute it starts with a slash and cannot read as an option.
  BRISEL_TRY_VOID(validate_packaging_source(path));
  return run_packaging_inspect_engine(ctx.engine, {"project", "inspect", path});
}

Result<CollectionPlan, PackagingError> plan_project_collection(const PackagingContext& ctx, const std::string& path,
                                                               const std::string& mode,
                                                               const std::optional<std::string>& candidate_id) {
  // The source is checked before the mode, so when both are wrong the caller hears about the
  // source.
  BRISEL_TRY_VOID(validate_packaging_source(path));
  BRISEL_TRY_VOID(validate_collection_mode(mode));
  std::vector<std::string> args = {"project", "plan", path, "--mode", mode};
  push_flp_candidate_args(args, candidate_id);
  return run_packaging_plan_engine(ctx.engine, args);
}

Result<CollectionResult, PackagingError> collect_project(const PackagingContext& ctx, const std::string& path,
                                                         const std::string& destination, const std::string& mode,
                                                         const std::string& output_kind,
                                                         const std::optional<std::string>& candidate_id,
                                                         const std::string& expected_source_sha256) {
  BRISEL_TRY_VOID(validate_packaging_source(path));
  BRISEL_TRY_VOID(validate_collection_mode(mode));
  BRISEL_TRY_VOID(validate_collection_output(output_kind));
  // A SHA-256 digest is 32 bytes, hence 64 hex digits; 63 digits, or 64 with a "g" among them, are
  // refused. This tests the form alone. The value itself is handed to the Engine as the digest the
  // caller expects of the source.
  if (expected_source_sha256.size() != 64 ||
      !std::all_of(expected_source_sha256.begin(), expected_source_sha256.end(), is_hex_digit))
    return fail(invalid_input("Review the collection plan again before collecting.",
                              "The reviewed source fingerprint is invalid."));
  // The destination is handed to the Engine as a positional argument: only an absolute path
  // can never be taken for one of its options.
  if (!fs::path(destination).is_absolute())
    return fail(invalid_input("Choose a destination folder or ZIP file for the collection.",
                              "The destination must be an absolute path."));
  std::vector<std::string> args = {"project",
                                   "collect",
                                   path,
                                   destination,
                                   "--mode",
                                   mode,
                                   "--output",
                                   output_kind,
                                   "--expected-source-sha256",
                                   expected_source_sha256};
  push_flp_candidate_args(args, candidate_id);
  return run_packaging_collect_engine(ctx.engine, args);
}

Result<CollectionResult, PackagingError> prepare_handoff_package(const PackagingContext& ctx, const std::string& path,
                                                                 const std::optional<std::string>& candidate_id) {
  BRISEL_TRY_VOID(validate_packaging_source(path));
  BRISEL_TRY(ProjectSourceInspection inspection,
             run_packaging_inspect_engine(ctx.engine, {"project", "inspect", path}));

  // Holds the candidate id settled from the fresh inspection. It is passed explicitly to both plan
  // and collect, so that the two runs name the same FLP.
  std::string chosen;
  if (candidate_id) {
    const auto match = std::find_if(inspection.candidates.begin(), inspection.candidates.end(),
                                    [&](const ProjectSourceCandidate& c) { return c.candidate_id == *candidate_id; });
    // The id may stem from an earlier inspection, so it has to appear again in this one before it
    // is used.
    if (match == inspection.candidates.end())
      return fail(PackagingError{"selection_required", "PROJECT_SOURCE_CANDIDATE_NOT_FOUND",
                                 "The selected FLP is no longer present in this project source.", std::nullopt});
    chosen = match->candidate_id;
  } else {
    // No candidates and two or more are both refused here, which also guarantees that front()
    // below has an element.
    if (inspection.candidates.size() != 1)
      return fail(PackagingError{"selection_required", "AMBIGUOUS_PROJECT_SOURCE",
                                 "Choose the FLP inside this project source before sending.",
                                 "Automatic Handoff packaging requires exactly one FLP candidate."});
    chosen = inspection.candidates.front().candidate_id;
  }

  // The plan supplies the source digest that the collect run below passes as its expected value,
  // tying the package to the source as it was planned.
  BRISEL_TRY(CollectionPlan plan,
             run_packaging_plan_engine(
                 ctx.engine, {"project", "plan", path, "--mode", "portable-minimal", "--flp-candidate", chosen}));

  // Calling an empty std::function would throw, so a context without a resolver is turned into an
  // ordinary failure.
  auto local = ctx.local_app_data_dir
                   ? ctx.local_app_data_dir()
                   : Result<fs::path, std::string>(std::unexpected(std::string("no local data folder")));
  if (!local) return fail(prepare_storage_failure(local.error()));
  // A new UUID per preparation keeps parallel preparations out of each other's folders. The sweep
  // also relies on this form of name to recognise package folders.
  const fs::path folder = *local / handoff_storage_folder / ids::uuid_v4();
  if (auto made = platform::create_private_dir(folder); !made)
    return fail(prepare_storage_failure(made.error().message));
  const fs::path marker = folder / handoff_preparing_marker;
  // The marker must exist before the Engine writes anything; otherwise a client that ends midway
  // would leave a folder the sweep cannot recognise. Its presence is the whole message, so the
  // file stays empty and the descriptor closes at once. O_EXCL makes an entry already there an
  // error instead of reusing it.
  if (platform::UniqueFd made(::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      !made) {
    // Saved first, because the system calls made while removing the folder may overwrite errno.
    const int err = errno;
    (void)platform::remove_tree(folder);
    return fail(prepare_storage_failure(std::strerror(err)));
  }

  const fs::path package = folder / handoff_package_file;
  auto result = run_packaging_collect_engine(
      ctx.engine, {"project", "collect", path, package.string(), "--mode", "portable-minimal", "--output", "zip",
                   "--expected-source-sha256", plan.source.sha256, "--flp-candidate", chosen});
  // The folder goes with whatever the Engine had written. The outcome of that removal is ignored,
  // so the caller gets the Engine's failure and not one from the cleanup.
  if (!result) {
    (void)platform::remove_tree(folder);
    return fail(std::move(result).error());
  }
  // The page encrypts and sends the file the answer names: it must be the package asked for,
  // complete as reported.
  if (auto unsound = unsound_package(*result, package)) {
    (void)platform::remove_tree(folder);
    // The page sees the same kind and message as for unreadable output; the detail says what was
    // wrong with the package.
    return fail(PackagingError{"malformed_json", std::nullopt,
                               "The local Engine returned an unreadable project packaging response.",
                               std::move(*unsound)});
  }
  // Comes last, after the package has passed its check: from here on the folder counts as finished
  // and the sweep leaves it alone. If the marker cannot be removed, the preparation has to fail,
  // since the next sweep would delete a package already handed out.
  if (::unlink(marker.c_str()) != 0) {
    const int err = errno;
    (void)platform::remove_tree(folder);
    return fail(prepare_storage_failure(std::strerror(err)));
  }
  // The page hands this path back to send and discard the package: it goes out in its lossless
  // text, not in the Engine's.
  result->destination = text::path_text(package);
  return result;
}

std::size_t sweep_interrupted_handoff_packages(const fs::path& local_data) {
  const fs::path storage = local_data / handoff_storage_folder;
  // With the storage folder absent, opening it sets this error and the loop has no entries, so the
  // sweep returns 0.
  std::error_code ec;
  // Folders are gathered first and removed after the loop, because whether a running directory
  // iterator notices removals is unspecified.
  std::vector<fs::path> interrupted;
  for (const auto& entry : fs::directory_iterator(storage, ec)) {
    std::error_code kind;
    // Other content of the storage folder is passed over. is_directory follows links, so the link
    // test is needed as well to keep a link to a folder out. An entry whose kind cannot be read is
    // skipped too.
    if (!ids::parse_uuid(entry.path().filename().string()) || entry.is_symlink(kind) || !entry.is_directory(kind))
      continue;
    struct stat st {};
    // A finished package has lost its marker and is therefore kept. The marker must be a regular
    // file; a folder or link of that name does not count.
    if (::lstat((entry.path() / handoff_preparing_marker).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      interrupted.push_back(entry.path());
  }
  std::size_t removed = 0;
  // Counts removals that succeeded, not folders found: with three found and one that fails, the
  // result is 2.
  for (const auto& folder : interrupted)
    if (platform::remove_directory_safely(storage, folder)) ++removed;
  return removed;
}

Status<PackagingError> remove_handoff_package_file(const PackagingContext& ctx, const std::string& path) {
  auto local = ctx.local_app_data_dir
                   ? ctx.local_app_data_dir()
                   : Result<fs::path, std::string>(std::unexpected(std::string("no local data folder")));
  if (!local)
    return fail(PackagingError{"temporary_storage_unavailable", std::nullopt,
                               "Brisel temporary Handoff storage is unavailable.", local.error()});
  // Both sides are resolved before they are compared. If the data folder is reached through a
  // link, an unresolved storage path would not match the resolved package path.
  const auto storage = resolve_canonical(*local / handoff_storage_folder);
  if (!storage) return fail(unavailable_package());
  // An empty path gets the same answer as one that no longer exists.
  const auto target = path.empty() ? std::nullopt : resolve_canonical(path);
  if (!target) return fail(unavailable_package());

  // The resolved package must lie below the resolved storage folder, compared component by
  // component, and carry the package file's exact name.
  std::vector<std::string> below;
  {
    // With storage "/d/handoff-packages", a target in "/d/handoff-packages-old" would pass a plain
    // text prefix test, but here the second folder names differ and it is refused. A target that
    // ends before the storage path does is refused as well.
    auto s = storage->begin();
    auto t = target->begin();
    for (; s != storage->end(); ++s, ++t)
      if (t == target->end() || *s != *t) return fail(unsafe_path());
    // Keeps the part below the storage folder: for "/d/handoff-packages/ID/project-handoff.zip"
    // that is "ID" and "project-handoff.zip".
    for (; t != target->end(); ++t) below.push_back(t->string());
  }
  // Nothing is left when the target is the storage folder itself. The name tested is the resolved
  // one, so a link with the right name that points to a file of another name is refused.
  if (below.empty() || (below.back() != handoff_package_file && below.back() != freeze_package_file))
    return fail(unsafe_path());

  // Walk down from the storage folder by descriptors, never following a link, so that a folder
  // swapped for a link after the check cannot send the removal elsewhere.
  platform::UniqueFd dir(::open(storage->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(unavailable_package());
  // Opens the folders and stops before the last component, the file. For "ID" and
  // "project-handoff.zip" it runs once; for a package directly in the storage folder it does not
  // run, and the removal starts from the storage descriptor.
  for (std::size_t i = 0; i + 1 < below.size(); ++i) {
    // Opened relative to the descriptor already held, so renaming a folder higher up does not
    // change where the walk leads.
    platform::UniqueFd next(::openat(dir.get(), below[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(unsafe_path());
    dir = std::move(next);
  }
  // Acts on the name inside the folder just opened. Without flags, unlinkat refuses a directory,
  // and it removes a link itself rather than the link's target.
  if (::unlinkat(dir.get(), below.back().c_str(), 0) != 0)
    return fail(PackagingError{"temporary_cleanup_failed", std::nullopt,
                               "The temporary Handoff package could not be removed.", std::strerror(errno)});
  // The emptied folder goes too; a folder that still holds something stays.
  (void)::rmdir(target->parent_path().c_str());
  // Success stands for the removed package alone; whether its folder could go too does not change
  // the reply.
  return {};
}

Status<PackagingError> discard_handoff_package(const PackagingContext& ctx, const std::string& path) {
  return remove_handoff_package_file(ctx, path);
}

}  // namespace brisel::project_packaging
