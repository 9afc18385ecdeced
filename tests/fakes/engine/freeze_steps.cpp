/*
 * Runs the steps that turn a planned project into captured audio and a portable output folder.
 * freeze_step picks a step by verb. The step reads the private plan, checks that its disposition
 * suits the step and compares inputs with recorded digests before it uses them. The capturing
 * steps run a renderer and FL Studio as child processes and rename the stream files they leave;
 * the building steps gather files and pass them to build_output, which writes the folder and its
 * manifest. A proven freeze takes two calls: prepare-freeze leaves an execution state in the
 * workspace, and finalize-freeze accepts it only for the same plan. Helpers hand back a ready
 * refusal in a variant, which the step returns unchanged.
 */
#include "freeze_steps.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <variant>

// POSIX leaves it to the program to declare this. Both posix_spawn calls pass it on, so children
// inherit the Engine's environment.
extern char** environ;

namespace fake_engine {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Frames per second, used to turn the plan's seconds into the frame count given to FL Studio.
constexpr std::uint32_t sample_rate = 48000;
const char* const plugin_marker_name = "Brisel Bridge PoC.vst3";

// A refusal has status 2 and puts one line of JSON in the last text, while a success has status 0
// and puts its JSON in the middle one. A caller can therefore tell them apart by status alone.
StepAnswer refuse(const std::string& code, const std::string& message) {
  json payload = {{"error", true}, {"code", code}, {"message", message}};
  return StepAnswer{2, "", payload.dump() + "\n"};
}

// An empty file gives an empty string, and only a file that cannot be opened or read gives
// nothing, so callers must test the optional and not the text.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// Creates missing parent folders and, in spite of the name, replaces a file that is already there.
// An error in creating the folders is not looked at here because opening the file then fails and
// the result is false.
bool write_new_file(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Buffered bytes may reach the disk only now. Without the flush, a full disk could go unnoticed
  // until the destructor, after the result was taken.
  out.flush();
  return static_cast<bool>(out);
}

// Writes two lowercase digits for each byte, high half first: 0xaf becomes "af" and 0x05 becomes
// "05". The lowercase form matters, since digests are compared as text and is_hex64 refuses
// capitals.
std::string hex(const unsigned char* digest, unsigned int len) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(digits[digest[i] >> 4]);
    out.push_back(digits[digest[i] & 15]);
  }
  return out;
}

std::string sha256_of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return hex(digest, len);
}

// SHA-256 and size of a file, read in blocks; nothing when it cannot be read.
struct FileDigest {
  // Lowercase hexadecimal, 64 characters long.
  std::string sha256;
  std::uint64_t bytes = 0;
};
// Hashes and counts in one pass, so the size and the digest describe the same bytes. Only one
// block of 64 KiB is in memory at a time, which suits long audio files.
std::optional<FileDigest> digest_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 16);
  FileDigest d;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last block is usually short, and such a read sets the stream's fail state although it
    // delivered bytes. The count decides, not the state: a file of 100000 bytes gives 65536, then
    // 34464, and both are hashed before the loop ends.
    const auto n = in.gcount();
    if (n <= 0) break;
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n));
    d.bytes += static_cast<std::uint64_t>(n);
  }
  // Kept until the context has been freed, so that a read error does not leak it. The digest of a
  // partly read file is then thrown away.
  const bool bad = in.bad();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  if (bad) return std::nullopt;
  d.sha256 = hex(digest, len);
  return d;
}

// With copy_options::none an existing target is an error and is not overwritten. Two output
// entries with the same relative path therefore make the build fail instead of one replacing the
// other.
bool copy_file_to(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  return fs::copy_file(from, to, fs::copy_options::none, ec) && !ec;
}

// An option that was not given and one given as empty look the same to the callers, which refuse
// an empty path or fail to read it.
std::string option(const std::map<std::string, std::string>& options, const std::string& name) {
  auto it = options.find(name);
  return it == options.end() ? std::string() : it->second;
}

// ---- the private plan ----

struct PrivatePlan {
  // By the time a PrivatePlan is handed out, the "standin" and "source_sha256" members have been
  // taken out of this document, as build_output copies it whole into the manifest.
  json plan;  // the public plan document
  // The "standin" member of the private plan: disposition, stems, seconds, speed and perhaps
  // linger. They steer the capture and are not copied into the output.
  json knobs;
  // Digest of the source as it was when planned. Each step that checks it refuses a project whose
  // bytes have changed since.
  std::string source_sha256;
  // These accessors read through const operator[], which adds nothing to the document, so the
  // members they name must be present.
  std::string fingerprint() const { return plan["data"]["plan_fingerprint"].get<std::string>(); }
  std::string disposition() const { return knobs["disposition"].get<std::string>(); }
  const json& units() const { return plan["data"]["units"]; }
};

// A missing path, an unreadable file, malformed JSON and a wrong schema all give the same refusal.
// The members private to this plan are split off here, so the steps see the public document and
// the private values apart.
std::variant<PrivatePlan, StepAnswer> read_private_plan(const std::string& path) {
  const auto invalid = refuse("RESOLUTION_CONTRACT_INVALID", "The private plan could not be read.");
  if (path.empty()) return invalid;
  auto text = read_file(path);
  // With exceptions turned off, malformed text parses to a discarded value, which is no object and
  // so fails the next test just as the null of an unreadable file does.
  json doc = text ? json::parse(*text, nullptr, false) : json();
  if (!doc.is_object() || !doc.contains("standin") || !doc.contains("source_sha256") || !doc.contains("data") ||
      doc.value("schema", "") != "brisel.freeze-plan")
    return invalid;
  PrivatePlan p;
  p.knobs = doc["standin"];
  p.source_sha256 = doc["source_sha256"].get<std::string>();
  // The two members are erased only after they were copied, and before the document is moved. Left
  // in, the source digest would end up in the plan inside the manifest, which states that the
  // public plan does not include it.
  doc.erase("standin");
  doc.erase("source_sha256");
  p.plan = std::move(doc);
  return p;
}

// ---- the capture ----

// A fresh name, which begins with a digest of the workspace so that a test can tell the
// mappings of its own captures from those of others.
std::string fresh_mapping_name(const fs::path& workspace) {
  // Zeroed first, so that the name is still well formed if the random bytes cannot be read.
  unsigned char random[8] = {};
  if (std::FILE* f = std::fopen("/dev/urandom", "rb")) {
    [[maybe_unused]] auto n = std::fread(random, 1, sizeof random, f);
    std::fclose(f);
  }
  // The first 16 digits depend only on the workspace path and the last 16 come from the random
  // bytes, so two captures into one workspace share a prefix but not a name. The result is 49
  // characters long.
  return "/brisel-capture-" + sha256_of(workspace.string()).substr(0, 16) + "-" + hex(random, sizeof random);
}

// Returns the child's process id, or -1 when it could not be started. The first entry must be a
// path, since posix_spawn does not search PATH. The caller has to wait for the child, or it stays
// a zombie while the Engine runs.
pid_t spawn(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Children get /dev/null for all three standard streams, so nothing they print can mix with the
  // JSON that the Engine answers with.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which outlive the call. The list must end with a
  // null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno, so any value other than zero is
  // a failure.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A helper of the capture in a session of its own that never ends by itself, as a program that
// a plug-in starts may be: only whoever ran the Engine can end it.
void leave_lingering_helper(const fs::path& workspace) {
  std::error_code ec;
  // The helper is this same executable, started again in another mode. If its path cannot be found
  // out, the capture goes on without a helper.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A new session also means a new process group, so a signal sent to the Engine's group does not
  // reach the helper.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The workspace is passed as an argument, which ties the running helper to its capture in the
  // process list. The strings are named variables because the argument array points into them.
  const std::string program = self.string(), mode = "--lingering-helper", where = workspace.string();
  char* args[] = {const_cast<char*>(program.c_str()), const_cast<char*>(mode.c_str()), const_cast<char*>(where.c_str()),
                  nullptr};
  // The id is dropped on purpose: nothing here waits for the helper or ends it.
  pid_t pid = -1;
  (void)posix_spawn(&pid, args[0], &actions, &attributes, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
}

// Kills a child and reaps it. SIGKILL cannot be caught, so the wait that follows does not depend
// on the child's cooperation.
void end_process(pid_t pid) {
  // A failed spawn is -1, and kill would take that as every process it may signal, and 0 as the
  // Engine's own process group.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::string number_text(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// Runs one capture session of `streams` streams into `workspace`; returns the stream files in
// order, or the Engine's failure.
std::variant<std::vector<fs::path>, StepAnswer> capture(const fs::path& workspace, std::uint32_t streams,
                                                        const json& knobs, const std::map<std::string, std::string>& o,
                                                        const std::string& project) {
  // Options that were not given become empty paths, which the loop below refuses before any
  // process is started.
  const fs::path renderer = option(o, "--renderer"), fl_studio = option(o, "--fl-studio"),
                 module = option(o, "--bridge-module");
  std::error_code ec;
  for (const fs::path& p : {renderer, fl_studio, module})
    if (p.empty() || !fs::is_regular_file(p, ec))
      return refuse("RESOLUTION_INPUT_INVALID", "A capture needs the renderer, FL Studio and the capture plug-in.");
  // Stream files left from an earlier run would pass the check at the end of this function as if
  // this capture had written them, so only a new or empty folder is accepted.
  if (fs::exists(workspace, ec) && !fs::is_empty(workspace, ec))
    return refuse("RESOLUTION_INPUT_INVALID", "The capture workspace is not empty.");
  // For a folder that already exists this returns false without an error, which is why `ec` is
  // tested and not the result.
  fs::create_directories(workspace, ec);
  if (ec) return refuse("RESOLUTION_INPUT_INVALID", "The capture workspace could not be created.");

  // Started before the capture's own processes, so the helper is left behind even when the capture
  // then fails. A plan without the member leaves none.
  if (knobs.value("linger", false)) leave_lingering_helper(workspace);
  const std::string mapping = fresh_mapping_name(workspace);
  // Seconds times 48000, so 2.5 seconds are 120000 frames. The product is rounded because a cast
  // would cut off a result that falls just below a whole number.
  const auto frames =
      static_cast<std::uint64_t>(std::llround(knobs["seconds"].get<double>() * static_cast<double>(sample_rate)));
  // The renderer starts first and both programs get the same mapping name, through which they find
  // each other. From here on, a way out on failure must also deal with the other process.
  const pid_t capture_renderer = spawn({renderer.string(), mapping, workspace.string(), "0", "10000", "30000"});
  if (capture_renderer <= 0) return refuse("RESOLUTION_RENDER_CAPTURE_FAILED", "The renderer could not be started.");
  const pid_t fl =
      spawn({fl_studio.string(), "/Capture", "--mapping=" + mapping, "--streams=" + std::to_string(streams),
             "--frames=" + std::to_string(frames), "--speed=" + number_text(knobs["speed"].get<double>()),
             "--module=" + module.string(), project});
  if (fl <= 0) {
    // Without its partner the renderer has nothing to capture, so it is ended before the refusal
    // is returned.
    end_process(capture_renderer);
    return refuse("RESOLUTION_RENDER_FL_START_FAILED", "FL Studio could not be started.");
  }

  int renderer_status = 0, fl_status = 0;
  bool renderer_done = false, fl_done = false;
  // Both children are polled in turn, without blocking. Waiting for one of them first would hide a
  // failure of the other. The loop ends well only when both have exited with status 0.
  while (!renderer_done || !fl_done) {
    // The flag keeps a child that was already reaped from being waited for again.
    if (!renderer_done && ::waitpid(capture_renderer, &renderer_status, WNOHANG) == capture_renderer) {
      renderer_done = true;
      if (!WIFEXITED(renderer_status) || WEXITSTATUS(renderer_status) != 0) {
        end_process(fl);
        // Exit status 3 of the renderer is reported as a timeout, and any other failure or a
        // signal as a failed capture. WEXITSTATUS has a meaning only when WIFEXITED holds, hence
        // the double test.
        const bool timed_out = WIFEXITED(renderer_status) && WEXITSTATUS(renderer_status) == 3;
        return refuse(timed_out ? "RESOLUTION_RENDER_CAPTURE_TIMEOUT" : "RESOLUTION_RENDER_CAPTURE_FAILED",
                      "The capture did not complete.");
      }
    }
    if (!fl_done && ::waitpid(fl, &fl_status, WNOHANG) == fl) {
      fl_done = true;
      if (!WIFEXITED(fl_status) || WEXITSTATUS(fl_status) != 0) {
        end_process(capture_renderer);
        // Exit status 4 of FL Studio means that the capture plug-in did not load. Other statuses
        // and signals give the general failure.
        const bool plugin = WIFEXITED(fl_status) && WEXITSTATUS(fl_status) == 4;
        return refuse(plugin ? "RESOLUTION_RENDER_PLUGIN_LOAD_FAILED" : "RESOLUTION_RENDER_FL_FAILED",
                      plugin ? "FL Studio could not load the capture plug-in." : "FL Studio ended during the capture.");
      }
    }
    // Keeps the polling from using a whole processor, at the cost of noticing an exit up to about
    // 5 ms late.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Position i holds stream i, and the callers rely on it to match streams with stems or units.
  // Exit statuses of 0 are not enough: each expected file must be there too.
  std::vector<fs::path> files;
  for (std::uint32_t i = 0; i < streams; ++i) {
    files.push_back(workspace / ("stream-" + std::to_string(i) + ".wav"));
    if (!fs::is_regular_file(files.back(), ec))
      return refuse("RESOLUTION_RENDER_INVALID", "A captured stream is missing.");
  }
  return files;
}

// Gives a stream file its lasting name and takes the digest under that name, so the answer
// describes the file at the path it reports. A failed rename and a failed read give the same
// refusal.
std::variant<FileDigest, StepAnswer> renamed(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  auto d = ec ? std::nullopt : digest_file(to);
  if (!d) return refuse("RESOLUTION_RENDER_INVALID", "A captured stream could not be kept.");
  return *d;
}

// Pads the ordinal to three digits: 7 gives "stem-insert-007-mixer". The longest possible 32-bit
// ordinal needs 29 bytes with the terminator, so the buffer is never too small. portable_build
// expects the "stem-" prefix.
std::string stem_id(std::uint32_t ordinal) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "stem-insert-%03u-mixer", ordinal);
  return buffer;
}

// ---- the portable output ----

json artifact(const std::string& role, const std::string& relative, const FileDigest& d, const std::string& media,
              json unit_id = nullptr, json artifact_id = nullptr, json mapping = nullptr, json ordinal = nullptr,
              json master_fx = nullptr) {
  // Members that do not apply to a file stay in the entry as null and are not left out, so entries
  // of all roles have the same shape.
  return {{"role", role},
          {"relative_path", relative},
          {"byte_length", d.bytes},
          {"sha256", d.sha256},
          {"media_type", media},
          {"unit_id", unit_id},
          {"artifact_id", artifact_id},
          {"mapping_state", mapping},
          {"mixer_insert_ordinal", ordinal},
          {"master_fx_included", master_fx}};
}

// Describes the output by disposition. Any disposition other than the two tested here is described
// as a full render. The playback count is kept for mixer stems only, so two stems give 2 there and
// the other kinds give 0.
json semantics_for(const std::string& disposition, std::uint64_t playback_count) {
  const bool proven = disposition == "executable_proven_freeze";
  const bool mixer = disposition == "executable_mixer_stems";
  return {{"mode", proven  ? "reconstructed_freeze_stems"
                   : mixer ? "mixer_stem_companion"
                           : "full_render_companion"},
          {"live_project_rewritten", proven},
          {"partial_freeze_applied", proven},
          {"original_is_authoritative", true},
          {"full_mix_reference_present", true},
          {"mixer_stem_set_present", proven || mixer},
          {"mixer_stem_session_present", mixer},
          {"mixer_stem_session_playback_count", mixer ? playback_count : 0},
          {"portable_samples_localized", true},
          {"stems_reconstruct_master_mix_exactly", proven},
          {"reconstructed_project_present", proven},
          {"validated_frozen_stem_set_present", proven},
          {"freeze_subset", proven ? json("recipient_aware_dependency_closure_v1") : json(nullptr)},
          {"exact_reconstruction_verified", proven},
          {"unsupported_shapes_fail_closed", proven}};
}

// Copies the files into `output` (which must not exist yet), writes the manifest and answers
// with the build. `files` are (relative path, source file, manifest artifact without digest).
struct OutputFile {
  // Path below the output folder, also written to the manifest as it stands.
  std::string relative;
  // Source of the bytes. An empty path means that the file is made from `content`.
  fs::path from;
  std::string content;  // used when `from` is empty
  std::string role;
  std::string media;
  // Passed to artifact() unchanged; those left out of an initializer become null in the manifest.
  json unit_id = nullptr, artifact_id = nullptr, mapping = nullptr, ordinal = nullptr, master_fx = nullptr;
};

// Creates the folder, then the files, then the manifest, which comes last because it needs the
// digest of each file. A refusal after the folder was made leaves it in place, and a further run
// with the same path is then refused.
StepAnswer build_output(const fs::path& output, const PrivatePlan& plan, const std::vector<OutputFile>& files,
                        const std::vector<std::string>& companions, std::uint64_t playback_count,
                        const std::string& source_sha256, const std::string& project_sha256, json production_freeze) {
  std::error_code ec;
  // symlink_status looks at the link itself, so even a link that points nowhere counts as existing
  // and is refused.
  if (output.empty() || fs::symlink_status(output, ec).type() != fs::file_type::not_found)
    return refuse("RESOLUTION_INPUT_INVALID", "The portable output folder already exists.");
  // Creates one level only, so the parent must exist. A false result without an error means that
  // something took the name since the test above, and that is refused too.
  if (!fs::create_directory(output, ec) || ec)
    return refuse("RESOLUTION_INPUT_INVALID", "The portable output folder could not be created.");
  json artifacts = json::array();
  for (const auto& f : files) {
    const fs::path to = output / f.relative;
    const bool ok = f.from.empty() ? write_new_file(to, f.content) : copy_file_to(f.from, to);
    // The digest is read back from the file in the output, not taken over from the source, so the
    // manifest records what was really written.
    auto d = ok ? digest_file(to) : std::nullopt;
    if (!d) return refuse("PORTABLE_BUILD_VERIFICATION_FAILED", "The portable output could not be written.");
    artifacts.push_back(
        artifact(f.role, f.relative, *d, f.media, f.unit_id, f.artifact_id, f.mapping, f.ordinal, f.master_fx));
  }
  const std::string disposition = plan.disposition();
  const bool proven = disposition == "executable_proven_freeze";
  const json semantics = semantics_for(disposition, playback_count);
  // derived_matches_source_bytes depends on the disposition: a proven freeze delivers a
  // reconstructed project, which differs from the source, while the other kinds deliver a plain
  // copy of it.
  json verification = {{"source_unchanged", true},
                       {"derived_parse_serialize_exact", true},
                       {"derived_matches_source_bytes", !proven},
                       {"unknown_events_preserved", true},
                       {"frozen_artifacts_verified", true},
                       {"manifest_complete", true}};
  // The source digests go into the manifest only. The answer further down carries the same
  // verification flags without them.
  json manifest_verification = {{"source_container_sha256_before", source_sha256},
                                {"source_container_sha256_after", source_sha256},
                                {"source_project_sha256", project_sha256}};
  for (const auto& [k, v] : verification.items()) manifest_verification[k] = v;
  // A proven freeze uses schema version 2 and the other kinds version 1, both here and in the
  // answer, so the two places must be changed together.
  const json manifest = {{"schema", "brisel.portable-build"},
                         {"schema_version", proven ? 2 : 1},
                         {"data",
                          {{"plan", plan.plan},
                           {"semantics", semantics},
                           {"privacy",
                            {{"scope", "plaintext_inside_encrypted_artifact_only"},
                             {"local_paths_included", false},
                             {"public_freeze_plan_includes_source_hash", false}}},
                           {"artifacts", artifacts},
                           {"verification", manifest_verification},
                           {"production_freeze", production_freeze}}}};
  // The manifest is not among its own artifacts, since it cannot contain its own digest. The
  // artifact count in the answer leaves it out as well.
  if (!write_new_file(output / "brisel-portable-manifest.json", manifest.dump()))
    return refuse("PORTABLE_BUILD_VERIFICATION_FAILED", "The portable manifest could not be written.");
  const json build = {
      {"schema", "brisel.portable-build"},
      {"schema_version", proven ? 2 : 1},
      {"data",
       {{"plan_fingerprint", plan.fingerprint()},
        {"artifact_count", artifacts.size()},
        {"trusted", true},
        {"semantics", semantics},
        {"open_ready",
         {{"project_relative_path", "Portable/project.brisel.flp"}, {"companion_relative_paths", companions}}},
        {"verification", verification}}}};
  return StepAnswer{0, build.dump() + "\n", ""};
}

// Accepts exactly the form that hex() gives for a SHA-256. Capitals are refused because the
// digests are compared as plain text.
bool is_hex64(const json& v) {
  if (!v.is_string()) return false;
  const auto s = v.get<std::string>();
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The file an artifact entry names, checked against its size and digest as a real Engine does.
bool artifact_matches(const json& entry) {
  // Types are tested before values are read, as a get of the wrong type throws. A parsed whole
  // number that is not negative is stored as unsigned, so negative or fractional sizes are refused
  // here.
  if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string() ||
      !is_hex64(entry["expected_sha256"]) || !entry.contains("expected_bytes") ||
      !entry["expected_bytes"].is_number_unsigned() || entry.value("media_type", "") != "audio/wav")
    return false;
  auto d = digest_file(entry["path"].get<std::string>());
  return d && d->sha256 == entry["expected_sha256"].get<std::string>() &&
         d->bytes == entry["expected_bytes"].get<std::uint64_t>();
}

// Keeps only the extension of the source: "songs/night.zip" becomes "Original/project.zip", and a
// name without one gets ".flp". The user's own file name does not get into the output.
std::string original_name(const std::string& source) {
  const std::string ext = fs::path(source).extension().string();
  return "Original/project" + (ext.empty() ? std::string(".flp") : ext);
}

// ---- the steps ----

StepAnswer capture_mixer_stems(const std::vector<std::string>& p, const std::map<std::string, std::string>& o) {
  // In all steps p[2] is the project or source, and in the building steps p[3] is the output
  // folder. The count is checked first because those entries are then read without a test.
  if (p.size() != 3) return refuse("RESOLUTION_INPUT_INVALID", "capture-mixer-stems takes one project.");
  auto read = read_private_plan(option(o, "--private-plan"));
  // The reference below points into `read`, which therefore has to live as long as the step.
  if (auto* f = std::get_if<StepAnswer>(&read)) return *f;
  const auto& plan = std::get<PrivatePlan>(read);
  if (plan.disposition() != "executable_mixer_stems")
    return refuse("RESOLUTION_PLAN_UNSUPPORTED", "The plan does not capture mixer stems.");
  const fs::path workspace = option(o, "--workspace");
  const auto stems = plan.knobs["stems"].get<std::uint32_t>();
  // One stream more than there are stems: stream 0 is the full mix and streams 1 to `stems` are
  // the mixer inserts. Two stems need three streams.
  auto captured = capture(workspace, stems + 1, plan.knobs, o, p[2]);
  if (auto* f = std::get_if<StepAnswer>(&captured)) return *f;
  const auto& files = std::get<std::vector<fs::path>>(captured);

  auto full = renamed(files[0], workspace / "full-mix.wav");
  if (auto* f = std::get_if<StepAnswer>(&full)) return *f;
  json outputs = json::array();
  // k is both the stream's position and the insert's ordinal, so stream 1 becomes
  // "stem-insert-001-mixer". Starting at 0 would take the full mix for a stem.
  for (std::uint32_t k = 1; k <= stems; ++k) {
    const std::string id = stem_id(k);
    const fs::path to = workspace / (id + ".wav");
    auto d = renamed(files[k], to);
    if (auto* f = std::get_if<StepAnswer>(&d)) return *f;
    const auto& digest = std::get<FileDigest>(d);
    // portable_build accepts a stem only under exactly this relative path built from its id, so
    // both places must agree.
    outputs.push_back({{"artifact_id", id},
                       {"path", to.string()},
                       {"sha256", digest.sha256},
                       {"byte_length", digest.bytes},
                       {"output_relative_path", "Portable/Stems/" + id + ".wav"},
                       {"mixer_insert_ordinal", k}});
  }
  const auto& mix = std::get<FileDigest>(full);
  const json doc = {
      {"schema", "brisel.mixer-stem-capture"},
      {"schema_version", 2},
      {"data",
       {{"plan_fingerprint", plan.fingerprint()},
        {"master_fx_included", false},
        {"outputs", outputs},
        {"full_mix",
         {{"path", (workspace / "full-mix.wav").string()}, {"sha256", mix.sha256}, {"byte_length", mix.bytes}}},
        {"render_session_count", 1}}}};
  return StepAnswer{0, doc.dump() + "\n", ""};
}

// The first half of a proven freeze: captures one stem for each unit and writes the reconstructed
// project and the state that finalize-freeze needs. It builds no output folder.
StepAnswer prepare_freeze(const std::vector<std::string>& p, const std::map<std::string, std::string>& o) {
  if (p.size() != 3) return refuse("RESOLUTION_INPUT_INVALID", "prepare-freeze takes one project.");
  auto read = read_private_plan(option(o, "--private-plan"));
  if (auto* f = std::get_if<StepAnswer>(&read)) return *f;
  const auto& plan = std::get<PrivatePlan>(read);
  if (plan.disposition() != "executable_proven_freeze")
    return refuse("RESOLUTION_PLAN_UNSUPPORTED", "The plan is no proven freeze.");
  // Read whole and not just hashed, because the reconstructed project is made from these bytes.
  auto project = read_file(p[2]);
  if (!project) return refuse("RESOLUTION_SOURCE_INVALID", "The project could not be read.");
  // Compared before the capture starts, so that no rendering is spent on a project that the plan
  // no longer describes.
  if (sha256_of(*project) != plan.source_sha256)
    return refuse("RESOLUTION_SOURCE_CHANGED", "The project changed since it was planned.");
  const fs::path workspace = option(o, "--workspace");
  const json& units = plan.units();
  // Unlike the mixer capture there is no extra stream here: the full mix is handed to
  // finalize-freeze as a file of its own.
  auto captured = capture(workspace, static_cast<std::uint32_t>(units.size()), plan.knobs, o, p[2]);
  if (auto* f = std::get_if<StepAnswer>(&captured)) return *f;
  const auto& files = std::get<std::vector<fs::path>>(captured);

  json stems = json::array();
  std::string frozen_lines;
  // Unit k belongs to stream k. The stems are recorded in the same order, and finalize-freeze
  // compares them with the units by position.
  for (std::size_t k = 0; k < units.size(); ++k) {
    const std::string unit_id = units[k]["unit_id"].get<std::string>();
    const fs::path to = workspace / (unit_id + ".wav");
    auto d = renamed(files[k], to);
    if (auto* f = std::get_if<StepAnswer>(&d)) return *f;
    const auto& digest = std::get<FileDigest>(d);
    stems.push_back(
        {{"unit_id", unit_id}, {"path", to.string()}, {"sha256", digest.sha256}, {"byte_length", digest.bytes}});
    // One line for each unit, appended to the project's bytes below. It holds the stem's digest,
    // so different audio gives a different reconstructed project.
    frozen_lines += "frozen " + unit_id + " " + digest.sha256 + "\n";
  }
  // The reconstructed project: the source's events with a frozen stem in place of each closure.
  const fs::path reconstructed = workspace / "reconstructed.flp";
  // The only link between the two halves of the freeze. It holds paths into the workspace, so the
  // workspace must be kept until finalize-freeze has run.
  const fs::path state = workspace / "execution.json";
  if (!write_new_file(reconstructed, *project + frozen_lines) ||
      !write_new_file(state, json{{"plan_fingerprint", plan.fingerprint()},
                                  {"source_sha256", plan.source_sha256},
                                  {"reconstructed_project", reconstructed.string()},
                                  {"stems", stems}}
                                 .dump()))
    return refuse("RESOLUTION_CONTRACT_INVALID", "The execution state could not be written.");
  // The status tells the caller that a full mix is still to be supplied before the freeze can be
  // finalized.
  const json doc = {{"schema", "brisel.production-freeze-execution"},
                    {"schema_version", 3},
                    {"data",
                     {{"status", "awaiting_final_render"},
                      {"subset", "reconstructed_freeze_stems"},
                      {"plan_fingerprint", plan.fingerprint()},
                      {"state_path", state.string()},
                      {"reconstructed_project_path", reconstructed.string()},
                      {"mapped_stem_count", units.size()}}}};
  return StepAnswer{0, doc.dump() + "\n", ""};
}

// The second half of a proven freeze. It renders nothing: it checks that project, state, stems and
// full mix still belong together and then builds the output.
StepAnswer finalize_freeze(const std::vector<std::string>& p, const std::map<std::string, std::string>& o) {
  if (p.size() != 4) return refuse("RESOLUTION_INPUT_INVALID", "finalize-freeze takes a project and an output folder.");
  auto read = read_private_plan(option(o, "--private-plan"));
  if (auto* f = std::get_if<StepAnswer>(&read)) return *f;
  const auto& plan = std::get<PrivatePlan>(read);
  if (plan.disposition() != "executable_proven_freeze")
    return refuse("RESOLUTION_PLAN_UNSUPPORTED", "The plan is no proven freeze.");
  // Checked again although prepare-freeze did so, because the project can change between the two
  // calls. The bytes are not needed here, so a digest is enough.
  auto project = digest_file(p[2]);
  if (!project) return refuse("RESOLUTION_SOURCE_INVALID", "The project could not be read.");
  if (project->sha256 != plan.source_sha256)
    return refuse("RESOLUTION_SOURCE_CHANGED", "The project changed since it was planned.");
  auto state_text = read_file(option(o, "--execution-state"));
  const json state = state_text ? json::parse(*state_text, nullptr, false) : json();
  // The fingerprint ties the state to this plan, so a state from another freeze is refused. The
  // equal count is what lets the loop below index stems by unit.
  if (!state.is_object() || state.value("plan_fingerprint", "") != plan.fingerprint() || !state.contains("stems") ||
      !state["stems"].is_array() || state["stems"].size() != plan.units().size())
    return refuse("RESOLUTION_CONTRACT_INVALID", "The execution state does not belong to this plan.");
  const fs::path full_mix = option(o, "--frozen-full-mix");
  auto wav = read_file(full_mix);
  // 44 bytes are the size of a plain PCM WAV header. Testing the size first also keeps the
  // comparison at offset 8 inside the text, as it would throw beyond its end.
  if (!wav || wav->size() < 44 || wav->compare(0, 4, "RIFF") != 0 || wav->compare(8, 4, "WAVE") != 0)
    return refuse("RESOLUTION_RENDER_INVALID", "The frozen full mix is no WAV file.");

  std::vector<OutputFile> files = {
      {"Portable/project.brisel.flp", state.value("reconstructed_project", ""), "", "portable_project",
       "application/x-fl-studio-project"},
      {original_name(p[2]), p[2], "", "original_project", "application/x-fl-studio-project"}};
  std::vector<std::string> companions;
  for (std::size_t k = 0; k < plan.units().size(); ++k) {
    const json& unit = plan.units()[k];
    const json& stem = state["stems"][k];
    // The ids must agree at each position, and the stem is hashed again, so a stem that was
    // changed or swapped after the capture is refused.
    if (stem.value("unit_id", "") != unit["unit_id"] || !artifact_matches({{"path", stem["path"]},
                                                                           {"expected_sha256", stem["sha256"]},
                                                                           {"expected_bytes", stem["byte_length"]},
                                                                           {"media_type", "audio/wav"}}))
      return refuse("RESOLUTION_ARTIFACT_INVALID", "A frozen stem does not match the execution state.");
    const std::string relative = unit["output_relative_path"].get<std::string>();
    // Here the file comes from the workspace path in the state, while its place in the output
    // comes from the plan.
    files.push_back({relative, stem["path"].get<std::string>(), "", "frozen_stem", "audio/wav", unit["unit_id"]});
    companions.push_back(relative);
  }
  // Added after the stems, so the reference mix is the last of the companions.
  files.push_back({"Portable/Reference/full-mix.wav", full_mix, "", "full_mix_reference", "audio/wav"});
  companions.push_back("Portable/Reference/full-mix.wav");
  const json production = {
      {"subset", "reconstructed_freeze_stems"}, {"mapped_stem_count", plan.units().size()}, {"status", "finalized"}};
  // There is no stem session in a freeze, so the playback count is 0. The two digests are equal at
  // this point, as the check above has shown.
  return build_output(p[3], plan, files, companions, 0, plan.source_sha256, project->sha256, production);
}

// Builds the output for full renders and mixer stems from audio described in a frozen-artifacts
// document. The project is delivered unchanged in both cases.
StepAnswer portable_build(const std::vector<std::string>& p, const std::map<std::string, std::string>& o) {
  if (p.size() != 4) return refuse("RESOLUTION_INPUT_INVALID", "portable-build takes a source and an output folder.");
  auto read = read_private_plan(option(o, "--private-plan"));
  if (auto* f = std::get_if<StepAnswer>(&read)) return *f;
  const auto& plan = std::get<PrivatePlan>(read);
  const std::string disposition = plan.disposition();
  const bool mixer = disposition == "executable_mixer_stems";
  if (!mixer && disposition != "executable_full_render")
    return refuse("RESOLUTION_PLAN_UNSUPPORTED", "The plan is built by finalize-freeze.");
  auto source = digest_file(p[2]);
  if (!source) return refuse("RESOLUTION_SOURCE_INVALID", "The project source could not be read.");
  if (source->sha256 != plan.source_sha256)
    return refuse("RESOLUTION_SOURCE_CHANGED", "The source changed since it was planned.");

  auto text = read_file(option(o, "--frozen-artifacts"));
  const json doc = text ? json::parse(*text, nullptr, false) : json();
  const auto invalid = refuse("RESOLUTION_CONTRACT_INVALID", "The frozen artifacts do not belong to this plan.");
  // Mixer stems come with schema version 2 of this document and a full render with version 1, so a
  // document of the other kind is refused even if its fingerprint fits. An empty list is refused
  // because entry 0 is read next.
  if (!doc.is_object() || doc.value("schema", "") != "brisel.frozen-artifacts" ||
      doc.value("schema_version", 0) != (mixer ? 2 : 1) || !doc.contains("data") || !doc["data"].is_object() ||
      doc["data"].value("plan_fingerprint", "") != plan.fingerprint() || !doc["data"].contains("artifacts") ||
      !doc["data"]["artifacts"].is_array() || doc["data"]["artifacts"].empty())
    return invalid;
  const json& entries = doc["data"]["artifacts"];
  // The plan's first unit stands for the full mix, and entry 0 has to be its file. The place in
  // the output is taken from the plan.
  const json& unit = plan.units().at(0);
  const std::string unit_path = unit["output_relative_path"].get<std::string>();
  if (entries[0].value("unit_id", "") != unit["unit_id"].get<std::string>()) return invalid;
  if (!mixer && entries.size() != 1) return invalid;
  // All files are checked before the output folder is created, so a wrong digest leaves nothing
  // behind.
  for (const auto& e : entries)
    if (!artifact_matches(e))
      return refuse("RESOLUTION_ARTIFACT_INVALID", "A frozen artifact does not match its digest.");

  // The source is listed twice: once as the project to open and once as the untouched original.
  std::vector<OutputFile> files = {
      {"Portable/project.brisel.flp", p[2], "", "portable_project", "application/x-fl-studio-project"},
      {original_name(p[2]), p[2], "", "original_project", "application/x-fl-studio-project"},
      {unit_path, entries[0]["path"].get<std::string>(), "", "full_mix_reference", "audio/wav", unit["unit_id"]}};
  std::vector<std::string> companions = {unit_path};
  json session = json::array();
  if (mixer) {
    if (entries[0].value("role", "") != "full_mix_reference") return invalid;
    std::set<std::string> seen;
    // Entry 0 is the full mix and was handled above. Only the entries after it are stems.
    for (std::size_t i = 1; i < entries.size(); ++i) {
      const json& e = entries[i];
      const std::string id = e.value("artifact_id", "");
      // Ids must be unique, and each fixes its own path: "stem-insert-001-mixer" has to be at
      // "Portable/Stems/stem-insert-001-mixer.wav". The default of true for master_fx_included
      // means that an entry without that member is refused, not taken as false.
      if (e.value("role", "") != "mixer_stem" || id.rfind("stem-", 0) != 0 || !seen.insert(id).second ||
          e.value("output_relative_path", "") != "Portable/Stems/" + id + ".wav" ||
          e.value("mapping_state", "") != "mapped" || !e.contains("mixer_insert_ordinal") ||
          !e["mixer_insert_ordinal"].is_number_unsigned() || e.value("master_fx_included", true) != false)
        return invalid;
      const std::string relative = e["output_relative_path"].get<std::string>();
      files.push_back({relative, e["path"].get<std::string>(), "", "mixer_stem", "audio/wav", nullptr, id, "mapped",
                       e["mixer_insert_ordinal"], false});
      companions.push_back(relative);
      session.push_back({{"artifact_id", id}, {"path", relative}});
    }
    // A mixer build with only the full mix is refused, as its session would have nothing to play.
    if (session.empty()) return invalid;
    // This file has no source path, so build_output writes the given text. It lists the stems in
    // the order of the entries.
    files.push_back({"Portable/mixer-stem-session.json",
                     {},
                     json{{"playback", session}}.dump(),
                     "mixer_stem_session",
                     "application/json"});
  }
  // The session size is the number of stems, and 0 for a full render, where the session stays
  // empty. The final null marks that no production freeze took place.
  return build_output(p[3], plan, files, companions, session.size(), source->sha256, source->sha256, nullptr);
}

}  // namespace

// Checks the given members and lays them over the defaults: {"stems": 3} gives a full render with
// 3 stems, 1.0 seconds and speed 0.0. One unknown name or bad value refuses the whole object, so a
// misspelled member is not silently ignored.
std::optional<json> read_standin_knobs(const json& member) {
  if (!member.is_object()) return std::nullopt;
  json knobs = standin_defaults("executable_full_render");
  static const std::set<std::string> dispositions = {"ready_live", "unavailable", "executable_full_render",
                                                     "executable_mixer_stems", "executable_proven_freeze"};
  for (const auto& [key, value] : member.items()) {
    if (key == "disposition") {
      if (!value.is_string() || !dispositions.count(value.get<std::string>())) return std::nullopt;
    } else if (key == "stems") {
      // The type is tested first, because a negative number read as unsigned would wrap to a huge
      // one. Both 1 and 126 are accepted.
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() < 1 || value.get<std::uint64_t>() > 126)
        return std::nullopt;
    } else if (key == "seconds") {
      // Zero is refused and 3600 is accepted, so a capture has at most 172800000 frames for each
      // stream.
      if (!value.is_number() || value.get<double>() <= 0 || value.get<double>() > 3600) return std::nullopt;
    } else if (key == "speed") {
      // Unlike seconds, a speed of 0 is accepted; it is also the default.
      if (!value.is_number() || value.get<double>() < 0) return std::nullopt;
    } else if (key == "linger") {
      if (!value.is_boolean()) return std::nullopt;
    } else {
      return std::nullopt;
    }
    // Reached only by a member that passed its check. linger has no default and is present only
    // when given, which is why capture() reads it with a fallback of false.
    knobs[key] = value;
  }
  return knobs;
}

// Holds each member that the steps read without a fallback. The disposition is taken as given and
// is not checked here.
json standin_defaults(const std::string& disposition) {
  return {{"disposition", disposition}, {"stems", 2}, {"seconds", 1.0}, {"speed", 0.0}};
}

// The full render is the fallback, so an unknown disposition also gets "full_render" and not an
// error.
std::string action_for_disposition(const std::string& d) {
  if (d == "executable_mixer_stems") return "render_original_environment";
  if (d == "executable_proven_freeze") return "freeze_closure";
  if (d == "ready_live") return "keep_live";
  if (d == "unavailable") return "unavailable";
  return "full_render";
}

// The names are the same as the modes in semantics_for, so a plan and its build agree. A
// disposition that produces no audio, or an unknown one, gives null.
json subset_for_disposition(const std::string& d) {
  if (d == "executable_full_render") return "full_render_companion";
  if (d == "executable_mixer_stems") return "mixer_stem_companion";
  if (d == "executable_proven_freeze") return "reconstructed_freeze_stems";
  return nullptr;
}

// Has to list the same verbs as freeze_step below; a verb added to only one of them is not run as
// intended.
bool is_freeze_step(const std::string& verb) {
  return verb == "prepare-freeze" || verb == "capture-mixer-stems" || verb == "finalize-freeze" ||
         verb == "portable-build";
}

// The last line takes whatever verb is left, so a caller must ask is_freeze_step first, or an
// unknown verb would run as a portable build.
StepAnswer freeze_step(const std::string& verb, const std::vector<std::string>& positional,
                       const std::map<std::string, std::string>& options) {
  if (verb == "capture-mixer-stems") return capture_mixer_stems(positional, options);
  if (verb == "prepare-freeze") return prepare_freeze(positional, options);
  if (verb == "finalize-freeze") return finalize_freeze(positional, options);
  return portable_build(positional, options);
}

}  // namespace fake_engine
