#pragma once
// The bridge to the brisel-engine sidecar.
//
// One request is one run: the sidecar beside the client's executable is started with an
// argument vector (never through a shell), both output streams are drained to their end, and
// the exit code is taken. Runs are bounded. A run that outlives its time limit has the Engine's
// whole process group killed and counts as an exit without a code (an unstructured failure for
// every runner family); a collection (`project collect`, which copies a whole project) has a
// limit of its own that fits that work. Output beyond the cap of a stream is read and dropped,
// and the Engine runs on: standard output cut short loses the record, so the run counts as an
// exit without a code; standard error cut short changes nothing for a run that exits with 0
// and makes a failure's payload untrusted (an unstructured failure with the exit code).
//
// On top of the run sit the runner families. Each turns a run into one record read from
// standard output (the caller's reader) or into its module's failure record:
//   packaging  (vectors beginning "project")    -> PackagingError   (project_packaging.hpp)
//   capability (vectors beginning "capability") -> CapabilityError  (capability_errors.hpp)
//   doctor     (vectors beginning "doctor")     -> DoctorError      (doctor_errors.hpp)
//   resolution (vectors beginning "resolution") -> ResolutionRunFailure, which the local freeze
//                                                  turns into its own failure (local_freeze/)
//
// A run blocks its thread until the Engine ends: call it from the blocking pool, never from a
// task thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_bridge/capability_errors.hpp"
#include "core/result.hpp"
#include "core/runtime/cancellation.hpp"
#include "engine_bridge/doctor_errors.hpp"

namespace brisel::engine {

inline constexpr std::string_view sidecar_name = "brisel-engine";

// Where the sidecar lives and how far one run may go.
struct EngineHost {
  std::filesystem::path sidecar_directory;
  std::chrono::milliseconds time_limit{std::chrono::seconds(600)};
  // The limit of `project collect`: it copies every file of a project (samples, stems and
  // renders of many gigabytes, possibly to a slow disk), far more work than any other request.
  std::chrono::milliseconds collect_time_limit{std::chrono::hours(6)};
  std::size_t stream_cap = std::size_t{16} * 1024 * 1024;
};

// The host for the running program: the folder of /proc/self/exe. Fails with a text when the
// executable cannot be determined or has no parent folder.
Result<EngineHost, std::string> engine_host_beside_executable();

// What one run left behind.
struct EngineRun {
  std::optional<std::int32_t> exit_code;  // absent when the Engine ended by a signal or was cut short
  std::string standard_output;
  std::string standard_error;
  bool cut_short = false;  // killed for its time limit, or standard output went past the cap
  // The limit the run reached when it was ended for it.
  std::optional<std::chrono::milliseconds> time_limit_reached;
  bool standard_error_cut = false;  // standard error went past the cap (the rest was dropped)
  // Standard output went past the cap, which ends the run at once: the answer is lost.
  bool answer_over_cap = false;
  // The signal that ended the Engine by itself (not one we sent for a limit).
  std::optional<int> signal;
  std::size_t stream_cap = 0;  // the cap the run had, for the failure texts
};

// Starts the sidecar with exactly `args` (each one argument, unchanged), nothing on standard
// input, the client's environment and working folder, and waits for it. The failure is the
// start failure's text (sidecar missing, not executable, spawn failed).
Result<EngineRun, std::string> run_engine_sidecar(const EngineHost& host, const std::vector<std::string>& args);

// ---- texts -------------------------------------------------------------------------------

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);
// The bytes as UTF-8, each invalid sequence (its maximal ill-formed subpart) replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
// Unicode scalar values in valid UTF-8 text.
std::size_t count_characters(std::string_view utf8);
// The first `n` characters of valid UTF-8 text; shorter text unchanged.
std::string shorten(std::string_view utf8, std::size_t n);
// Valid UTF-8 text without Unicode white space at either end.
std::string_view trim_unicode_whitespace(std::string_view utf8);
// The exit code in decimal, or "without a code".
std::string exit_text(std::optional<std::int32_t> exit_code);
// How the run ended, for failure details: "Engine exit 3", "Engine ended by signal 11" or
// "Engine exit without a code".
std::string exit_phrase(const EngineRun& run);
// "The Engine's answer exceeded 16 MiB." (the run's cap).
std::string answer_over_cap_detail(const EngineRun& run);
// The detail of a run ended at its time limit: it did not exit by itself, and the user is told
// which limit it was ("The Engine was ended after 300 ms without an answer.").
std::string time_limit_detail(std::chrono::milliseconds limit);

// ---- the Engine's failure payload --------------------------------------------------------

struct EngineErrorPayload {
  bool error = false;
  std::optional<std::string> code;
  std::string message;
};

// Reads standard error of a failed run as the payload (decoded lossily, trimmed). `with_code`
// reads the `code` member (packaging); without it a `code` member is skipped like any other.
// Nothing when the text is not such a record or its `error` is not true.
std::optional<EngineErrorPayload> read_trusted_failure_payload(std::string_view standard_error, bool with_code);

// Characters of standard error once decoded and trimmed.
std::size_t diagnostic_length(std::string_view standard_error);

// Whether the last path component ends in ".flp" or ".zip", letters in any case.
bool has_project_source_extension(std::string_view path);

// Whether a run ended with exit code 0 (and was not cut short). Standard error plays no part.
bool run_succeeded(const EngineRun& run);
// Whether standard error of a failed run may be read as the Engine's payload: the run was not
// cut short and its standard error is whole.
bool failure_payload_usable(const EngineRun& run);
// The time limit of a run of `args`.
std::chrono::milliseconds run_time_limit(const EngineHost& host, const std::vector<std::string>& args);

// ---- capability and Project Doctor failure records --------------------------------------

// The failure records of the two families live in their own modules.
using capability::CapabilityError;
using project_doctor::DoctorError;

// JSON forms, members sorted by name: CapabilityError always carries "detail" (null when
// absent); DoctorError leaves it out when absent.
std::string write_capability_error(const CapabilityError& error);
std::string write_doctor_error(const DoctorError& error);

// "--plugin-root", folder for each folder, in order.
std::vector<std::string> plugin_root_args(const std::vector<std::string>& folders);

// The plug-in folder pairs from a copy of the saved folders, or the family's
// preferences_unavailable failure when the copy could not be taken (nothing given).
Result<std::vector<std::string>, CapabilityError> engine_plugin_root_args(
    const std::optional<std::vector<std::string>>& saved_plugin_roots);
Result<std::vector<std::string>, DoctorError> doctor_plugin_root_args(
    const std::optional<std::vector<std::string>>& saved_plugin_roots);

// ---- capability runner -------------------------------------------------------------------

// Runs "capability" + `request_args`; on exit 0 returns standard output for the caller's
// reader, otherwise the family's failure.
Result<std::string, CapabilityError> run_capability_request(const EngineHost& host,
                                                            const std::vector<std::string>& request_args);
CapabilityError capability_malformed_json(std::string reader_error);

// `read` takes the standard output and returns Result<T, E> where E converts to std::string
// (the reader's text, schema rules included).
template <class Read>
auto run_capability_engine(const EngineHost& host, const std::vector<std::string>& request_args, Read&& read)
    -> Result<typename decltype(read(std::string_view{}))::value_type, CapabilityError> {
  BRISEL_TRY(std::string out, run_capability_request(host, request_args));
  auto record = read(std::string_view(out));
  if (!record) return fail(capability_malformed_json(std::string(record.error())));
  return std::move(*record);
}

// ---- Project Doctor runner ---------------------------------------------------------------

// The checks of the source path, the plug-in folders and the run; on exit 0 returns standard
// output for the report reader. `plugin_roots` is asked only after the path checks pass.
Result<std::string, DoctorError> run_project_doctor_request(
    const EngineHost& host, const std::string& path, const std::optional<std::string>& candidate_id,
    const std::function<Result<std::vector<std::string>, DoctorError>()>& plugin_roots);
DoctorError doctor_malformed_json(std::string_view reader_error);

template <class Read>
auto run_project_doctor_engine(const EngineHost& host, const std::string& path,
                               const std::optional<std::string>& candidate_id,
                               const std::function<Result<std::vector<std::string>, DoctorError>()>& plugin_roots,
                               Read&& read)
    -> Result<typename decltype(read(std::string_view{}))::value_type, DoctorError> {
  BRISEL_TRY(std::string out, run_project_doctor_request(host, path, candidate_id, plugin_roots));
  auto record = read(std::string_view(out));
  if (!record) return fail(doctor_malformed_json(std::string(record.error())));
  return std::move(*record);
}

// ---- resolution runner (local freeze) ----------------------------------------------------
//
// Unlike the other families, a resolution run is strict about its bounds: a stream that goes
// one byte past its cap kills the Engine's process group at once, and so does a cancel. Two
// phases drive FL Studio and take the launcher route with a longer limit; every other phase
// runs the sidecar.

inline constexpr std::size_t resolution_stream_cap = 16'777'216;

enum class ResolutionRoute : std::uint8_t { sidecar, launcher };

// Exactly "freeze_prepare" and "mixer_stem_prepare" take the launcher route.
ResolutionRoute resolution_route(std::string_view phase);
// 2100 s on the launcher route, 600 s on the sidecar route.
std::chrono::milliseconds resolution_time_limit(std::string_view phase);

// What a finished run left behind; the runner judges neither the exit code nor the output.
struct EngineProcessOutput {
  std::string stdout_bytes;
  std::optional<std::int32_t> exit_code;  // absent when the Engine ended by a signal
  std::string stderr_bytes;
};

// How a run failed before it finished by itself; the caller adds its phase.
enum class ResolutionRunFailure : std::uint8_t {
  cancelled,        // the cancel flag was seen; the Engine is ended
  timed_out,        // the phase's limit was reached; the Engine is ended
  output_exceeded,  // a stream went past the cap; the Engine is ended
  engine_failure,   // the Engine could not be started, or the run broke off
};

// The hidden-desktop launcher's request and answers, as the launcher route needs them.
struct BackgroundRenderRequest {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::chrono::milliseconds time_limit{0};
  std::size_t output_cap = resolution_stream_cap;
};
enum class BackgroundRenderFailure : std::uint8_t {
  timed_out,
  cancelled,
  output_limit_exceeded,
  launch_failed,
  process_failed,
  output_read_failed,
};
struct BackgroundRenderExit {
  bool success = false;  // the program exited with 0
  std::string stdout_bytes;
  std::string stderr_bytes;
};
using BackgroundRenderLauncher = std::function<Result<BackgroundRenderExit, BackgroundRenderFailure>(
    const BackgroundRenderRequest&, const runtime::CancellationToken&)>;

// The hidden-display launcher: the program on a private display as the root of a job, its two
// streams kept to the cap.
Result<BackgroundRenderExit, BackgroundRenderFailure> run_background_render_with_output(
    const BackgroundRenderRequest& request, const runtime::CancellationToken& cancel);

struct ResolutionHost {
  // The folder of the sidecar and of the launcher route's program ("brisel-engine" beside the
  // client).
  std::filesystem::path engine_directory;
  // Replaces the phase's limit (tests).
  std::optional<std::chrono::milliseconds> time_limit;
  std::size_t stream_cap = resolution_stream_cap;
  BackgroundRenderLauncher launcher = &run_background_render_with_output;
};

// The host for the running program: the Engine beside the client's executable; an unknown
// executable leaves the folder empty, and every run then fails with `engine_failure`.
ResolutionHost resolution_host_beside_executable();

// Runs "brisel-engine" with exactly `args` for one step of the local freeze and waits for it,
// blocking the calling thread.
Result<EngineProcessOutput, ResolutionRunFailure> run_resolution_engine(const ResolutionHost& host,
                                                                        std::vector<std::string> args,
                                                                        const runtime::CancellationToken& cancel,
                                                                        std::string_view phase);

}  // namespace brisel::engine
