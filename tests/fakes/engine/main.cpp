// brisel-engine stand-in.
//
// Without a scenario it answers like a correct Engine: it inspects FLP and ZIP sources, plans
// and collects them (writing a real ZIP or folder at the destination), runs Project Doctor on
// FLP files (refusing damaged ones with a structured failure on standard error), answers the
// capability requests, reviews and plans resolutions and runs the freeze steps (freeze_steps.hpp).
//
// Project Doctor reads the events of an FLP as the UTF-8 lines of its "FLdt" chunk, line n being
// event n: "version <v>", "tempo <bpm>", "key <root> <mode>", "plugin <format> <name>",
// "sample <path>", "insert <index> <name>", "slot <insert> <plugin event>", "route <from> <to>
// <kind>". A plug-in is "exact" when a file of its name lies in a --plugin-root folder, a sample
// "available" when its path (relative to the project) exists. Capability snapshots are schema 2
// with one "configured-<n>" root per --plugin-root and no path anywhere; the inventory's scan
// state is kept under $XDG_STATE_HOME/brisel-engine-stand-in.
//
// A test chooses the behaviour through a scenario file named by BRISEL_ENGINE_SCENARIO:
//
//   {
//     "log": "/abs/argv.log",            one JSON array of the arguments appended per run
//     "rules": [{
//       "match": ["project", "inspect"],  fnmatch patterns for the leading arguments
//       "builtin": true,                  answer as a correct Engine, then apply what follows
//       "exit_code": 3,                   replaces the exit code
//       "signal": 9,                      end by this signal instead (no exit code)
//       "stdout": "...", "stdout_repeat": 2,   replaces standard output (repeated n times)
//       "stderr": "...", "stderr_hex": "ff00", "stderr_repeat": 1,
//       "delay_ms": 100,                  wait before answering
//       "wait_for_file": "/abs/release",   answer only once this file exists (a test holds a run)
//       "merge_patch": {...},             RFC 7396 patch applied to the built-in JSON answer
//       "unknown_members": true,          add an undeclared member to every object of the answer
//       "form": "positional",             the answer's record as an array of its values
//       "modify_arg_file": {"arg": 2, "content": "..."},   rewrite a file named by an argument
//       "write_files": [{"arg": 3, "content": "..."} | {"path": "/abs", "zip": [{"name", "content"}]}],
//                                         after the answer; "option": "--workspace" names an option's
//                                         value instead, "relative" a file below it, "append" adds
//                                         the content, "remove" deletes the file or folder
//       (the freeze steps' wrong answers: "merge_patch" for a document, "write_files" for the files
//       it names, e.g. a stem changed after its digest or a file no manifest lists)
//       "grandchild_sleep_ms": 60000,     leave a child holding the output pipes
//       "grandchild_pid_file": "/abs/pid",
//       "keep_files": {"dir": "/abs", "args": [4, "--overrides"]},   copy the files an argument
//                                         (by index, or the value of an option) names into dir
//       "pid_file": "/abs/pid",           write this process's id before answering
//       "stdout_file": "/abs/doc.json",   replaces standard output with the file's bytes
//       "linger_ms": 100,                 wait after writing the answer, before ending
//       "link_beside_arg": {"arg": 4, "name": "n", "target": "/abs"}   make a symbolic link in
//                                         the folder of the file an argument names
//     }]
//   }
//
// The first rule whose patterns match the leading arguments applies; without a matching rule
// the built-in answer is given. Names that are not UTF-8 are read and written as the bytes they
// are; the answers' texts show their invalid bytes as U+FFFD.

#include <fcntl.h>
#include <fnmatch.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "freeze_steps.hpp"
#include "zip.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace fake_engine;

namespace {

// The answers are JSON, so their texts are UTF-8: a name that is not (the bytes of a path
// argument) is written with U+FFFD in place of its invalid bytes, as a Linux program would.
constexpr auto names_as_text = json::error_handler_t::replace;

// A name as such text: an archive's entry names are UTF-8 text too.
std::string as_text(const std::string& name) {
  // Dumping with the replace handler puts U+FFFD where bytes are not UTF-8, and parsing the result
  // back undoes the JSON quoting and escaping. A valid name therefore comes back unchanged, while
  // the bytes "a", 0xFF, "b" come back as "a", U+FFFD, "b". The default handler of dump would
  // throw on the same input.
  return json::parse(json(name).dump(-1, ' ', false, names_as_text)).get<std::string>();
}

// What a request handler hands back. Nothing reaches the output descriptors until main has applied
// the scenario rule, so a rule can still replace the exit code and both texts.
struct Answer {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Builds a structured failure: the JSON object and its newline go to err and out stays empty.
// `code` becomes the process's exit code and `engine_code` the machine-readable name. Helpers
// return it through a variant so that a handler can pass it on unchanged.
Answer failure(int code, const std::string& engine_code, const std::string& message) {
  json payload = {{"error", true}, {"code", engine_code}, {"message", message}};
  return Answer{code, "", payload.dump(-1, ' ', false, names_as_text) + "\n"};
}

// Returns nothing when the file cannot be opened and an empty string when it is empty, so callers
// can tell the two apart. Copying an empty file sets the fail bit of `s`, not of `in`; that is why
// the check looks at in.bad() alone.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// Replaces whatever the file held before. It does not create folders, so callers that may write
// into a new one call create_directories first.
bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

// Gives 64 lower-case hexadecimal characters. The digests are compared as plain strings elsewhere,
// so the letter case matters: project_collect lowers the digest it is given, while resolution
// compares the fingerprint exactly as passed.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte goes first: 0x0A becomes "0" and then "a". Both halves are
    // written, so a small byte keeps its leading zero and the length stays fixed.
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// Folds ASCII letters without consulting the locale. The bytes of multi-byte UTF-8 characters lie
// outside A to Z and pass through untouched, so a non-ASCII file name is not damaged.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// `suffix` must already be lower case, because the tail of `s` is the one side that is folded:
// "Song.ZIP" ends with ".zip", but asking for ".ZIP" would fail. The length test comes first since
// the subtraction would wrap for a string shorter than the suffix, and substr would throw.
bool ends_with_ci(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && lower(s.substr(s.size() - suffix.size())) == suffix;
}

// Resolution requests ("resolution review" and "resolution plan") judge a project against a
// recipient capability (a JSON object whose "plugins" lists {"name", "format"}): one issue per
// "plugin" line of the FLP that the capability lacks, recommended "full_render"; overrides apply
// within each issue's allowed actions. The selected actions decide the disposition: none or all
// "keep_live" is "ready_live", any "unavailable" "unavailable", else any "full_render"
// "executable_full_render", else any "render_original_environment" "executable_mixer_stems",
// else "executable_proven_freeze". A "standin" member of the capability ({"disposition", "stems",
// "seconds", "speed"}) sets the disposition instead, and every issue's recommended action with it.
// Plans hold the units of their kind: one full-project unit "Portable/Mix/full-mix.wav" for a
// full render and for mixer stems, one proven closure per frozen stem for a proven freeze. The
// capability file must hash to the fingerprint argument and an overrides envelope must carry both
// fingerprints, else "RESOLUTION_INPUT_INVALID".

// Command line: positional words, options with one value, and plain flags.
struct Args {
  // Includes the command words themselves, which is why handlers compare against totals: "project
  // inspect <source>" has 3 entries and the source is entry 2.
  std::vector<std::string> positional;
  // Keeps the values of a repeated option in the order given. The plug-in roots rely on this,
  // since their position becomes part of their identity.
  std::map<std::string, std::vector<std::string>> options;
  std::set<std::string> flags;
  // Not empty when parsing stopped early; the other members then hold what came before the
  // offending word.
  std::string usage_error;

  // The last value wins when an option is repeated. An option given with an empty value still
  // counts as present and yields an empty string.
  std::optional<std::string> option(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
  }
};

// Walks the words once, sorting each into options, flags or positional words, and stops at the
// first mistake. It reports mistakes in usage_error instead of failing, because main also parses
// the command line for its rules, where a deliberately odd command line has to be tolerated.
Args parse_args(const std::vector<std::string>& argv) {
  // An option has to be listed here or in `plain` to be accepted. The choice of set decides
  // whether the next word is swallowed as its value, so a new option placed in the wrong set would
  // shift the positional words of its command.
  static const std::set<std::string> with_value = {"--mode",
                                                   "--output",
                                                   "--expected-source-sha256",
                                                   "--flp-candidate",
                                                   "--plugin-root",
                                                   "--device-id",
                                                   "--owner-user-id",
                                                   "--device-label",
                                                   "--fl-studio-version",
                                                   "--recipient-capability",
                                                   "--recipient-capability-fingerprint",
                                                   "--source-candidate",
                                                   "--overrides",
                                                   "--private-plan",
                                                   "--bridge-module",
                                                   "--renderer",
                                                   "--fl-studio",
                                                   "--workspace",
                                                   "--frozen-artifacts",
                                                   "--execution-state",
                                                   "--frozen-full-mix"};
  static const std::set<std::string> plain = {"--force", "--no-inventory-cache", "--no-scan-default-vst2-roots",
                                              "--no-scan-default-vst3-roots"};
  Args a;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    // rfind with start 0 tests for the prefix without searching further. A word with a single dash
    // counts as positional.
    if (w.rfind("--", 0) == 0) {
      if (with_value.count(w)) {
        if (i + 1 >= argv.size()) {
          a.usage_error = "missing value for " + w;
          return a;
        }
        // The increment consumes the value, so the loop does not look at it again. The value is
        // taken as it stands, even if it begins with dashes.
        a.options[w].push_back(argv[++i]);
      } else if (plain.count(w)) {
        a.flags.insert(w);
      } else {
        a.usage_error = "unknown option " + w;
        return a;
      }
    } else {
      a.positional.push_back(w);
    }
  }
  return a;
}

// One project file that a source offers. In an archive, id and entry_path are both the entry's
// name; for a loose file, id is the fixed text "loose-flp" and entry_path is the bare file name.
struct Candidate {
  std::string id;
  std::string entry_path;
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  std::uint32_t crc = 0;
};

// A source as read once into memory. Digests, sizes, candidates and events are all derived from
// `bytes`, so they agree with each other even if the file on disk changes during the run.
struct Source {
  std::string path;
  std::string bytes;
  std::string kind;
  std::vector<Candidate> candidates;
};

// Reads the source and lists its candidates, or returns the failure to answer with. Callers test
// the variant for an Answer and return it as it is. The kind follows from the file extension, so a
// loose file with arbitrary content opens here too; doctor checks its structure afterwards.
std::variant<Source, Answer> open_source(const std::string& path) {
  auto bytes = read_file(path);
  // The directory test is needed because opening a directory for reading can succeed on Linux, and
  // it would then look like an empty source.
  if (!bytes || fs::is_directory(path)) return failure(2, "SOURCE_UNREADABLE", "The project source could not be read.");
  Source s{path, *bytes, "", {}};
  if (ends_with_ci(path, ".zip")) {
    // An archive without an .flp entry still opens, with an empty candidate list. project_inspect
    // can then report it, with requires_selection false, whereas choose_candidate turns it down.
    auto entries = list_zip(s.bytes);
    if (!entries) return failure(2, "SOURCE_NOT_ZIP", "The project archive is not a readable ZIP file.");
    s.kind = "zip";
    for (const auto& e : *entries)
      if (ends_with_ci(e.name, ".flp")) s.candidates.push_back({e.name, e.name, e.size, e.compressed_size, e.crc32});
  } else {
    s.kind = "loose-flp";
    const auto size = static_cast<std::uint64_t>(s.bytes.size());
    // A loose file is not compressed, so both sizes are the file's length, and the CRC is computed
    // here because there is no archive directory to take it from.
    s.candidates.push_back({"loose-flp", fs::path(path).filename().string(), size, size, crc32(s.bytes)});
  }
  return s;
}

// Picks the candidate whose id equals `wanted`, or the sole one when nothing was asked for. Among
// archive entries of the same name the first is returned.
std::variant<Candidate, Answer> choose_candidate(const Source& s, const std::optional<std::string>& wanted) {
  if (wanted) {
    for (const auto& c : s.candidates)
      if (c.id == *wanted) return c;
    return failure(2, "PROJECT_SOURCE_CANDIDATE_NOT_FOUND", "The selected FLP is not in this project source.");
  }
  // Both an empty list and one of two or more end here, so front() below has exactly one element
  // to return.
  if (s.candidates.size() != 1)
    return failure(2, "AMBIGUOUS_PROJECT_SOURCE", "Choose the FLP inside this project source.");
  return s.candidates.front();
}

// Depends on its arguments alone. project_plan and project_collect both call it, so the plan
// embedded in a collection equals the one shown earlier for the same source, candidate and mode.
json plan_json(const Source& s, const Candidate& c, const std::string& mode) {
  const std::string sha = sha256_hex(s.bytes);
  // The item stands for the project file itself. For an archive its content digest is null, since
  // the hashed bytes are those of the whole archive and the entry is not unpacked; for a loose
  // file the two are the same bytes and the source digest serves.
  json item = {{"kind", "project"},
               {"origin", "source"},
               {"output_path", fs::path(c.entry_path).filename().string()},
               {"size", c.size},
               {"content_sha256", s.kind == "zip" ? json(nullptr) : json(sha)},
               {"source_reference_sha256", sha256_hex(c.entry_path)},
               {"dependency_event_indexes", json::array()},
               {"reference_rewrite_required", false}};
  json summary = {{"item_count", 1},
                  {"asset_count", 0},
                  {"estimated_bytes", c.size},
                  {"resolved_dependencies", 0},
                  {"external_dependencies", 0},
                  {"missing_dependencies", 0},
                  {"unknown_dependencies", 0},
                  {"conflicts", json::array()},
                  {"fully_portable", true},
                  {"reference_rewrite_performed", false}};
  return {{"schema_version", 1},
          {"source",
           {{"kind", s.kind},
            {"sha256", sha},
            {"size", s.bytes.size()},
            {"candidate_id", c.id},
            {"candidate_entry_path", c.entry_path}}},
          {"mode", mode},
          {"summary", summary},
          {"items", json::array({item})},
          {"dependencies", json::array()}};
}

// Command-line mistakes share exit code 64, which keeps them apart from the codes 1 to 4 that the
// handlers use for problems with files.
Answer usage(const std::string& why) { return failure(64, "USAGE", "brisel-engine: " + why + "."); }

Answer project_inspect(const Args& a) {
  if (a.positional.size() != 3) return usage("project inspect takes one source");
  auto opened = open_source(a.positional[2]);
  if (auto* f = std::get_if<Answer>(&opened)) return *f;
  const auto& s = std::get<Source>(opened);
  json candidates = json::array();
  for (const auto& c : s.candidates)
    candidates.push_back({{"candidate_id", c.id},
                          {"entry_path", c.entry_path},
                          {"file_size", c.size},
                          {"compressed_size", c.compressed_size},
                          {"crc32", c.crc}});
  // `requires_selection` mirrors choose_candidate: with two or more candidates, a plan or
  // collection without --flp-candidate is refused. With one, it can be left out.
  json out = {{"source_kind", s.kind},
              {"source_sha256", sha256_hex(s.bytes)},
              {"source_size", s.bytes.size()},
              {"candidates", candidates},
              {"requires_selection", s.candidates.size() > 1}};
  return {0, out.dump(-1, ' ', false, names_as_text) + "\n", ""};
}

// The mode must be present but is not compared with a list; it is copied into the plan as given.
Answer project_plan(const Args& a) {
  auto mode = a.option("--mode");
  if (a.positional.size() != 3 || !mode) return usage("project plan takes one source and --mode");
  auto opened = open_source(a.positional[2]);
  if (auto* f = std::get_if<Answer>(&opened)) return *f;
  const auto& s = std::get<Source>(opened);
  auto chosen = choose_candidate(s, a.option("--flp-candidate"));
  if (auto* f = std::get_if<Answer>(&chosen)) return *f;
  return {0, plan_json(s, std::get<Candidate>(chosen), *mode).dump(-1, ' ', false, names_as_text) + "\n", ""};
}

// Checks the arguments, the source, the candidate and the expected digest before touching the
// destination, so a refusal for one of those leaves nothing behind on disk.
Answer project_collect(const Args& a) {
  auto mode = a.option("--mode");
  auto output = a.option("--output");
  auto expected = a.option("--expected-source-sha256");
  if (a.positional.size() != 4 || !mode || !output || !expected)
    return usage("project collect takes a source, a destination, --mode, --output and --expected-source-sha256");
  auto opened = open_source(a.positional[2]);
  if (auto* f = std::get_if<Answer>(&opened)) return *f;
  const auto& s = std::get<Source>(opened);
  auto chosen = choose_candidate(s, a.option("--flp-candidate"));
  if (auto* f = std::get_if<Answer>(&chosen)) return *f;
  const auto& c = std::get<Candidate>(chosen);
  // Taken from the bytes in memory, which are also the bytes that get copied, so the digest
  // describes what ends up in the collection.
  const std::string before = sha256_hex(s.bytes);
  if (lower(*expected) != before)
    return failure(3, "SOURCE_CHANGED", "The project source changed after its collection plan was reviewed.");

  const json plan = plan_json(s, c, *mode);
  const std::string name = fs::path(s.path).filename().string();
  // A collection holds two files: the plan as manifest and the source under its own name. For an
  // archive source that is the whole archive, not just the chosen entry.
  std::vector<ZipEntryInput> files = {{"brisel-manifest.json", plan.dump(-1, ' ', false, names_as_text)},
                                      {name, s.bytes}};
  std::string destination = a.positional[3];
  std::uint64_t artifact_bytes = 0;
  // The destination means something different in each branch: for "zip" it is the file to create,
  // for "folder" the parent in which a new folder is made. Neither branch writes over an existing
  // collection.
  if (*output == "zip") {
    if (fs::exists(destination)) return failure(4, "DESTINATION_EXISTS", "The collection destination already exists.");
    std::vector<ZipEntryInput> entries = files;
    // Entry names must be UTF-8 text, so invalid bytes are replaced here. This works on a copy,
    // because the folder branch writes the file under its original bytes.
    for (auto& e : entries) e.name = as_text(e.name);
    const std::string zip = write_stored_zip(entries);
    if (!write_file(destination, zip))
      return failure(4, "DESTINATION_UNWRITABLE", "The collection could not be written.");
    // For an archive this is the size of the finished file with its headers; the folder branch
    // adds up the contents instead.
    artifact_bytes = zip.size();
  } else if (*output == "folder") {
    // A source "/music/Song.flp" collected into "/out" goes to "/out/Song-collected".
    fs::path folder = fs::path(destination) / (fs::path(name).stem().string() + "-collected");
    std::error_code ec;
    // create_directories returns false both on an error and when there was nothing to create.
    // Passing `ec` keeps an error from being thrown, so it becomes a structured failure.
    if (fs::exists(folder) || !fs::create_directories(folder, ec))
      return failure(4, "DESTINATION_UNWRITABLE", "The collection folder could not be created.");
    for (const auto& f : files) {
      if (!write_file((folder / f.name).string(), f.content))
        return failure(4, "DESTINATION_UNWRITABLE", "The collection could not be written.");
      artifact_bytes += f.content.size();
    }
    // The answer names the folder that was made, not the parent passed on the command line.
    destination = folder.string();
  } else {
    return usage("unsupported output " + *output);
  }
  // Reads the source again from disk after the writes; comparing `bytes` with itself would prove
  // nothing. A source altered during the collection shows up as source_unchanged false, while the
  // exit code stays 0.
  const std::string after = sha256_hex(read_file(s.path).value_or(""));
  json result = {{"destination", destination},          {"output_kind", *output},
                 {"file_count", files.size()},          {"artifact_bytes", artifact_bytes},
                 {"source_sha256_before", before},      {"source_sha256_after", after},
                 {"source_unchanged", before == after}, {"plan", plan}};
  return {0, result.dump(-1, ' ', false, names_as_text) + "\n", ""};
}

// Reads four bytes, lowest first: 06 00 00 00 is 6 and 00 01 00 00 is 256. The caller must have
// checked that `at + 4` lies within the string. Each char is cast to unsigned first, as a signed
// one of 0x80 or more would fill the upper bits; the last is widened before its shift so that it
// does not overflow an int.
std::uint32_t le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint8_t>(b[at + 1]) << 8) |
         (static_cast<std::uint8_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24);
}

// A well-formed FLP: an "FLhd" chunk of at least 6 bytes, then an "FLdt" chunk whose length
// covers exactly the rest of the file.
bool flp_is_well_formed(const std::string& b) {
  // The size test has to come first, because le32 below reads bytes 4 to 7 without checking.
  if (b.size() < 8 || b.compare(0, 4, "FLhd") != 0) return false;
  // Kept in 64 bits so that a huge length in a damaged file cannot wrap the sum below and pass the
  // test. The additional 8 reserves room for the name and length of the second chunk.
  const std::uint64_t header = le32(b, 4);
  if (header < 6 || 8 + header + 8 > b.size()) return false;
  const std::size_t data = 8 + header;
  if (b.compare(data, 4, "FLdt") != 0) return false;
  // Equality rejects both a cut-off file and one with bytes after the chunk. With a header of 6,
  // the second chunk starts at 14; if its length field says 10, the file must have 14 + 8 + 10 =
  // 32 bytes.
  return data + 8 + le32(b, data + 4) == b.size();
}

// The events of a well-formed FLP: the UTF-8 lines of its "FLdt" chunk (line n is event n).
std::vector<std::string> flp_events(const std::string& b) {
  // A malformed file gives the same empty list as one without events. A caller that has to tell
  // them apart checks flp_is_well_formed first, as doctor and resolution do.
  std::vector<std::string> lines;
  if (!flp_is_well_formed(b)) return lines;
  const std::size_t data = 8 + le32(b, 4);
  std::istringstream in(b.substr(data + 8));
  // Blank lines in the middle are kept, so an entry's position plus one remains its line number. A
  // newline at the very end does not add an empty entry.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The roots in command-line order. That order matters: position 0 is reported as "configured-1",
// and the inventory fingerprint covers it.
std::vector<std::string> plugin_roots_of(const Args& a) {
  auto it = a.options.find("--plugin-root");
  return it == a.options.end() ? std::vector<std::string>{} : it->second;
}

// The plug-in files of the given folders (regular files directly inside each one).
struct PluginFile {
  std::string name;    // file name without extension
  std::string format;  // "vst3" for .vst3 files, otherwise "vst2"
  // Position of the folder in the list passed to plugin_files, used to count plug-ins per root.
  std::size_t root = 0;
};
// A folder that cannot be opened contributes no files instead of ending the run; the snapshot
// reports it as unavailable.
std::vector<PluginFile> plugin_files(const std::vector<std::string>& roots) {
  std::vector<PluginFile> out;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    std::error_code ec;
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(roots[i], ec))
      if (e.is_regular_file()) found.push_back(e.path());
    // Directory order is unspecified. Without sorting, the same folder could give different
    // fingerprints on two runs and status would report changes that did not happen. Roots
    // themselves keep their given order.
    std::sort(found.begin(), found.end());
    for (const auto& f : found)
      out.push_back({f.stem().string(), lower(f.extension().string()) == ".vst3" ? "vst3" : "vst2", i});
  }
  return out;
}

// Splits "plugin vst3 Big Synth" with n = 3 into "plugin", "vst3" and "Big Synth", and with n = 2
// into "plugin" and "vst3 Big Synth", so names may contain blanks. The result has at least one
// entry, even for an empty line, which makes index 0 valid; higher indexes need a size check. Two
// blanks in a row produce an empty word.
std::vector<std::string> words(const std::string& line, std::size_t n) {
  // The first n-1 words split on blanks; the last takes the rest of the line.
  std::vector<std::string> out;
  std::size_t at = 0;
  while (out.size() + 1 < n) {
    const auto space = line.find(' ', at);
    if (space == std::string::npos) break;
    out.push_back(line.substr(at, space - at));
    at = space + 1;
  }
  out.push_back(line.substr(at));
  return out;
}

// Makes one pass over the event lines, filling separate arrays for plug-ins, samples, inserts and
// routes and adding an issue for what is missing. The inventory counts and the risk levels are
// then derived from those arrays. Lines with an unknown first word are skipped but still counted
// in event_count.
Answer doctor(const Args& a) {
  if (a.positional.size() != 2) return usage("doctor takes one source");
  auto opened = open_source(a.positional[1]);
  if (auto* f = std::get_if<Answer>(&opened)) return *f;
  const auto& s = std::get<Source>(opened);
  auto chosen = choose_candidate(s, a.option("--flp-candidate"));
  if (auto* f = std::get_if<Answer>(&chosen)) return *f;
  // Archives are not unpacked, so the structure test applies to loose files. The report for an
  // archive has no events and therefore empty lists and no issues.
  if (s.kind == "loose-flp" && !flp_is_well_formed(s.bytes))
    return failure(1, "FLP_PARSE_FAILED", "The FL Studio project could not be parsed.");

  const std::vector<std::string> events = s.kind == "loose-flp" ? flp_events(s.bytes) : std::vector<std::string>{};
  const auto installed = plugin_files(plugin_roots_of(a));
  const fs::path project_dir = fs::path(s.path).parent_path();
  // The members that come from event lines, such as fl_version or tempo_bpm, are added in the loop
  // below, so they are absent when the project has no such line.
  json project = {
      {"filename", fs::path(s.kind == "zip" ? std::get<Candidate>(chosen).entry_path : s.path).filename().string()},
      {"file_size", s.bytes.size()},
      {"source_sha256", sha256_hex(s.bytes)},
      {"channel_count", 0},
      {"ppq", 96},
      {"event_count", events.size()},
      {"exact_roundtrip", true}};
  json plugins = json::array(), samples = json::array(), issues = json::array(), inserts = json::array(),
       routing = json::array();
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Events are numbered from 1. Slot lines refer to plug-ins by this number, so it must stay the
    // line number and not a count of plug-ins.
    const std::size_t index = i + 1;
    const auto w = words(events[i], 2);
    const std::string& verb = w[0];
    const std::string rest = w.size() > 1 ? w[1] : "";
    if (verb == "version") {
      project["fl_version"] = rest;
    } else if (verb == "tempo") {
      project["tempo_bpm"] = std::stod(rest);
    } else if (verb == "key") {
      const auto k = words(rest, 2);
      project["musical_key"] = rest;
      project["key_analysis"] = {{"root", k[0]},
                                 {"mode", k.size() > 1 ? k[1] : ""},
                                 {"confidence", 1.0},
                                 {"source", "project"},
                                 {"algorithm", "stand-in"}};
    } else if (verb == "plugin") {
      const auto p = words(rest, 2);
      const std::string format = p[0], name = p.size() > 1 ? p[1] : "";
      bool found = false;
      // Compares the name alone, so a VST3 file satisfies a line that asks for "vst2". capability
      // compare and resolution are stricter and want name and format to match.
      for (const auto& f : installed) found = found || f.name == name;
      plugins.push_back({{"event_index", index},
                         {"kind", "effect"},
                         {"internal_name", name},
                         {"display_name", name},
                         {"status", found ? "exact" : "missing"},
                         {"status_reason", found ? "Found in a plug-in folder." : "Not found in any plug-in folder."},
                         {"format", format}});
      if (!found)
        issues.push_back({{"code", "plugin_missing"},
                          {"severity", "warning"},
                          {"category", "plugin"},
                          {"title", "Missing plug-in"},
                          {"detail", name + " is not installed."},
                          {"event_index", index}});
      // The channel count is the number of plug-in lines; samples and inserts do not add to it.
      project["channel_count"] = project["channel_count"].get<int>() + 1;
    } else if (verb == "sample") {
      // A relative path is looked up beside the project file, not in the working directory, so the
      // result does not depend on where the program is started. Absolute paths are used as written
      // and flagged as external below.
      const fs::path p = fs::path(rest).is_absolute() ? fs::path(rest) : project_dir / rest;
      const bool available = fs::is_regular_file(p);
      samples.push_back({{"event_index", index},
                         {"path", rest},
                         {"filename", fs::path(rest).filename().string()},
                         {"status", available ? "available" : "missing"},
                         {"is_external", fs::path(rest).is_absolute()},
                         {"is_factory_reference", false}});
      if (!available)
        issues.push_back({{"code", "sample_missing"},
                          {"severity", "error"},
                          {"category", "sample"},
                          {"title", "Missing sample"},
                          {"detail", rest + " was not found."},
                          {"event_index", index}});
    } else if (verb == "insert") {
      const auto p = words(rest, 2);
      // The slots start empty and are filled by later lines. An insert line with just a number
      // gets a null name, which differs from an empty one.
      inserts.push_back({{"index", std::stoull(p[0])},
                         {"name", p.size() > 1 ? json(p[1]) : json(nullptr)},
                         {"slots", json::array()}});
    } else if (verb == "slot") {
      const auto p = words(rest, 2);
      // Reaches inserts that have already been read, so a slot line has to follow its insert line
      // to have an effect. The slot's index is the number of slots present before it is added: 0
      // for the first, 1 for the second.
      for (auto& ins : inserts)
        if (ins["index"] == std::stoull(p[0]))
          ins["slots"].push_back({{"slot_index", ins["slots"].size()}, {"plugin_event_index", std::stoull(p[1])}});
    } else if (verb == "route") {
      const auto p = words(rest, 3);
      // A route without a third word is of kind "audio".
      routing.push_back({{"source_insert", std::stoull(p[0])},
                         {"target_insert", std::stoull(p[1])},
                         {"kind", p.size() > 2 ? p[2] : "audio"}});
    }
  }
  const auto roots = plugin_roots_of(a);
  json inventories = json::array();
  for (const char* format : {"vst2", "vst3"}) {
    std::size_t n = 0;
    // The comparison adds 1 or 0. The count runs over all roots together, unlike the per-root
    // counts in the capability snapshot.
    for (const auto& f : installed) n += f.format == format;
    inventories.push_back({{"format", format},
                           {"state", "scanned"},
                           {"root_count", roots.size()},
                           {"plugin_count", n},
                           {"unresolved_identity_count", 0}});
  }
  // A missing sample outweighs everything else for the playback risk. One missing plug-in alone
  // gives "medium" for both risks; a missing sample gives "high" playback and "medium"
  // portability; no issues give "low" for both.
  bool sample_missing = false;
  for (const auto& i : issues) sample_missing = sample_missing || i["category"] == "sample";
  json report = {{"project", project},
                 {"plugins", plugins},
                 {"samples", samples},
                 {"mixer", {{"available", !inserts.empty()}, {"inserts", inserts}, {"routing", routing}}},
                 {"environment",
                  {{"os_name", "Linux"},
                   {"os_version", "stand-in"},
                   {"architecture", "x86_64"},
                   {"plugin_inventories", inventories}}},
                 {"issues", issues},
                 {"playback_risk", sample_missing   ? "high"
                                   : issues.empty() ? "low"
                                                    : "medium"},
                 {"portability_risk", issues.empty() ? "low" : "medium"}};
  return {0, report.dump(-1, ' ', false, names_as_text) + "\n", ""};
}

// ISO 8601 in UTC with whole seconds, such as "2000-01-02T03:04:05Z". The 20 characters and the
// terminator fit the buffer.
std::string utc_now() {
  const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buffer;
}

// The inventory's own state, kept between runs like the real Engine's.
fs::path inventory_state_file() {
  // An empty XDG_STATE_HOME counts as unset, as the XDG base directory rules ask. The
  // ".local/state" suffix belongs to the fallback alone: it is added to HOME, or to /tmp without a
  // HOME, but not to a directory given by the variable.
  const char* state = std::getenv("XDG_STATE_HOME");
  const fs::path base =
      state && *state ? fs::path(state) : fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") / ".local/state";
  return base / "brisel-engine-stand-in" / "inventory.json";
}

// Covers the root paths, their order and each plug-in's name, format and root. Adding, removing or
// renaming a plug-in file changes the result; changing a file's content does not. The paths go in
// as hash input, so they do not appear in the answers.
std::string inventory_fingerprint(const std::vector<std::string>& roots, const std::vector<PluginFile>& files) {
  json f = {{"roots", roots}, {"plugins", json::array()}};
  for (const auto& p : files) f["plugins"].push_back({p.name, p.format, p.root});
  return sha256_hex(f.dump(-1, ' ', false, names_as_text));
}

// Serves three verbs that share one scan of the plug-in folders. "snapshot" describes this device
// and with --force saves the scan, "status" compares the saved scan with the present one, and
// "compare" checks a project against a snapshot file from the command line without using the scan.
Answer capability(const Args& a) {
  const std::string verb = a.positional.size() > 1 ? a.positional[1] : "";
  const auto roots = plugin_roots_of(a);
  const auto files = plugin_files(roots);
  if (verb == "snapshot") {
    auto device = a.option("--device-id");
    if (!device || a.positional.size() != 2) return usage("capability snapshot takes --device-id");
    // An option that was not given becomes null instead of being left out, so the snapshot has the
    // same members on each run.
    auto optional = [&](const char* name) {
      auto v = a.option(name);
      return v ? json(*v) : json(nullptr);
    };
    json daw = {{"name", "FL Studio"}, {"version", optional("--fl-studio-version")}};
    json plugins = json::array();
    for (const auto& f : files) plugins.push_back({{"name", f.name}, {"format", f.format}});
    json coverage = json::array();
    // One entry per format, each listing the roots with their own counts. With two roots and one
    // .vst3 file in the second, the "vst3" entry shows 0 for "configured-1" and 1 for
    // "configured-2", and the "vst2" entry shows 0 for both. The numbered ids keep the paths out
    // of the answer.
    for (const char* format : {"vst2", "vst3"}) {
      json rs = json::array();
      for (std::size_t i = 0; i < roots.size(); ++i) {
        std::size_t n = 0;
        for (const auto& f : files) n += f.root == i && f.format == format;
        rs.push_back({{"root_id", "configured-" + std::to_string(i + 1)},
                      {"state", fs::is_directory(roots[i]) ? "scanned" : "unavailable"},
                      {"plugin_count", n}});
      }
      coverage.push_back({{"format", format}, {"state", roots.empty() ? "not_requested" : "scanned"}, {"roots", rs}});
    }
    // --no-inventory-cache only turns plugin_inventory_scanned to false; the plug-ins and the
    // coverage are listed all the same.
    json snapshot = {{"schema_version", 2},
                     {"device",
                      {{"device_id", *device},
                       {"owner_user_id", optional("--owner-user-id")},
                       {"label", optional("--device-label")}}},
                     {"os", {{"family", "linux"}}},
                     {"daws", json::array({daw})},
                     {"plugins", plugins},
                     {"plugin_inventory_scanned", !a.flags.count("--no-inventory-cache")},
                     {"inventory_coverage", coverage},
                     {"captured_at", utc_now()}};
    // The saved state changes with --force alone. A plain snapshot leaves it as it is, so a later
    // status still compares against the last forced scan. Failing to save is ignored and does not
    // affect the answer.
    if (a.flags.count("--force")) {
      const fs::path state = inventory_state_file();
      std::error_code ec;
      fs::create_directories(state.parent_path(), ec);
      write_file(state.string(),
                 json{{"last_scanned_at", utc_now()}, {"fingerprint", inventory_fingerprint(roots, files)}}.dump(
                     -1, ' ', false, names_as_text));
    }
    return {0, snapshot.dump(-1, ' ', false, names_as_text) + "\n", ""};
  }
  if (verb == "status") {
    if (a.positional.size() != 2) return usage("capability status takes no source");
    const std::string current = inventory_fingerprint(roots, files);
    auto saved_text = read_file(inventory_state_file().string());
    // Parsing without exceptions turns a damaged state file into a value that is not an object, so
    // it is treated like a missing one and the state stays "scan_required".
    json saved = saved_text ? json::parse(*saved_text, nullptr, false) : json();
    json status = {{"state", "scan_required"},       {"last_scanned_at", nullptr}, {"last_scan_fingerprint", nullptr},
                   {"current_fingerprint", current}, {"dirty_reason", nullptr},    {"fl_studio_installation_count", 1}};
    if (saved.is_object()) {
      // Indexing a non-const JSON object adds a null for an absent key. A state file without a
      // fingerprint therefore reads as null, differs from the current one and ends as
      // "changes_detected".
      status["last_scanned_at"] = saved["last_scanned_at"];
      status["last_scan_fingerprint"] = saved["fingerprint"];
      if (saved["fingerprint"] == current) {
        status["state"] = "up_to_date";
      } else {
        status["state"] = "changes_detected";
        status["dirty_reason"] = "plugin_roots_changed";
      }
    }
    std::size_t vst2 = 0, vst3 = 0;
    // The conditional selects which of the two counters to increment.
    for (const auto& f : files) (f.format == "vst3" ? vst3 : vst2) += 1;
    status["vst3_plugin_count"] = vst3;
    status["vst2_plugin_count"] = vst2;
    return {0, status.dump(-1, ' ', false, names_as_text) + "\n", ""};
  }
  if (verb == "compare") {
    if (a.positional.size() != 4) return usage("capability compare takes a source and a snapshot");
    auto opened = open_source(a.positional[2]);
    if (auto* f = std::get_if<Answer>(&opened)) return *f;
    const auto& s = std::get<Source>(opened);
    auto chosen = choose_candidate(s, a.option("--flp-candidate"));
    if (auto* f = std::get_if<Answer>(&chosen)) return *f;
    auto snapshot_text = read_file(a.positional[3]);
    json snapshot = snapshot_text ? json::parse(*snapshot_text, nullptr, false) : json();
    // Checks the shape of what is indexed below before it is used. "daws" is left out on purpose:
    // it is optional and handled where the result is built.
    if (!snapshot.is_object() || !snapshot.contains("device") || !snapshot["device"].is_object() ||
        !snapshot["device"].contains("device_id") || !snapshot.contains("plugins") || !snapshot["plugins"].is_array())
      return failure(2, "SNAPSHOT_UNREADABLE", "The recipient capability snapshot could not be read.");
    json plugins = json::array();
    json summary = {{"exact", 0}, {"compatible", 0}, {"unknown", 0}, {"missing", 0}};
    // An archive gives no events here, so its plug-in list is empty and its overall status
    // "compatible".
    const auto events = s.kind == "loose-flp" ? flp_events(s.bytes) : std::vector<std::string>{};
    for (std::size_t i = 0; i < events.size(); ++i) {
      const auto w = words(events[i], 3);
      // A plug-in line without a name is passed over, yet i still advances, so event_index remains
      // the line number.
      if (w[0] != "plugin" || w.size() < 3) continue;
      bool found = false;
      // Name and format must both match, including letter case: "plugin vst3 Big Synth" is found
      // by {"name": "Big Synth", "format": "vst3"}, the spelling that a snapshot of this program
      // uses.
      for (const auto& p : snapshot["plugins"])
        found = found || (p.is_object() && p.value("name", "") == w[2] && p.value("format", "") == w[1]);
      const char* status = found ? "exact" : "missing";
      summary[status] = summary[status].get<int>() + 1;
      plugins.push_back(
          {{"event_index", i + 1},
           {"product_name", w[2]},
           {"vendor", nullptr},
           {"format", w[1]},
           {"status", status},
           {"reason", found ? "Installed on the recipient's device." : "Not installed on the recipient's device."}});
    }
    // The conditional produces a temporary, a copy of the array or an empty one, and binding it to
    // a const reference keeps it alive to the end of the block. The first entry is the one
    // reported.
    const json& daws = snapshot.contains("daws") && snapshot["daws"].is_array() ? snapshot["daws"] : json::array();
    json result = {{"project_sha256", sha256_hex(s.bytes)},
                   {"device_id", snapshot["device"]["device_id"]},
                   {"daw", daws.empty() ? json(nullptr) : daws[0]},
                   {"plugins", plugins},
                   {"summary", summary},
                   {"overall_status", summary["missing"].get<int>() > 0 ? "missing_plugins" : "compatible"}};
    return {0, result.dump(-1, ' ', false, names_as_text) + "\n", ""};
  }
  return usage("unknown capability request " + verb);
}

// ---- resolution ----

std::string canonical_sha(const json& v) { return sha256_hex(v.dump(-1, ' ', false, names_as_text)); }

// "review" and "plan" run the same code up to the finished freeze plan, so equal inputs give equal
// fingerprints in both. They part at the end: review adds the counts and the execution verdict,
// while plan writes the private plan and names the executable subset.
Answer resolution(const Args& a) {
  const std::string verb = a.positional.size() > 1 ? a.positional[1] : "";
  const bool plan = verb == "plan";
  // The freeze steps leave before the checks below, since they take other options and another
  // number of positional words. Repeated options are reduced to their last value, as Args::option
  // does.
  if (is_freeze_step(verb)) {
    std::map<std::string, std::string> options;
    for (const auto& [name, values] : a.options) options[name] = values.back();
    const StepAnswer step = freeze_step(verb, a.positional, options);
    return {step.exit_code, step.out, step.err};
  }
  if (verb != "review" && !plan) return usage("unknown resolution request " + verb);
  auto capability_path = a.option("--recipient-capability");
  auto fingerprint = a.option("--recipient-capability-fingerprint");
  auto private_plan = a.option("--private-plan");
  // The private plan path is required for "plan" and refused for "review", which writes no file.
  if (a.positional.size() != 3 || !capability_path || !fingerprint || (plan && !private_plan) ||
      (!plan && private_plan))
    return usage("resolution " + verb + " takes a source, --recipient-capability and its fingerprint");
  const auto invalid = [] { return failure(2, "RESOLUTION_INPUT_INVALID", "The resolution request is not valid."); };

  auto capability_text = read_file(*capability_path);
  // The hash is taken over the file's raw bytes before parsing, so even a change of white space
  // makes the fingerprint fail.
  if (!capability_text || sha256_hex(*capability_text) != *fingerprint) return invalid();
  const json capability = json::parse(*capability_text, nullptr, false);
  // Any JSON value is accepted here, not just an object. With another type the plug-in lookup
  // below finds nothing and each plug-in counts as missing.
  if (capability.is_discarded()) return invalid();

  auto source_bytes = read_file(a.positional[2]);
  if (!source_bytes || fs::is_directory(a.positional[2]))
    return failure(2, "RESOLUTION_SOURCE_INVALID", "The project source could not be read.");
  // The two kinds have opposite demands: an archive needs --source-candidate with the exact name
  // of one of its entries, while a loose file must come without that option and be well formed.
  const bool zip = ends_with_ci(a.positional[2], ".zip");
  if (zip) {
    auto entries = list_zip(*source_bytes);
    auto candidate = a.option("--source-candidate");
    bool found = false;
    if (entries && candidate)
      for (const auto& e : *entries) found = found || e.name == *candidate;
    if (!found) return failure(2, "RESOLUTION_SOURCE_INVALID", "The selected project is not in this archive.");
  } else if (a.option("--source-candidate") || !flp_is_well_formed(*source_bytes)) {
    return failure(2, "RESOLUTION_SOURCE_INVALID", "The project could not be read.");
  }

  // The graph: one node per plug-in line.
  const std::string source_sha = sha256_hex(*source_bytes);
  // An archive yields no nodes and so no issues. Its disposition is "ready_live" unless the
  // capability's "standin" member sets another.
  const auto events = zip ? std::vector<std::string>{} : flp_events(*source_bytes);
  json nodes = json::array();
  struct Missing {
    std::string node_id;
  };
  std::vector<Missing> missing;
  std::uint64_t ordinal = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto w = words(events[i], 3);
    if (w[0] != "plugin" || w.size() < 3) continue;
    const std::string node_id = "plugin-" + std::to_string(i + 1);
    nodes.push_back({{"node_id", node_id},
                     {"kind", "plugin"},
                     {"event_index", i + 1},
                     {"ordinal", ++ordinal},
                     {"parent_ordinal", nullptr},
                     {"plugin_format", w[1]}});
    bool installed = false;
    if (capability.is_object() && capability.contains("plugins") && capability["plugins"].is_array())
      for (const auto& p : capability["plugins"])
        installed = installed || (p.is_object() && p.value("name", "") == w[2] && p.value("format", "") == w[1]);
    if (!installed) missing.push_back({node_id});
  }
  // The graph and the freeze plan carry this derived value; the source's digest itself goes into
  // the private plan alone.
  const std::string commitment = sha256_hex("brisel-source:" + source_sha);
  // Covers the source and its nodes, so an edited project gets a new fingerprint and overrides
  // made for the earlier one are refused. The JSON type keeps object keys sorted, so the hash does
  // not depend on the order in which members are written here.
  const std::string graph_fingerprint = canonical_sha(json{{"source", commitment}, {"nodes", nodes}});
  json graph = {{"schema", "brisel.project-graph"},
                {"schema_version", 1},
                {"data",
                 {{"source_fingerprint_commitment", commitment},
                  {"graph_fingerprint", graph_fingerprint},
                  {"daw_requirement", {{"name", "FL Studio"}, {"version", nullptr}}},
                  {"nodes", nodes},
                  {"edges", json::array()},
                  {"evidence",
                   {{"exact_roundtrip", !zip},
                    {"topology_scope", "plugins"},
                    {"unsupported_constructs", json::array()},
                    {"warnings", json::array()}}}}}};

  // The overrides.
  std::map<std::string, std::string> chosen;
  if (auto overrides_path = a.option("--overrides")) {
    auto text = read_file(*overrides_path);
    // Overrides are optional, but once the option is given the file must be readable and valid as
    // a whole. An unreadable file becomes null and fails the object test below.
    const json envelope = text ? json::parse(*text, nullptr, false) : json();
    if (!envelope.is_object() || envelope.value("schema", "") != "brisel.resolution-overrides" ||
        envelope.value("schema_version", 0) != 1 || !envelope.contains("data") || !envelope["data"].is_object())
      return invalid();
    const json& data = envelope["data"];
    // Both fingerprints tie the choices to this project and this recipient, so a file made for
    // another pair is refused instead of being applied to issues that happen to share ids.
    if (data.value("graph_fingerprint", "") != graph_fingerprint ||
        data.value("recipient_capability_fingerprint", "") != *fingerprint || !data.contains("overrides") ||
        !data["overrides"].is_array())
      return invalid();
    for (const auto& o : data["overrides"]) {
      if (!o.is_object() || !o.contains("issue_id") || !o.contains("action")) return invalid();
      chosen[o["issue_id"].get<std::string>()] = o["action"].get<std::string>();
    }
  }

  // The stand-in's own knobs: a "standin" member of the capability chooses the disposition (and
  // with it every issue's recommended action) in place of the plug-in rule, and how the capture
  // steps later behave.
  json standin = nullptr;
  // `standin` stays null without the member, and the code below uses that to choose between the
  // plug-in rule and the fixed disposition. Values that read_standin_knobs turns down invalidate
  // the request instead of falling back to defaults.
  if (capability.is_object() && capability.contains("standin")) {
    auto knobs = read_standin_knobs(capability["standin"]);
    if (!knobs) return invalid();
    standin = *knobs;
  }
  const std::string recommended =
      standin.is_null() ? "full_render" : action_for_disposition(standin["disposition"].get<std::string>());

  // The actions that an override may name. The same list is published as each issue's allowed
  // actions and decides which counters the summary shows.
  static const std::vector<std::string> actions = {"keep_live", "freeze_closure", "full_render",
                                                   "render_original_environment", "unavailable"};
  json issues = json::array(), decisions = json::array(), summary_issues = json::array();
  std::map<std::string, std::uint64_t> recommended_counts, selected_counts;
  std::set<std::string> selected_set;
  // Counts the overrides that met an issue. Issue ids are unique, as are the keys of `chosen`, so
  // equal totals after the loop mean that each override was used: with one missing plug-in and two
  // overrides, 1 differs from 2 and the request is refused.
  std::size_t matched = 0;
  for (const auto& m : missing) {
    const std::string issue_id = "missing-" + m.node_id;
    std::string selected = recommended, source = "recommended";
    if (auto it = chosen.find(issue_id); it != chosen.end()) {
      if (std::find(actions.begin(), actions.end(), it->second) == actions.end()) return invalid();
      // An override that repeats the recommendation is still recorded as "user_override". The
      // source is part of the decisions and thus of the plan fingerprint, so that fingerprint
      // changes although the action does not.
      selected = it->second;
      source = "user_override";
      ++matched;
    }
    selected_set.insert(selected);
    ++recommended_counts[recommended];
    ++selected_counts[selected];
    issues.push_back({{"issue_id", issue_id},
                      {"kind", "missing_plugin"},
                      {"subject_node_id", m.node_id},
                      {"compatibility_status", "missing"},
                      {"recommended_action", recommended},
                      {"allowed_actions", actions},
                      {"reason_codes", json::array({"plugin_missing"})}});
    decisions.push_back({{"issue_id", issue_id}, {"action", selected}, {"source", source}});
    summary_issues.push_back({{"issue_id", issue_id},
                              {"kind", "missing_plugin"},
                              {"subject_node_id", m.node_id},
                              {"compatibility_status", "missing"},
                              {"recommended_action", recommended},
                              {"selected_action", selected},
                              {"decision_source", source},
                              {"allowed_actions", actions},
                              {"reason_codes", json::array({"plugin_missing"})}});
  }
  if (matched != chosen.size()) return invalid();  // an override names no issue of this project

  json execution = {{"disposition", "ready_live"},
                    {"requires_execution", false},
                    {"executable", true},
                    {"subset", nullptr},
                    {"reason_code", nullptr}};
  json verification =
      json::array({"source_sha256_unchanged", "derived_flp_parse_serialize_exact", "unknown_events_preserved",
                   "rendered_artifact_integrity", "portable_manifest_complete"});
  // Stays "ready_live" when no branch below applies. The order of the branches is the precedence:
  // "keep_live" for one issue and "render_original_environment" for another give mixer stems, and
  // a "full_render" beside them wins over both. With the "standin" member, overrides still change
  // the decisions but not the disposition.
  std::string disposition = "ready_live";
  if (!standin.is_null())
    disposition = standin["disposition"].get<std::string>();
  else if (selected_set.count("unavailable"))
    disposition = "unavailable";
  else if (selected_set.count("full_render"))
    disposition = "executable_full_render";
  else if (selected_set.count("render_original_environment"))
    disposition = "executable_mixer_stems";
  else if (selected_set.count("freeze_closure"))
    disposition = "executable_proven_freeze";
  if (disposition == "unavailable") {
    execution = {{"disposition", "unavailable"},
                 {"requires_execution", false},
                 {"executable", false},
                 {"subset", nullptr},
                 {"reason_code", "selected_resolution_unavailable"}};
  } else if (disposition != "ready_live") {
    execution = {{"disposition", disposition},
                 {"requires_execution", true},
                 {"executable", true},
                 {"subset", subset_for_disposition(disposition)},
                 {"reason_code", nullptr}};
  }
  if (disposition == "executable_mixer_stems") verification.push_back("isolated_mixer_output_exports_v1");

  // The units of each kind of freeze: one full-project unit for a full render and for mixer
  // stems; for a proven freeze one proven closure per frozen stem (the stand-in's stem count, or
  // one per issue frozen by the plug-in rule).
  json units = json::array(), specs = json::array();
  json issue_ids = json::array();
  // The single full-project unit answers for all issues at once, so it lists their ids together;
  // the per-stem units below list at most one each.
  for (const auto& i : issues) issue_ids.push_back(i["issue_id"]);
  // Both dispositions render the complete mix and share one unit. They differ in the executable
  // subset and in the additional verification requirement for mixer stems.
  if (disposition == "executable_full_render" || disposition == "executable_mixer_stems") {
    units.push_back({{"unit_id", "unit-full-mix"},
                     {"issue_ids", issue_ids},
                     {"requested_boundaries", json::array()},
                     {"proven_dependency_closure", json::array()},
                     {"strategy", "full_project"},
                     {"safety", "review"},
                     {"reason_codes", json::array()},
                     {"output_role", "frozen_full_mix"},
                     {"output_relative_path", "Portable/Mix/full-mix.wav"}});
    specs.push_back({{"unit_id", "unit-full-mix"},
                     {"operation", "render_full_project"},
                     {"expected_output_kind", "audio/wav"},
                     {"source_immutable", true}});
  } else if (disposition == "executable_proven_freeze") {
    // The "stems" knob takes precedence over the number of missing plug-ins, and without it there
    // is at least one unit.
    const std::size_t count =
        !standin.is_null() ? standin["stems"].get<std::size_t>() : std::max<std::size_t>(missing.size(), 1);
    for (std::size_t k = 0; k < count; ++k) {
      const std::string unit_id = "unit-" + std::to_string(k + 1);
      json closure = json::array(), ids = json::array();
      // The knob may ask for more stems than there are missing plug-ins. With 3 stems and one
      // missing plug-in, "unit-1" names its node and issue, and "unit-2" and "unit-3" carry empty
      // lists. Without this check the index would run past the end of `missing`.
      if (k < missing.size()) {
        closure.push_back(missing[k].node_id);
        ids.push_back("missing-" + missing[k].node_id);
      }
      units.push_back({{"unit_id", unit_id},
                       {"issue_ids", ids},
                       {"requested_boundaries", json::array()},
                       {"proven_dependency_closure", closure},
                       {"strategy", "proven_closure"},
                       {"safety", "proven"},
                       {"reason_codes", json::array()},
                       {"output_role", "frozen_stem_set"},
                       {"output_relative_path", "Portable/Frozen/" + unit_id + ".wav"}});
      specs.push_back({{"unit_id", unit_id},
                       {"operation", "render_proven_freeze_unit"},
                       {"expected_output_kind", "audio/wav"},
                       {"source_immutable", true}});
    }
  }

  // Ties together the graph, the recipient, the decisions and the units, so a different project,
  // capability file or override leads to another plan fingerprint.
  const std::string plan_fingerprint = canonical_sha(
      json{{"graph", graph_fingerprint}, {"capability", *fingerprint}, {"decisions", decisions}, {"units", units}});
  json freeze_plan = {{"schema", "brisel.freeze-plan"},
                      {"schema_version", 1},
                      {"data",
                       {{"source_fingerprint_commitment", commitment},
                        {"plan_fingerprint", plan_fingerprint},
                        {"graph_fingerprint", graph_fingerprint},
                        {"recipient_capability_fingerprint", *fingerprint},
                        {"issues", issues},
                        {"decisions", decisions},
                        {"units", units},
                        {"render_specs", specs},
                        {"fallback", "full_render"},
                        {"verification_requirements", verification}}}};
  // Takes the map by non-const reference because indexing it inserts a zero for an action that was
  // not counted. The answer thus lists each action, including those with 0.
  auto counts = [&](std::map<std::string, std::uint64_t>& c) {
    json out = {{"issues_total", missing.size()}};
    for (const auto& action : actions) out[action] = c[action];
    return out;
  };
  if (plan) {
    // The private plan is the plan itself with what the later steps need beside it.
    json private_document = freeze_plan;
    // Without knobs from the capability the defaults are filled in, so the later steps find the
    // same members either way.
    private_document["standin"] = standin.is_null() ? json(standin_defaults(disposition)) : standin;
    private_document["standin"]["disposition"] = disposition;
    private_document["source_sha256"] = source_sha;
    // Written before the answer is built, so a caller that receives the plan on standard output
    // can already use the file. If writing fails, the answer is a failure without a plan.
    if (!write_file(*private_plan, private_document.dump(-1, ' ', false, names_as_text)))
      return failure(2, "RESOLUTION_CONTRACT_INVALID", "The private plan could not be written.");
    // The subset is null when nothing has to be executed or the plan is unavailable; this document
    // expresses that as the text "none".
    json subset = execution["subset"];
    json doc = {{"schema", "brisel.resolution-orchestration"},
                {"schema_version", 1},
                {"data",
                 {{"project_graph", graph},
                  {"freeze_plan", freeze_plan},
                  {"executable_subset", subset.is_null() ? std::string("none") : subset.get<std::string>()}}}};
    return {0, doc.dump(-1, ' ', false, names_as_text) + "\n", ""};
  }
  json review = {{"schema", "brisel.resolution-review"},
                 {"schema_version", 1},
                 {"data",
                  {{"project_graph", graph},
                   {"freeze_plan", freeze_plan},
                   {"summary",
                    {{"recommended_counts", counts(recommended_counts)},
                     {"selected_counts", counts(selected_counts)},
                     {"issues", summary_issues},
                     {"review_requirements", json::array()}}},
                   {"execution", execution}}}};
  return {0, review.dump(-1, ' ', false, names_as_text) + "\n", ""};
}

// The answer's record as an array of its values in declared order (top level only).
json positional_form(const std::vector<std::string>& argv, const json& doc) {
  // Maps a command to the member order of its record. A command that is not listed here keeps its
  // answer as an object.
  static const std::map<std::string, std::vector<std::string>> orders = {
      {"doctor",
       {"project", "plugins", "samples", "mixer", "environment", "issues", "playback_risk", "portability_risk"}},
      {"snapshot",
       {"schema_version", "device", "os", "daws", "plugins", "plugin_inventory_scanned", "inventory_coverage",
        "captured_at"}},
      {"status",
       {"state", "last_scanned_at", "last_scan_fingerprint", "current_fingerprint", "dirty_reason",
        "fl_studio_installation_count", "vst3_plugin_count", "vst2_plugin_count"}},
      {"compare", {"project_sha256", "device_id", "daw", "plugins", "summary", "overall_status"}}};
  // For capability requests the second word names the record, otherwise the first word does. The
  // raw arguments are used, so the command words must come before the options.
  const std::string verb = argv.empty() ? "" : argv[0] == "capability" && argv.size() > 1 ? argv[1] : argv[0];
  auto it = orders.find(verb);
  if (it == orders.end() || !doc.is_object()) return doc;
  json out = json::array();
  // A missing member becomes null so that those after it keep their positions. Members outside the
  // list, such as one added by add_unknown_members at the top level, are dropped; nested ones
  // stay.
  for (const auto& k : it->second) out.push_back(doc.contains(k) ? doc[k] : json(nullptr));
  return out;
}

// Visits the children first and adds its own member afterwards. Adding it before the loop would
// make the recursion enter the new object, extend that one too and not come to an end. Arrays gain
// no elements; just the objects inside them are extended.
void add_unknown_members(json& v) {
  if (v.is_object()) {
    for (auto& [k, child] : v.items()) add_unknown_members(child);
    v["x_stand_in"] = {{"nested", json::array({1, 2})}};
  } else if (v.is_array()) {
    for (auto& child : v) add_unknown_members(child);
  }
}

// Chooses the handler by the leading positional words, after a malformed command line has been
// turned away. The handlers check the number of words themselves, since it differs between
// requests.
Answer builtin(const std::vector<std::string>& argv) {
  const Args a = parse_args(argv);
  if (!a.usage_error.empty()) return usage(a.usage_error);
  const auto& p = a.positional;
  if (p.size() >= 2 && p[0] == "project" && p[1] == "inspect") return project_inspect(a);
  if (p.size() >= 2 && p[0] == "project" && p[1] == "plan") return project_plan(a);
  if (p.size() >= 2 && p[0] == "project" && p[1] == "collect") return project_collect(a);
  if (!p.empty() && p[0] == "doctor") return doctor(a);
  if (!p.empty() && p[0] == "capability") return capability(a);
  if (!p.empty() && p[0] == "resolution") return resolution(a);
  return usage("unknown request");
}

// Turns two digits into one byte, so "ff00" gives 0xFF and 0x00; an odd digit at the end is
// ignored. This lets a scenario, which is JSON text, ask for output that is not valid UTF-8.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes the text once when the rule has no such key, and a count of 0 gives empty output. It lets
// a short scenario file produce very large output.
std::string repeated(const std::string& s, const json& rule, const char* key) {
  const std::size_t n = rule.value(key, 1);
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Compares the patterns with the first arguments and ignores those that follow, so ["project"]
// matches each project request. A rule without patterns matches every command line, which makes it
// a catch-all when placed last. With flags 0, "*" also matches slashes and thus whole paths.
bool matches(const json& rule, const std::vector<std::string>& argv) {
  if (!rule.contains("match")) return true;
  const auto& patterns = rule["match"];
  if (patterns.size() > argv.size()) return false;
  for (std::size_t i = 0; i < patterns.size(); ++i)
    if (fnmatch(patterns[i].get<std::string>().c_str(), argv[i].c_str(), 0) != 0) return false;
  return true;
}

// The file a rule names: "path", or an argument by index ("arg") or by option ("option"), with
// an optional "relative" path below it.
std::string arg_path(const json& target, const std::vector<std::string>& argv) {
  std::string base;
  if (target.contains("path")) {
    base = target["path"].get<std::string>();
  } else if (target.contains("option")) {
    const std::string name = target["option"].get<std::string>();
    // Runs to the end without a break, so the last occurrence of the option counts, in line with
    // Args::option.
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == name) base = argv[i + 1];
  } else {
    // The index counts from the first argument after the program name and includes options and
    // their values. One past the end gives an empty path instead of an error.
    const std::size_t i = target.at("arg").get<std::size_t>();
    base = i < argv.size() ? argv[i] : std::string();
  }
  // An empty base is returned as it is, since joining "relative" to it would name a file in the
  // working directory.
  if (base.empty() || !target.contains("relative")) return base;
  return (fs::path(base) / target["relative"].get<std::string>()).string();
}

// Writes the line with one call on a descriptor opened for appending, so runs that share a log add
// their lines at its end instead of overwriting each other. Problems with the log are ignored and
// do not change the answer.
void append_log(const std::string& path, const std::vector<std::string>& argv) {
  const std::string line = json(argv).dump(-1, ' ', false, names_as_text) + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// A pipe may accept fewer bytes than offered, so the rest is sent in further calls. An error ends
// the loop quietly, for instance when the reader has gone.
void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// Loads the scenario, logs the run, finds the first matching rule, computes the built-in answer
// where wanted, applies the rule's file effects and then its changes to the answer, waits, and
// finally writes the output. The order is part of what scenarios rely on: file effects see what
// the built-in answer wrote, and they are complete before the caller reads a byte.
int main(int argc, char** argv) {
  // Leaves out the program name, so index 0 in a rule's "arg" is the first command word.
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The helper that a capture with the "linger" knob leaves behind: it stays until it is killed.
  if (args.size() == 2 && args[0] == "--lingering-helper") {
    std::this_thread::sleep_for(std::chrono::minutes(10));
    return 0;
  }
  // Without a scenario this stays an empty object, so the lookups below find neither a log nor
  // rules and the built-in answer is given.
  json scenario = json::object();
  if (const char* file = std::getenv("BRISEL_ENGINE_SCENARIO"); file && *file) {
    auto text = read_file(file);
    // A scenario that is named but unreadable ends the run with 70. Falling back to the built-in
    // answer would let a test with a mistyped file appear to work.
    scenario = text ? json::parse(*text, nullptr, false) : json();
    if (!scenario.is_object()) {
      std::fputs("brisel-engine stand-in: unreadable scenario\n", stderr);
      return 70;
    }
  }
  // Logged before a rule is chosen, so runs that match no rule, are held back or end by a signal
  // are recorded as well.
  if (scenario.contains("log")) append_log(scenario["log"].get<std::string>(), args);
  // Used below to look up option values for "keep_files". Parsing stops at the first unknown
  // option, so values after it are not found.
  const Args parsed = parse_args(args);

  // Points into `scenario`, which must stay alive and unchanged until the end of main.
  const json* rule = nullptr;
  if (scenario.contains("rules"))
    for (const auto& r : scenario["rules"])
      if (matches(r, args)) {
        rule = &r;
        break;
      }

  Answer answer;
  // A rule without "builtin" starts from an empty answer with exit code 0, and the request is not
  // carried out at all.
  if (!rule || rule->value("builtin", false)) answer = builtin(args);

  if (rule) {
    const json& r = *rule;
    if (r.contains("pid_file")) write_file(r["pid_file"].get<std::string>(), std::to_string(::getpid()));
    // Copies are made before "modify_arg_file" and "write_files" run, so they show the files
    // without the changes of this rule. They are stored under the bare file name, so two arguments
    // with the same file name share one copy, the later one. The folder has to exist already.
    if (r.contains("keep_files")) {
      const fs::path dir = r["keep_files"].at("dir").get<std::string>();
      for (const auto& which : r["keep_files"].at("args")) {
        std::optional<std::string> named;
        // An index beyond the arguments leaves `named` empty and the entry is skipped, as is an
        // option that was not given. One rule can thus serve requests with different options.
        if (which.is_number_unsigned() && which.get<std::size_t>() < args.size())
          named = args[which.get<std::size_t>()];
        if (which.is_string()) named = parsed.option(which.get<std::string>());
        if (!named) continue;
        if (auto bytes = read_file(*named)) write_file((dir / fs::path(*named).filename()).string(), *bytes);
      }
    }
    if (r.contains("link_beside_arg")) {
      const auto& l = r["link_beside_arg"];
      std::error_code ec;
      // The link goes beside the named file, not in its place. An error, such as a name that is
      // already taken, is ignored.
      fs::create_symlink(l.at("target").get<std::string>(),
                         fs::path(arg_path(l, args)).parent_path() / l.at("name").get<std::string>(), ec);
    }
    if (r.contains("modify_arg_file"))
      write_file(arg_path(r["modify_arg_file"], args), r["modify_arg_file"].value("content", ""));
    if (r.contains("write_files"))
      for (const auto& f : r["write_files"]) {
        // Entries are handled in order, so a later one can change what an earlier one wrote. A
        // "zip" list takes the place of "content".
        std::string bytes = f.value("content", "");
        if (f.contains("zip")) {
          std::vector<ZipEntryInput> entries;
          for (const auto& e : f["zip"]) entries.push_back({e.at("name").get<std::string>(), e.value("content", "")});
          bytes = write_stored_zip(entries);
        }
        const std::string target = arg_path(f, args);
        // "remove" takes precedence over "append". The plain write creates the missing parent
        // folders, whereas "append" needs them to exist.
        if (f.value("remove", false)) {
          std::error_code ec;
          fs::remove_all(target, ec);
        } else if (f.value("append", false)) {
          std::ofstream(target, std::ios::binary | std::ios::app) << bytes;
        } else {
          std::error_code ec;
          fs::create_directories(fs::path(target).parent_path(), ec);
          write_file(target, bytes);
        }
      }
    if (r.contains("grandchild_sleep_ms")) {
      const auto ms = r["grandchild_sleep_ms"].get<long>();
      // The child inherits standard output and standard error. A reader waiting for end of file
      // keeps waiting until the child has ended too, even though this process has long exited. The
      // parent does not wait for it, and the child leaves through _exit so that it runs none of
      // the parent's exit handlers.
      const pid_t child = ::fork();
      if (child == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        ::_exit(0);
      }
      if (r.contains("grandchild_pid_file"))
        write_file(r["grandchild_pid_file"].get<std::string>(), std::to_string(child));
    }
    if (r.contains("form") || r.contains("unknown_members") || r.contains("merge_patch")) {
      // Edits need a JSON answer; empty or other output stays as it is. The patch comes first
      // because it addresses members by name, then the unknown members are added, also to objects
      // the patch brought in, and the positional form comes last because it gives up the top-level
      // names. A null in the patch removes a member.
      json doc = json::parse(answer.out, nullptr, false);
      if (!doc.is_discarded()) {
        if (r.contains("merge_patch")) doc.merge_patch(r["merge_patch"]);
        if (r.value("unknown_members", false)) add_unknown_members(doc);
        if (r.value("form", "") == "positional") doc = positional_form(args, doc);
        answer.out = doc.dump(-1, ' ', false, names_as_text) + "\n";
      }
    }
    if (r.contains("exit_code")) answer.exit_code = r["exit_code"].get<int>();
    // Replacements come after the JSON edits and therefore win over them. Among themselves the
    // later line wins: "stdout_file" over "stdout", and "stderr_hex" over "stderr". An unreadable
    // "stdout_file" gives empty output.
    if (r.contains("stdout")) answer.out = repeated(r["stdout"].get<std::string>(), r, "stdout_repeat");
    if (r.contains("stdout_file")) answer.out = read_file(r["stdout_file"].get<std::string>()).value_or("");
    if (r.contains("stderr")) answer.err = repeated(r["stderr"].get<std::string>(), r, "stderr_repeat");
    if (r.contains("stderr_hex"))
      answer.err = repeated(from_hex(r["stderr_hex"].get<std::string>()), r, "stderr_repeat");
    // The waits come after the file effects and before the output, so a test can see the
    // "pid_file" or the written files while the run is still being held.
    if (r.contains("delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(r["delay_ms"].get<long>()));
    // Polls without a time limit; a test that does not create the file has to end the process
    // itself.
    if (r.contains("wait_for_file"))
      while (!fs::exists(r["wait_for_file"].get<std::string>()))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Standard output is written completely before standard error. When it exceeds what the pipe can
  // hold, this call blocks until the reader takes it, so a caller that reads standard error first
  // would wait for text that is not yet written.
  write_all(STDOUT_FILENO, answer.out);
  write_all(STDERR_FILENO, answer.err);
  // The output has been handed over but both descriptors are still open, so the caller sees a full
  // answer without end of file for this long.
  if (rule && rule->contains("linger_ms"))
    std::this_thread::sleep_for(std::chrono::milliseconds((*rule)["linger_ms"].get<long>()));
  // The default action is restored first, because an ignored signal stays ignored across exec and
  // raise would then have no effect. The answer has been written by now, so a caller can receive a
  // full output together with a death by signal. A signal whose default action does not end the
  // process falls through to the normal exit code.
  if (rule && rule->contains("signal")) {
    ::signal((*rule)["signal"].get<int>(), SIG_DFL);
    ::raise((*rule)["signal"].get<int>());
  }
  return answer.exit_code;
}
