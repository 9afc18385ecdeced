// The Engine bridge: the sidecar run, the texts that come back from it, the failure payload and
// the capability and Project Doctor runner families.

#include "engine_bridge/engine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "background_render/background_render.hpp"
#include "core/json/json.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"

namespace brisel::engine {
namespace {
// The payload as the capability and Project Doctor runners read it: without `code`.
struct EngineErrorMessage {
  bool error = false;
  std::string message;
};
}  // namespace
}  // namespace brisel::engine

namespace brisel::json {

// Both payload records have to be specialised here, before the later functions instantiate
// `json::read` on them, and the specialisations must stand in namespace `brisel::json`, which is
// why `brisel::engine` is closed and opened again around them.
template <>
struct RecordTraits<engine::EngineErrorPayload> {
  using T = engine::EngineErrorPayload;
  static constexpr std::string_view name = "EngineErrorPayload";
  static constexpr auto fields =
      std::tuple{field("error", &T::error), field("code", &T::code), field("message", &T::message)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};

// With `code` left out of the member list, a `code` the Engine does send counts as an unknown
// member, so its type or value cannot make this read fail.
template <>
struct RecordTraits<engine::EngineErrorMessage> {
  using T = engine::EngineErrorMessage;
  static constexpr std::string_view name = "EngineErrorPayload";
  static constexpr auto fields = std::tuple{field("error", &T::error), field("message", &T::message)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};

}  // namespace brisel::json

namespace brisel::engine {
namespace {

// U+FFFD in UTF-8. It takes three bytes, so decoded text can be longer than its input.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `at`, or the length of its maximal
// ill-formed subpart negated (at least 1 byte is always consumed).
int sequence_length(std::string_view s, std::size_t at) {
  // The caller must pass an `at` below the size of `s`, since this byte is read before anything is
  // checked.
  const auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) return 1;
  int need = 0;
  // These bounds apply to the second byte only; bytes after it may be anything from 80 to BF. The
  // branches below narrow them for the lead bytes that need it.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII, so they reach
  // the final `else`.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    // A second byte below A0 after E0 would be an overlong form of a character that fits in two
    // bytes.
    need = 2, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    // Stopping at 9F after ED keeps out the surrogates U+D800 to U+DFFF, which well-formed UTF-8
    // may not hold.
    need = 2, hi = 0x9F;
  } else if (b0 == 0xF0) {
    // A second byte below 90 after F0 would be an overlong form of a character below U+10000.
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    // F4 followed by more than 8F would pass U+10FFFF, the last code point.
    need = 3, hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so one byte is given
    // up at a time.
    return -1;
  }
  int got = 1;
  for (int k = 0; k < need; ++k) {
    // Input that ends inside a sequence reports what was there: E2 82 at the end of the text
    // returns -2.
    if (at + got >= s.size()) return -got;
    const auto b = static_cast<unsigned char>(s[at + got]);
    const unsigned char l = k == 0 ? lo : 0x80;
    const unsigned char h = k == 0 ? hi : 0xBF;
    // The byte that does not fit is not counted, so the caller looks at it again as a possible
    // start. For E2 41 the result is -1 and the 41 survives as the letter A.
    if (b < l || b > h) return -got;
    ++got;
  }
  return got;
}

// Only meaningful with a positive `len` that `sequence_length` returned for the same position;
// nothing is checked again here.
char32_t decode_at(std::string_view s, std::size_t at, int len) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  if (len == 1) return b0;
  // The shift leaves just the payload bits of the lead byte: 1F for two bytes, 0F for three, 07
  // for four. E3 80 80 starts as 3 and, after two shifts by six, becomes U+3000.
  char32_t cp = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3F);
  return cp;
}

// Takes code points, not bytes: 85 and A0 also occur as continuation bytes, so testing raw bytes
// would cut characters apart. The zero-width space U+200B is not in the set and is therefore not
// trimmed.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// Empty input counts as valid. The same sequence rules serve the lossy decoder, so text that
// passes here comes out of `decode_utf8_lossy` unchanged.
bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const int len = sequence_length(bytes, at);
    if (len <= 0) return false;
    at += static_cast<std::size_t>(len);
  }
  return true;
}

// The result is always well-formed, which `count_characters` and `shorten` rely on. Each
// ill-formed stretch, as `sequence_length` measures it, becomes one replacement character: E2 82
// 41 turns into U+FFFD followed by A.
std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const int len = sequence_length(bytes, at);
    if (len > 0) {
      out.append(bytes.substr(at, static_cast<std::size_t>(len)));
      at += static_cast<std::size_t>(len);
    } else {
      out.append(replacement);
      // The negated length is at least 1, so the loop moves on even over bytes that start nothing.
      at += static_cast<std::size_t>(-len);
    }
  }
  return out;
}

// Counts the bytes that are not continuation bytes, which equals the number of code points only if
// the text is well-formed. Callers with raw bytes should decode them first.
std::size_t count_characters(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Keeps at most `n` code points and never cuts inside one. The limit is in characters, so the
// result may hold more than `n` bytes.
std::string shorten(std::string_view utf8, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < utf8.size(); ++at) {
    if ((static_cast<unsigned char>(utf8[at]) & 0xC0) != 0x80) {
      // The cut falls on the lead byte of character `n` + 1, once the whole of character `n` has
      // been passed. For "aéb" and 2, that is the b at byte 3, and the three bytes of "aé" are
      // returned.
      if (seen == n) return std::string(utf8.substr(0, at));
      ++seen;
    }
  }
  return std::string(utf8);
}

// The result is a view into the argument, so the text must outlive it. Trimming stops at the first
// character that is not white space, and also at an ill-formed sequence.
std::string_view trim_unicode_whitespace(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    const int len = sequence_length(utf8, begin);
    if (len <= 0 || !is_white_space(decode_at(utf8, begin, len))) break;
    begin += static_cast<std::size_t>(len);
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    // UTF-8 cannot be read backwards directly, so this steps back over continuation bytes to the
    // likely lead byte and then checks the sequence forwards.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
    const int len = sequence_length(utf8, start);
    // The sequence must end exactly at `end`. Without that test, stray continuation bytes after a
    // white space character would be trimmed along with it.
    if (len <= 0 || start + static_cast<std::size_t>(len) != end || !is_white_space(decode_at(utf8, start, len))) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

std::string time_limit_detail(std::chrono::milliseconds limit) {
  // Whole seconds are written as such and everything else in milliseconds: 600000 gives "600 s",
  // 1500 gives "1500 ms".
  const auto ms = limit.count();
  return "The Engine was ended after " +
         (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") + " without an answer.";
}

std::string exit_text(std::optional<std::int32_t> exit_code) {
  return exit_code ? std::to_string(*exit_code) : std::string("without a code");
}

std::string exit_phrase(const EngineRun& run) {
  // The signal is named first, because a process that a signal ended has no exit code of its own
  // to report.
  if (run.signal) return "Engine ended by signal " + std::to_string(*run.signal);
  return "Engine exit " + exit_text(run.exit_code);
}

std::string answer_over_cap_detail(const EngineRun& run) {
  const std::size_t cap = run.stream_cap;
  // Only an exact multiple of 2^20 is given in MiB, so the text never rounds: 8388608 reads "8
  // MiB", 1000000 reads "1000000 bytes".
  const std::string size =
      cap % (std::size_t{1} << 20) == 0 ? std::to_string(cap >> 20) + " MiB" : std::to_string(cap) + " bytes";
  return "The Engine's answer exceeded " + size + ".";
}

// ---- failure payload and records ---------------------------------------------------------

std::optional<EngineErrorPayload> read_trusted_failure_payload(std::string_view standard_error, bool with_code) {
  // Decoding first means that a bad byte inside the message costs one replacement character, not
  // the whole payload. The string needs a name because `text` is a view into it.
  const std::string decoded = decode_utf8_lossy(standard_error);
  const std::string_view text = trim_unicode_whitespace(decoded);
  if (with_code) {
    auto payload = json::read<EngineErrorPayload>(text);
    // JSON that parses is still refused unless its `error` is true. Callers get the same empty
    // answer for that as for unreadable text, and fall back to describing the exit.
    if (!payload || !payload->error) return std::nullopt;
    return std::move(*payload);
  }
  auto payload = json::read<EngineErrorMessage>(text);
  if (!payload || !payload->error) return std::nullopt;
  // `code` is empty here whether or not the Engine sent one, so a caller that needs it must pass
  // `with_code`.
  return EngineErrorPayload{true, std::nullopt, std::move(payload->message)};
}

// Both writers go through the same call; whether an absent `detail` is written as null or left out
// is settled by the record traits alone.
std::string write_capability_error(const CapabilityError& error) { return json::write_canonical(error); }
std::string write_doctor_error(const DoctorError& error) { return json::write_canonical(error); }

// ---- the run -----------------------------------------------------------------------------

Result<EngineHost, std::string> engine_host_beside_executable() {
  char buffer[PATH_MAX];
  // `readlink` does not end the text with a null, so the path below is built from the returned
  // length.
  const auto n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n < 0) return fail(std::string("the client executable could not be determined: ") + std::strerror(errno));
  const std::filesystem::path exe(std::string(buffer, static_cast<std::size_t>(n)));
  // The second test catches the root directory, whose `parent_path` is itself.
  if (!exe.has_parent_path() || exe.parent_path() == exe) return fail(std::string("client executable has no parent"));
  EngineHost host;
  host.sidecar_directory = exe.parent_path();
  return host;
}

// An error here means that the run could not be made at all. A time limit, an answer over the cap,
// a signal or a non-zero exit comes back as a value, so callers must test `run_succeeded` before
// using the output.
Result<EngineRun, std::string> run_engine_sidecar(const EngineHost& host, const std::vector<std::string>& args) {
  // With an empty folder the joined path would be the bare sidecar name, with no directory to look
  // in.
  if (host.sidecar_directory.empty()) return fail(std::string("the Engine sidecar folder is unknown"));
  platform::Command command;
  command.program = host.sidecar_directory / std::string(sidecar_name);
  command.args = args;
  command.environment = platform::Environment::current();
  platform::RunOptions options;
  options.output_limit = host.stream_cap;
  // An answer past the cap is lost: the run ends then rather than at its time limit. Standard
  // error past it is drained and dropped, and cannot spoil an answer.
  options.kill_on_stdout_limit = true;
  // The answer is complete once the Engine itself has exited; a helper it left behind holding
  // its pipes must not turn that answer into a failure at the time limit.
  options.stop_reading_at_exit = true;
  options.time_limit = run_time_limit(host, args);
  // Nothing the Engine starts outlives its run, nor this client.
  options.contain = true;
  auto ran = platform::run_process(command, options);
  if (!ran) return fail(ran.error().message);
  EngineRun run;
  run.stream_cap = host.stream_cap;
  // Set when the run was stopped from this side. The exit code and signal are then withheld, since
  // they would describe the kill and not the Engine's own ending.
  run.cut_short = ran->timed_out || ran->cancelled || ran->stdout_truncated;
  if (ran->timed_out) run.time_limit_reached = options.time_limit;
  // The time limit and a cancel take precedence over the cap, so a run is not reported as both
  // late and too long.
  run.answer_over_cap = ran->stdout_truncated && !ran->timed_out && !ran->cancelled;
  if (ran->signal && !run.cut_short) run.signal = ran->signal;
  // Kept apart from `cut_short`: too much standard error does not spoil a good answer, but it does
  // make a failure payload unfit to read.
  run.standard_error_cut = ran->stderr_truncated;
  if (ran->exit_code && !run.cut_short) run.exit_code = static_cast<std::int32_t>(*ran->exit_code);
  // The bytes are handed over even from a run that was cut short, where they may be only part of
  // an answer.
  run.standard_output = std::move(ran->stdout_bytes);
  run.standard_error = std::move(ran->stderr_bytes);
  return run;
}

bool run_succeeded(const EngineRun& run) { return !run.cut_short && run.exit_code && *run.exit_code == 0; }

// A payload cut off part way must not be read as the Engine's message. The exit code is not looked
// at, so callers ask this after `run_succeeded` has said no.
bool failure_payload_usable(const EngineRun& run) { return !run.cut_short && !run.standard_error_cut; }

std::chrono::milliseconds run_time_limit(const EngineHost& host, const std::vector<std::string>& args) {
  // Only the first two arguments decide. The capability and Project Doctor runners put their own
  // word first and therefore get the ordinary limit.
  if (args.size() >= 2 && args[0] == "project" && args[1] == "collect") return host.collect_time_limit;
  return host.time_limit;
}

std::size_t diagnostic_length(std::string_view standard_error) {
  // The decoded temporary lives until the end of this full expression, so the trimmed view stays
  // valid while it is counted. Output of nothing but white space counts as 0.
  return count_characters(trim_unicode_whitespace(decode_utf8_lossy(standard_error)));
}

// ---- plug-in folders ---------------------------------------------------------------------

std::vector<std::string> plugin_root_args(const std::vector<std::string>& folders) {
  // Each folder becomes two arguments, the option and then the path, in the order given. An empty
  // list yields no arguments.
  std::vector<std::string> args;
  args.reserve(folders.size() * 2);
  for (const auto& folder : folders) {
    args.emplace_back("--plugin-root");
    args.push_back(text::path_from_text(folder).native());  // saved in the lossless text
  }
  return args;
}

Result<std::vector<std::string>, CapabilityError> engine_plugin_root_args(
    const std::optional<std::vector<std::string>>& saved_plugin_roots) {
  // Absent and empty differ: no value means the folders could not be loaded and fails the request,
  // while an empty list is a valid setting and adds no arguments.
  if (!saved_plugin_roots)
    return fail(
        CapabilityError{"preferences_unavailable", "The saved plugin folders could not be loaded.", std::nullopt});
  return plugin_root_args(*saved_plugin_roots);
}

Result<std::vector<std::string>, DoctorError> doctor_plugin_root_args(
    const std::optional<std::vector<std::string>>& saved_plugin_roots) {
  if (!saved_plugin_roots)
    return fail(DoctorError{"preferences_unavailable",
                            "The saved plugin folders could not be loaded for Project Doctor.", std::nullopt});
  return plugin_root_args(*saved_plugin_roots);
}

// ---- capability runner -------------------------------------------------------------------

CapabilityError capability_malformed_json(std::string reader_error) {
  return CapabilityError{"malformed_json", "The local Capability Engine returned unreadable structured data.",
                         std::move(reader_error)};
}

// Returns the Engine's standard output as it came, without parsing it. The failure tests run from
// the most specific cause to the least, and their order matters: the first two cover runs stopped
// from this side, whose standard error must not be taken for the Engine's own account.
Result<std::string, CapabilityError> run_capability_request(const EngineHost& host,
                                                            const std::vector<std::string>& request_args) {
  std::vector<std::string> args;
  args.reserve(request_args.size() + 1);
  args.emplace_back("capability");
  args.insert(args.end(), request_args.begin(), request_args.end());
  auto run = run_engine_sidecar(host, args);
  if (!run)
    return fail(CapabilityError{"engine_not_found", "The packaged Brisel Engine could not be started.",
                                shorten(decode_utf8_lossy(run.error()), 2000)});
  if (run_succeeded(*run)) return std::move(run->standard_output);
  if (run->time_limit_reached)
    return fail(CapabilityError{"process_failure",
                                "The local Capability Engine reached its time limit and was stopped.",
                                time_limit_detail(*run->time_limit_reached)});
  if (run->answer_over_cap)
    return fail(CapabilityError{"process_failure", "The local Capability Engine exited unexpectedly.",
                                answer_over_cap_detail(*run)});
  if (failure_payload_usable(*run))
    if (auto payload = read_trusted_failure_payload(run->standard_error, false))
      return fail(CapabilityError{"engine_failure", "The local Capability Engine could not complete this request.",
                                  shorten(payload->message, 2000)});
  // Reached when there is no usable payload. Exit code 3 reads "Engine exit code: Some(3)"; no
  // code and signal 9 reads "Engine exit code: None (ended by signal 9)".
  return fail(CapabilityError{
      "process_failure", "The local Capability Engine exited unexpectedly.",
      "Engine exit code: " + (run->exit_code ? "Some(" + std::to_string(*run->exit_code) + ")" : std::string("None")) +
          (run->signal ? " (ended by signal " + std::to_string(*run->signal) + ")" : std::string())});
}

// ---- Project Doctor runner ---------------------------------------------------------------

DoctorError doctor_malformed_json(std::string_view reader_error) {
  return DoctorError{"malformed_json", "The local engine returned an unreadable Project Doctor report.",
                     "JSON decoding failed: " + std::string(reader_error)};
}

// Checks the path before anything else, so a bad choice is answered without asking for the plug-in
// folders or starting the Engine. Success is the raw report text, not yet parsed.
Result<std::string, DoctorError> run_project_doctor_request(
    const EngineHost& host, const std::string& path, const std::optional<std::string>& candidate_id,
    const std::function<Result<std::vector<std::string>, DoctorError>()>& plugin_roots) {
  // The path is handed over as a positional argument; a relative one could read as an option.
  if (!std::filesystem::path(path).is_absolute())
    return fail(
        DoctorError{"invalid_input", "The selected project could not be opened.", path + ": the path is not absolute"});
  // `stat` follows symbolic links, so a link to a regular project file is accepted and a link to a
  // folder is treated as a folder.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail(
        DoctorError{"invalid_input", "The selected project could not be opened.", path + ": " + std::strerror(errno)});
  // Tested before the regular-file check so that a folder gets its own message; the next test then
  // catches pipes, sockets and devices.
  if (S_ISDIR(st.st_mode))
    return fail(DoctorError{"invalid_input", "Choose an FL Studio project file, not a folder.", path});
  if (!S_ISREG(st.st_mode))
    return fail(DoctorError{"invalid_input", "Choose an FL Studio project file: this is not a regular file.", path});
  if (!has_project_source_extension(path))
    return fail(DoctorError{"invalid_input", "Project Doctor accepts .flp files and .zip project sources.", path});
  std::vector<std::string> roots;
  // An empty function means no plug-in folders. A failure from it ends the request with its own
  // `DoctorError`.
  if (plugin_roots) {
    BRISEL_TRY(roots, plugin_roots());
  }
  // The path directly follows the command word; the candidate option and the plug-in folders come
  // after it.
  std::vector<std::string> args = {"doctor", path};
  if (candidate_id) {
    args.emplace_back("--flp-candidate");
    args.push_back(*candidate_id);
  }
  args.insert(args.end(), roots.begin(), roots.end());

  auto run = run_engine_sidecar(host, args);
  if (!run)
    return fail(DoctorError{"engine_not_found", "The packaged Brisel Engine could not be started.",
                            shorten(decode_utf8_lossy(run.error()), 1200)});
  if (run_succeeded(*run)) return std::move(run->standard_output);
  if (run->time_limit_reached)
    return fail(DoctorError{"process_failure",
                            "The local Project Doctor process reached its time limit and was stopped.",
                            time_limit_detail(*run->time_limit_reached)});
  if (run->answer_over_cap)
    return fail(DoctorError{"process_failure", "The local Project Doctor process exited unexpectedly.",
                            answer_over_cap_detail(*run)});
  const std::string exit = exit_phrase(*run);
  if (failure_payload_usable(*run))
    if (auto payload = read_trusted_failure_payload(run->standard_error, false))
      return fail(
          DoctorError{"engine_failure", "Project Doctor could not analyze this FLP.", exit + ": " + payload->message});
  // Standard error that is not a payload is reported by its length only, and its text is not
  // copied into the record. Exit code 3 with 42 characters gives "Engine exit 3 produced
  // unstructured diagnostic output (42 characters)."
  const std::size_t n = diagnostic_length(run->standard_error);
  const std::string detail =
      n == 0 ? exit + " with no diagnostic output."
             : exit + " produced unstructured diagnostic output (" + std::to_string(n) + " characters).";
  return fail(
      DoctorError{"process_failure", "The local Project Doctor process exited unexpectedly.", shorten(detail, 1200)});
}

bool has_project_source_extension(std::string_view path) {
  // Only the last path component is examined, so a dot in a folder name does not count:
  // "/my.flp/song" has no extension.
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  // A dot at the start marks a hidden file and not an extension, so ".flp" is refused. The length
  // test leaves exactly three bytes to compare.
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot - 1 != 3) return false;
  std::string ext(name.substr(dot + 1));
  // Folds ASCII letters by hand, independent of the locale, so "Song.FLP" is accepted.
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "flp" || ext == "zip";
}

// ---- resolution runner -------------------------------------------------------------------

ResolutionRoute resolution_route(std::string_view phase) {
  // Any phase not named here, an unknown one included, goes to the sidecar.
  return phase == "freeze_prepare" || phase == "mixer_stem_prepare" ? ResolutionRoute::launcher
                                                                    : ResolutionRoute::sidecar;
}

std::chrono::milliseconds resolution_time_limit(std::string_view phase) {
  // The default is 35 minutes on the launcher and 10 on the sidecar; a limit set in the host
  // replaces either.
  return resolution_route(phase) == ResolutionRoute::launcher ? std::chrono::seconds(2100) : std::chrono::seconds(600);
}

Result<BackgroundRenderExit, BackgroundRenderFailure> run_background_render_with_output(
    const BackgroundRenderRequest& request, const runtime::CancellationToken& cancel) {
  namespace br = background_render;
  // The callback below holds a reference to this flag. Declared before the registration, it is
  // destroyed after it; swapping the two would leave the registration alive with a dangling
  // reference.
  br::CancelFlag cancelled{false};
  const runtime::CancelRegistration registration = cancel.on_cancel([&cancelled] { cancelled = true; });
  const br::BackgroundRenderRequest launch{request.program, request.args, {}, std::nullopt};
  auto output =
      br::run_background_render_with_output(launch, std::nullopt, request.time_limit, cancelled, request.output_cap);
  if (!output) {
    // Translates the launcher's failures into this module's own enumeration. A reason not listed
    // becomes `process_failed`, so a new one compiles without being told apart.
    switch (output.error()) {
      case br::BackgroundRenderFailure::timed_out: return fail(BackgroundRenderFailure::timed_out);
      case br::BackgroundRenderFailure::run_cancelled: return fail(BackgroundRenderFailure::cancelled);
      case br::BackgroundRenderFailure::output_limit_exceeded:
        return fail(BackgroundRenderFailure::output_limit_exceeded);
      case br::BackgroundRenderFailure::launch_failed: return fail(BackgroundRenderFailure::launch_failed);
      default: return fail(BackgroundRenderFailure::process_failed);
    }
  }
  return BackgroundRenderExit{output->success, std::move(output->stdout_bytes), std::move(output->stderr_bytes)};
}

ResolutionHost resolution_host_beside_executable() {
  ResolutionHost host;
  // The reason for a failed lookup is dropped here. Both resolution routes answer an empty
  // `engine_directory` with `engine_failure`.
  if (auto beside = engine_host_beside_executable()) host.engine_directory = std::move(beside->sidecar_directory);
  return host;
}

namespace {

Result<EngineProcessOutput, ResolutionRunFailure> run_on_launcher(const ResolutionHost& host,
                                                                  std::vector<std::string> args,
                                                                  const runtime::CancellationToken& cancel,
                                                                  std::chrono::milliseconds limit) {
  if (host.engine_directory.empty()) return fail(ResolutionRunFailure::engine_failure);
  const std::filesystem::path program = host.engine_directory / std::string(sidecar_name);
  struct stat st {};
  // The program is checked before the launcher is called, so a missing Engine is told at once. A
  // link to a regular file passes, as `stat` follows it.
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(ResolutionRunFailure::engine_failure);
  if (!host.launcher) return fail(ResolutionRunFailure::engine_failure);
  BackgroundRenderRequest request{program, std::move(args), limit, host.stream_cap};
  auto ran = host.launcher(request, cancel);
  if (!ran) {
    // `launch_failed` and `process_failed` both end up as `engine_failure`, so the caller cannot
    // tell them apart.
    switch (ran.error()) {
      case BackgroundRenderFailure::timed_out: return fail(ResolutionRunFailure::timed_out);
      case BackgroundRenderFailure::cancelled: return fail(ResolutionRunFailure::cancelled);
      case BackgroundRenderFailure::output_limit_exceeded: return fail(ResolutionRunFailure::output_exceeded);
      default: return fail(ResolutionRunFailure::engine_failure);
    }
  }
  // The launcher keeps no exit code but success.
  return EngineProcessOutput{std::move(ran->stdout_bytes), ran->success ? 0 : 1, std::move(ran->stderr_bytes)};
}

}  // namespace

// A non-zero exit is not a failure here: it comes back as output with its code, and the caller
// must judge it. Failures are kept for runs that gave no complete result.
Result<EngineProcessOutput, ResolutionRunFailure> run_resolution_engine(const ResolutionHost& host,
                                                                        std::vector<std::string> args,
                                                                        const runtime::CancellationToken& cancel,
                                                                        std::string_view phase) {
  const auto limit = host.time_limit.value_or(resolution_time_limit(phase));
  if (resolution_route(phase) == ResolutionRoute::launcher)
    return run_on_launcher(host, std::move(args), cancel, limit);
  // Saves starting a process for a step that is already cancelled. The launcher route has returned
  // by now and passes the token on instead.
  if (cancel.is_cancelled()) return fail(ResolutionRunFailure::cancelled);
  if (host.engine_directory.empty()) return fail(ResolutionRunFailure::engine_failure);
  platform::Command command;
  command.program = host.engine_directory / std::string(sidecar_name);
  command.args = std::move(args);
  command.environment = platform::Environment::current();
  platform::RunOptions options;
  options.output_limit = host.stream_cap;
  // Differs from `run_engine_sidecar`, which ends the run for standard output alone and lets
  // standard error overflow.
  options.kill_on_output_limit = true;
  options.time_limit = limit;
  options.cancel = cancel;
  // Nothing the Engine starts outlives its step, nor this client.
  options.contain = true;
  auto ran = platform::run_process(command, options);
  if (!ran) return fail(ResolutionRunFailure::engine_failure);
  // A kill for one reason can race another; the cancel is the user's and wins.
  if (ran->cancelled) return fail(ResolutionRunFailure::cancelled);
  // Tested before the time limit, so a run flagged with both is reported as too much output.
  if (ran->output_limit_exceeded) return fail(ResolutionRunFailure::output_exceeded);
  if (ran->timed_out) return fail(ResolutionRunFailure::timed_out);
  EngineProcessOutput out;
  // Without an exit code, as when a signal ended the Engine, the field keeps the default that
  // `EngineProcessOutput` gives it.
  if (ran->exit_code) out.exit_code = static_cast<std::int32_t>(*ran->exit_code);
  out.stdout_bytes = std::move(ran->stdout_bytes);
  out.stderr_bytes = std::move(ran->stderr_bytes);
  return out;
}

}  // namespace brisel::engine
