/*
 * Turns a finished portable folder into one ZIP handoff package, after checking that the folder
 * matches its manifest. The blocking entry point looks up the recorded result, hashes the source
 * project before and after, and calls the builder in between. The builder verifies the manifest
 * and the files, lists them, writes the archive into a fresh staging folder and removes that
 * folder when a later step fails. Artifacts are hashed during verification and again while libzip
 * reads them, so a file that changes in between fails the archive. A separate sweep clears what
 * interrupted builds left.
 */
#include "local_freeze/portable_output.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "encrypted_transfer/archive.hpp"
#include "engine_bridge/project_packaging.hpp"
#include "local_freeze/authority_store.hpp"
#include "local_freeze/plan_checks.hpp"
#include "local_freeze/review.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::local_freeze {

namespace fs = std::filesystem;
using C = LocalFreezeFailureCode;

namespace {

// 16 MiB. read_manifest_bytes loads the whole file into one buffer, so the size is bounded before
// the buffer is made.
constexpr std::uint64_t max_manifest_bytes = 16777216;

// Already wrapped, so it can be returned directly from a function with any value type. The two
// helpers below give the bare failure, for callers that clean up or wrap it themselves.
auto package_failure(C code) { return fail(failure(code, "package")); }

// Any failure of the ZIP writer, and any JSON failure, as the package reports them.
LocalFreezeFailure package_archive_failure() { return failure(C::output_mismatch, "package"); }
LocalFreezeFailure package_json_failure() { return failure(C::contract_mismatch, "package"); }

// The package offers no cancel: the flag stays clear.
Result<std::string, LocalFreezeFailure> digest_of(const fs::path& file) {
  return sha256_file_cancellable(file, runtime::CancellationToken{}, "package");
}

struct WalkedFiles {
  std::vector<fs::path> files;
  // The sum of the file sizes, which list_package_files holds against the package limit.
  std::uint64_t total = 0;
};

// Every file under `root`, through an explicit stack; links anywhere are refused.
Result<WalkedFiles, LocalFreezeFailure> walk_portable_folder(const fs::path& root) {
  // Folders wait on `stack` instead of in nested calls, so deep trees cost no call stack. `files`
  // comes out in the order of the directory listings, which is unspecified; list_package_files
  // sorts it.
  WalkedFiles out;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    struct stat st {};
    // Looked at again when popped: a folder replaced by a link since it was pushed is refused
    // before it is opened.
    if (::lstat(folder.c_str(), &st) != 0) return package_failure(C::output_mismatch);
    if (!S_ISDIR(st.st_mode)) return package_failure(C::contract_mismatch);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return package_failure(C::output_mismatch);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return package_failure(C::output_mismatch);
      const fs::path path = it->path();
      if (::lstat(path.c_str(), &st) != 0) return package_failure(C::output_mismatch);
      if (S_ISLNK(st.st_mode)) return package_failure(C::contract_mismatch);
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(path);
        continue;
      }
      const auto size = static_cast<std::uint64_t>(st.st_size);
      // Unsigned addition wraps, so a sum smaller than the old total means overflow.
      if (out.total + size < out.total) return package_failure(C::output_mismatch);
      out.total += size;
      out.files.push_back(path);
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops without
    // reaching the test at its top. Without this one, a half-read folder would pass as complete.
    if (ec) return package_failure(C::output_mismatch);
  }
  return out;
}

std::optional<std::string> relative_text(const fs::path& file, const fs::path& root) {
  const std::string r = root.string();
  const std::string f = file.string();
  // With the root "/w/p", the file "/w/p/a.wav" gives "a.wav"; "/w/p2/a.wav" fails the slash test
  // and the root itself fails the length test. Only text is compared, so both paths must come in
  // the same canonical form.
  if (f.size() <= r.size() + 1 || f.compare(0, r.size(), r) != 0 || f[r.size()] != '/') return std::nullopt;
  std::string rel = json::to_valid_utf8(f.substr(r.size() + 1));
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

Result<std::string, LocalFreezeFailure> read_manifest_bytes(const fs::path& file) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO. O_NOFOLLOW makes
  // the open of a link fail, and the lstat below then tells a link (contract_mismatch) from a
  // missing or unreadable file (output_mismatch).
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return package_failure(C::contract_mismatch);
    return package_failure(C::output_mismatch);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return package_failure(C::output_mismatch);
  // Tested on the open descriptor, so type and size belong to the very file that is read, whatever
  // happens to its path.
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > max_manifest_bytes)
    return package_failure(C::contract_mismatch);
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes before the buffer is full means the file shrank after fstat.
    if (n <= 0) return package_failure(C::output_mismatch);
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

// `mode` and `rewritten` come from the caller and must agree with each other as well as with the
// manifest: a rewritten project goes with "reconstructed_freeze_stems" and with no other mode.
bool manifest_content_holds(const PortableManifestEnvelope& m, std::string_view source_sha256,
                            std::string_view plan_fingerprint, std::string_view mode, bool rewritten) {
  const bool proven = mode == "reconstructed_freeze_stems";
  const PortableManifestData& d = m.data;
  const auto& v = d.verification;
  if (m.schema != portable_build_schema || m.schema_version != (proven ? 2u : 1u)) return false;
  if (d.plan.schema != freeze_plan_schema || d.plan.schema_version != 1 ||
      d.plan.data.plan_fingerprint != plan_fingerprint)
    return false;
  if (d.semantics.mode != mode || rewritten != proven || d.semantics.live_project_rewritten != rewritten) return false;
  if (!d.semantics.portable_samples_localized) return false;
  if (d.semantics.mixer_stem_session_present != (mode == "mixer_stem_companion")) return false;
  if (d.production_freeze.has_value() != proven) return false;
  if (d.privacy.scope != "plaintext_inside_encrypted_artifact_only" || d.privacy.local_paths_included ||
      d.privacy.public_freeze_plan_includes_source_hash)
    return false;
  // Both recorded digests must be the caller's. A manifest for another source fails, and so does
  // one whose source changed during its build.
  if (v.source_container_sha256_before != source_sha256 || v.source_container_sha256_after != source_sha256)
    return false;
  if (!v.source_unchanged || !v.derived_parse_serialize_exact || !v.unknown_events_preserved ||
      !v.frozen_artifacts_verified || !v.manifest_complete)
    return false;
  // Takes 1 to 257 artifacts, each with content, a well-formed digest and a path of its own.
  // Distinct paths let the later set comparisons stand for the whole list.
  if (d.artifacts.empty() || d.artifacts.size() > 257) return false;
  std::set<std::string> paths;
  for (const auto& a : d.artifacts)
    if (a.byte_length == 0 || !digest::is_sha256_hex(a.sha256) || !paths.insert(a.relative_path).second) return false;
  return true;
}

}  // namespace

// Works in three passes: the manifest's content, then each listed file by type, size and digest,
// then the folder's files against the list. The result keeps the raw bytes beside the parsed form,
// because the archive takes the manifest from those bytes and does not read the file again.
Result<VerifiedPortableManifest, LocalFreezeFailure> verify_portable_manifest(const fs::path& folder,
                                                                              std::string_view source_sha256,
                                                                              std::string_view plan_fingerprint,
                                                                              std::string_view semantics_mode,
                                                                              bool project_rewritten) {
  if (semantics_mode != "full_render_companion" && semantics_mode != "mixer_stem_companion" &&
      semantics_mode != "reconstructed_freeze_stems")
    return package_failure(C::contract_mismatch);
  // resolve_output_path reports the phase "verify"; the code is kept and the phase changed to that
  // of this operation.
  auto in_package = [](LocalFreezeFailure f) {
    f.phase = "package";
    return fail(std::move(f));
  };
  auto manifest_path = resolve_output_path(folder, portable_manifest_name);
  if (!manifest_path) return in_package(manifest_path.error());
  auto bytes = read_manifest_bytes(*manifest_path);
  if (!bytes) return fail(bytes.error());
  auto manifest = json::read<PortableManifestEnvelope>(*bytes);
  if (!manifest) return fail(package_json_failure());
  if (!manifest_content_holds(*manifest, source_sha256, plan_fingerprint, semantics_mode, project_rewritten))
    return package_failure(C::contract_mismatch);

  for (const PortableManifestArtifact& a : manifest->data.artifacts) {
    auto path = resolve_output_path(folder, a.relative_path);
    if (!path) return in_package(path.error());
    struct stat st {};
    // The size is compared first, so a file of the wrong length is refused without hashing its
    // content.
    if (::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != a.byte_length)
      return package_failure(C::output_mismatch);
    auto digest = digest_of(*path);
    if (!digest) return fail(digest.error());
    if (*digest != a.sha256) return package_failure(C::output_mismatch);
  }

  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return package_failure(C::output_mismatch);
  auto walked = walk_portable_folder(root);
  if (!walked) return fail(walked.error());
  auto found = relative_file_paths(walked->files, root);
  if (!found) return fail(found.error());
  // The manifest's own name is taken out of the found files only, so a manifest that lists itself
  // is refused. Set equality then catches extra and missing files alike.
  found->erase(std::string(portable_manifest_name));
  if (*found != artifact_relative_paths(manifest->data.artifacts)) return package_failure(C::output_mismatch);
  return VerifiedPortableManifest{std::move(*manifest), std::move(*bytes)};
}

// One file outside `root` fails the whole call. The paths are compared as text, so `root` has to
// be the canonical folder that was walked.
Result<std::set<std::string>, LocalFreezeFailure> relative_file_paths(const std::vector<fs::path>& files,
                                                                      const fs::path& root) {
  std::set<std::string> out;
  for (const fs::path& file : files) {
    auto rel = relative_text(file, root);
    if (!rel) return package_failure(C::contract_mismatch);
    out.insert(std::move(*rel));
  }
  return out;
}

std::set<std::string> artifact_relative_paths(const std::vector<PortableManifestArtifact>& artifacts) {
  std::set<std::string> out;
  for (const auto& a : artifacts) out.insert(a.relative_path);
  return out;
}

bool has_unlisted_file(const std::set<std::string>& files, const std::set<std::string>& artifacts) {
  return std::any_of(files.begin(), files.end(),
                     [&](const std::string& f) { return f != portable_manifest_name && artifacts.count(f) == 0; });
}

bool has_missing_file(const std::set<std::string>& artifacts, const std::set<std::string>& files) {
  return std::any_of(artifacts.begin(), artifacts.end(), [&](const std::string& a) { return files.count(a) == 0; });
}

namespace {

// One archive entry streamed from its file: the bytes are counted and hashed as libzip reads
// them, and the read fails as soon as they leave the artifact's size or end with another digest.
struct EntrySource {
  fs::path file;
  // Taken from the manifest artifact; not zero, because manifest_content_holds refuses empty
  // artifacts.
  std::uint64_t expected_bytes = 0;
  std::string expected_sha256;
  // -1 while closed. The open and close commands of `callback` manage it.
  int fd = -1;
  std::uint64_t total = 0;
  digest::Sha256 hash;
  // Set when size and digest have both held; later reads then answer 0, the end of the data.
  bool verified = false;
  // libzip fetches this through ZIP_SOURCE_ERROR after a command has returned -1.
  zip_error_t error{};

  zip_int64_t fail_read() {
    zip_error_set(&error, ZIP_ER_READ, 0);
    return -1;
  }

  zip_int64_t read(void* data, zip_uint64_t length) {
    if (verified) return 0;
    const std::size_t want = static_cast<std::size_t>(std::min<zip_uint64_t>(length, digest::file_block_size));
    ssize_t n;
    do n = ::read(fd, data, want);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail_read();
    total += static_cast<std::uint64_t>(n);
    // Stops a file that has grown before the surplus is hashed or handed to libzip.
    if (total > expected_bytes) return fail_read();
    hash.update(std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(n)));
    // The verdict falls together with the last expected byte, so the final block of a wrong file
    // is never delivered as good. With 10 bytes expected and reads of 6 and 4, the second read
    // reaches 10, probes for an eleventh byte and compares the digest. A file that ends after 6
    // gives n == 0 with a total of 6 and fails.
    if (n == 0 || total == expected_bytes) {
      char probe;
      ssize_t more;
      do more = ::read(fd, &probe, 1);
      while (more < 0 && errno == EINTR);
      if (more != 0 || total != expected_bytes || hash.finish_hex() != expected_sha256) return fail_read();
      verified = true;
    }
    return n;
  }

  // libzip drives one entry through this function. `state` is the EntrySource registered with
  // zip_source_function and must stay at its address until the archive is closed or discarded.
  static zip_int64_t callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* self = static_cast<EntrySource*>(state);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        self->fd = ::open(self->file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (self->fd < 0) {
          zip_error_set(&self->error, ZIP_ER_OPEN, errno);
          return -1;
        }
        self->total = 0;
        self->verified = false;
        return 0;
      case ZIP_SOURCE_READ: return self->read(data, length);
      case ZIP_SOURCE_CLOSE:
        if (self->fd >= 0) ::close(self->fd);
        self->fd = -1;
        return 0;
      case ZIP_SOURCE_STAT: {
        // The size announced is the manifest's, not the file's; `read` then holds the file to it.
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = self->expected_bytes;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&self->error, data, length);
      case ZIP_SOURCE_FREE: return 0;  // owned by the builder
      case ZIP_SOURCE_SUPPORTS:
        // The -1 ends the argument list. No seek command is offered, so libzip has to take the
        // data from front to back.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default: zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
  }
};

// Deflate level 1, 1980-01-01 00:00, a regular file of mode 0644.
bool set_entry_options(zip_t* archive, zip_int64_t index) {
  // The DOS date 0x0021 is year 0 counted from 1980, month 1 in the bits from 5 up (0x20) and day
  // 1 (0x01). Unix modes sit in the upper 16 bits of the attributes, hence the shift. Fixed values
  // keep the times and modes of the local files out of the package.
  const auto i = static_cast<zip_uint64_t>(index);
  return zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 1) == 0 &&
         zip_file_set_dostime(archive, i, 0, 0x0021, 0) == 0 &&
         zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, 0100644u << 16) == 0;
}

// Compact, members of every object in ascending byte order.
std::string package_manifest_text(std::string_view source_sha256, std::string_view plan_fingerprint,
                                  std::string_view mode, bool rewritten) {
  // nlohmann::json keeps object members in a sorted map, so the order of the assignments does not
  // show in the text. Each inner brace pair begins with a string, which makes the outer braces an
  // object and not an array.
  nlohmann::json top = nlohmann::json::object();
  top["portable"] = {{"live_project_rewritten", rewritten},
                     {"plan_fingerprint", std::string(plan_fingerprint)},
                     {"semantics", std::string(mode)}};
  top["schema_version"] = 1;
  top["source"] = {{"kind", "brisel-portable-build"}, {"sha256", std::string(source_sha256)}};
  return top.dump();
}

bool make_private_folder(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    // EEXIST is accepted because the folder may have appeared since the test above. The lstat
    // below decides what is really there and refuses a link in the folder's place.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::chmod(path.c_str(), 0700) == 0 || st.st_uid != ::geteuid();
}

}  // namespace

namespace {

// The archive writer's temporaries ("portable-handoff.zip.XXXXXX", renamed into place when the
// archive is complete) that a build which never finished left in its folder: plain files only,
// removed relative to the folder, which is opened without following a link.
void remove_archive_temporaries(const fs::path& folder) {
  // Listing, type test and removal all go through this descriptor, so they concern the same folder
  // even if its path is renamed or replaced meanwhile.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  std::vector<std::string> temporaries;
  // closedir also closes the descriptor it was given, so the listing gets a duplicate and `dir`
  // stays usable for fstatat and unlinkat.
  if (DIR* listing = ::fdopendir(::dup(dir))) {
    const std::string prefix = std::string(handoff_package_name) + ".";
    while (const dirent* e = ::readdir(listing)) {
      const std::string_view name = e->d_name;
      struct stat st {};
      // The dot at the end of the prefix and the length test spare the finished package, whose
      // name is the prefix without that dot.
      if (name.size() > prefix.size() && name.starts_with(prefix) &&
          ::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        temporaries.emplace_back(name);
    }
    ::closedir(listing);
  }
  // Removal waits until the listing is done, so the folder does not change under readdir.
  for (const std::string& name : temporaries) (void)::unlinkat(dir, name.c_str(), 0);
  ::close(dir);
}

}  // namespace

// Visits the folders named by a UUID, as build_portable_handoff_package names its staging folders.
// Nothing here tells a running build from an abandoned one, so the sweep must not run beside a
// build. When the packages folder does not exist, the loop has no rounds.
void sweep_handoff_package_leftovers(const fs::path& local_data) {
  const fs::path packages = local_data / "handoff-packages";
  std::error_code ec;
  std::vector<fs::path> empty;
  for (const auto& entry : fs::directory_iterator(packages, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code kind;
    // is_directory follows links, so a link to a folder needs the separate test.
    if (!ids::parse_uuid(name) || !entry.is_directory(kind) || entry.is_symlink(kind)) continue;
    remove_archive_temporaries(entry.path());
    // A folder that still holds a finished package is not empty and stays. The empty ones are
    // collected first and removed after the iteration.
    if (fs::is_empty(entry.path(), kind) && !kind) empty.push_back(entry.path());
  }
  for (const fs::path& folder : empty) (void)::rmdir(folder.c_str());  // only while still empty
}

namespace {

// The portable folder's files in name order with their names relative to it: exactly the
// portable manifest and the artifacts it lists.
struct PackageFiles {
  // files[i] and names[i] belong to the same file; write_package_archive relies on the shared
  // index, so neither list may be reordered alone.
  std::vector<fs::path> files;
  std::vector<std::string> names;
};

Result<PackageFiles, LocalFreezeFailure> list_package_files(const fs::path& portable_root,
                                                            const VerifiedPortableManifest& verified) {
  std::error_code ec;
  const fs::path root = fs::canonical(portable_root, ec);
  if (ec) return fail(failure(C::output_mismatch, "package"));
  auto walked = walk_portable_folder(root);
  if (!walked) return fail(walked.error());
  if (walked->files.size() > max_package_files || walked->total > max_package_bytes)
    return fail(failure(C::output_mismatch, "package"));
  // Makes the entry order independent of the directory listing. fs::path compares component by
  // component, so "a/x" comes before "a.txt", although '.' sorts before '/' as text.
  std::sort(walked->files.begin(), walked->files.end());
  std::vector<std::string> names;
  for (const fs::path& file : walked->files) {
    auto rel = relative_text(file, root);
    if (!rel) return fail(failure(C::contract_mismatch, "package"));
    names.push_back(std::move(*rel));
  }
  const std::set<std::string> a(names.begin(), names.end());
  const std::set<std::string> b = artifact_relative_paths(verified.manifest.data.artifacts);
  // The package manifest's name must be free, as the writer adds that entry itself. The portable
  // manifest is the one file beyond the artifacts, so 3 artifacts need exactly 4 names. The folder
  // has been walked anew since verification, so a file added in between is caught.
  if (a.count(std::string(package_manifest_name)) != 0 || a.count(std::string(portable_manifest_name)) == 0 ||
      a.size() != b.size() + 1 || has_unlisted_file(a, b) || has_missing_file(b, a))
    return fail(failure(C::output_mismatch, "package"));
  return PackageFiles{std::move(walked->files), std::move(names)};
}

// Writes the package archive: the package manifest first, then the listed files, each artifact
// checked against the manifest as it is read. The artifacts' bytes; a failed archive is
// discarded.
Result<std::uint64_t, LocalFreezeFailure> write_package_archive(const fs::path& package, const PackageFiles& listed,
                                                                const VerifiedPortableManifest& verified,
                                                                const std::string& manifest_text) {
  // Adding an entry only registers its source; the content is read in zip_close. The manifest
  // text, the verified bytes and the EntrySource objects must therefore all live until then.
  const std::vector<std::string>& names = listed.names;
  const auto& artifacts = verified.manifest.data.artifacts;
  int error = 0;
  zip_t* archive = zip_open(package.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return fail(failure(C::private_workspace_unavailable, "package"));
  // zip_discard writes nothing and releases the sources the archive has taken over. The handle is
  // dead afterwards, so a call must be followed by a return.
  auto abandon = [&](LocalFreezeFailure f) {
    zip_discard(archive);
    return fail(std::move(f));
  };

  // The final 0 tells libzip not to free the buffer, which stays the caller's.
  zip_source_t* first = zip_source_buffer(archive, manifest_text.data(), manifest_text.size(), 0);
  if (first == nullptr) return abandon(package_archive_failure());
  const zip_int64_t first_index =
      zip_file_add(archive, std::string(package_manifest_name).c_str(), first, ZIP_FL_ENC_UTF_8);
  // zip_file_add takes over the source only on success. A refused source is freed here; freeing an
  // accepted one would release it twice.
  if (first_index < 0) {
    zip_source_free(first);
    return abandon(package_archive_failure());
  }
  if (!set_entry_options(archive, first_index)) return abandon(package_archive_failure());

  // Outlives each abandon call, because zip_discard still calls back with ZIP_SOURCE_FREE. The
  // unique_ptr keeps an object's address fixed while the vector grows.
  std::vector<std::unique_ptr<EntrySource>> sources;
  std::uint64_t artifact_bytes = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    // Stricter than is_safe_relative_path: two dots anywhere refuse the name, so "a..b.wav" fails
    // although it is a single plain component.
    if (name.empty() || name.find("..") != std::string::npos || name.find(':') != std::string::npos ||
        name.front() == '/')
      return abandon(failure(C::contract_mismatch, "package"));
    zip_source_t* source = nullptr;
    std::uint64_t size = 0;
    if (name == portable_manifest_name) {
      // Packs the bytes that were verified, even if the file on disk has changed since.
      source = zip_source_buffer(archive, verified.bytes.data(), verified.bytes.size(), 0);
      size = verified.bytes.size();
    } else {
      const auto artifact = std::find_if(artifacts.begin(), artifacts.end(),
                                         [&](const PortableManifestArtifact& x) { return x.relative_path == name; });
      if (artifact == artifacts.end()) return abandon(failure(C::output_mismatch, "package"));
      auto entry = std::make_unique<EntrySource>();
      entry->file = listed.files[i];
      entry->expected_bytes = artifact->byte_length;
      entry->expected_sha256 = artifact->sha256;
      zip_error_init(&entry->error);
      source = zip_source_function(archive, &EntrySource::callback, entry.get());
      sources.push_back(std::move(entry));
      size = artifact->byte_length;
    }
    if (source == nullptr) return abandon(package_archive_failure());
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return abandon(package_archive_failure());
    }
    if (!set_entry_options(archive, index)) return abandon(package_archive_failure());
    if (artifact_bytes + size < artifact_bytes) return abandon(failure(C::output_mismatch, "package"));
    // The sum takes in the portable manifest but not the package manifest: a portable manifest of
    // 500 bytes with artifacts of 1000 and 2000 gives 3500.
    artifact_bytes += size;
  }
  // The entries are read, compressed and written here, so an artifact that fails its size or
  // digest check shows up as a failed close. A failed zip_close leaves the archive open, so
  // abandon can still discard it.
  if (zip_close(archive) != 0) return abandon(package_archive_failure());
  for (const auto& source : sources) zip_error_fini(&source->error);
  return artifact_bytes;
}

}  // namespace

// The page discards the package as it discards a prepared handoff package.
static_assert(handoff_package_name == project_packaging::freeze_package_file);

Result<FreezeHandoffPackageResult, LocalFreezeFailure> build_portable_handoff_package(
    const fs::path& local_data, const fs::path& portable_root, std::string_view source_sha256,
    std::string_view plan_fingerprint, std::string_view semantics_mode, bool project_rewritten) {
  // Comes before anything is created, so a refused portable folder leaves no staging folder
  // behind.
  auto verified =
      verify_portable_manifest(portable_root, source_sha256, plan_fingerprint, semantics_mode, project_rewritten);
  if (!verified) return fail(verified.error());

  const fs::path packages = local_data / "handoff-packages";
  const fs::path staging = packages / ids::uuid_v4();
  // The packages folder may exist already, the staging folder may not: mkdir fails on a taken
  // name, so this build never shares a folder. The umask can narrow mkdir's mode, and chmod then
  // sets exactly 0700.
  if (local_data.empty() || !make_private_folder(packages) || ::mkdir(staging.c_str(), 0700) != 0 ||
      ::chmod(staging.c_str(), 0700) != 0)
    return package_failure(C::private_workspace_unavailable);
  // Failures after this point go through here, so the staging folder disappears together with
  // whatever was written into it.
  auto failed = [&](LocalFreezeFailure f) {
    (void)platform::remove_directory_safely(packages, staging);
    return fail(std::move(f));
  };

  auto listed = list_package_files(portable_root, *verified);
  if (!listed) return failed(listed.error());
  const fs::path package = staging / handoff_package_name;
  const std::string manifest_text =
      package_manifest_text(source_sha256, plan_fingerprint, semantics_mode, project_rewritten);
  auto artifact_bytes = write_package_archive(package, *listed, *verified, manifest_text);
  if (!artifact_bytes) return failed(artifact_bytes.error());

  platform::UniqueFd fd(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // Narrows the archive to its owner and has its bytes flushed to disk before success is reported.
  if (!fd || ::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0) return failed(package_archive_failure());
  fd.reset();
  // The finished file also has to pass the ZIP check of the encrypted transfer; if it does not,
  // the whole staging folder is dropped.
  if (!encrypted_transfer::check_collector_zip(package)) return failed(failure(C::output_mismatch, "package"));

  FreezeHandoffPackageResult result;
  result.destination = package.string();
  // The source itself is not read in this function. Both digests repeat the argument, which the
  // verified manifest also records for before and after; the blocking caller replaces the second
  // with a fresh hash.
  result.source_sha256_before = std::string(source_sha256);
  result.source_sha256_after = std::string(source_sha256);
  result.source_unchanged = true;
  // One more than the listed names, for the package manifest: 3 artifacts make 4 names and a count
  // of 5.
  result.file_count = static_cast<std::uint32_t>(listed->names.size() + 1);
  result.artifact_bytes = *artifact_bytes;
  return result;
}

Result<FreezeHandoffPackageResult, LocalFreezeFailure> prepare_local_freeze_handoff_package_blocking(
    const std::function<std::optional<fs::path>()>& local_data_dir, std::string_view operation_id) {
  const auto local_data = local_data_dir ? local_data_dir() : std::nullopt;
  if (!local_data) return package_failure(C::private_workspace_unavailable);
  const AuthorityStore store(*local_data);
  auto found = store.find_review_authority(operation_id);
  if (!found) return fail(found.error());
  // A store error is passed on as it is, an unknown operation id is invalid_input, and a known
  // operation without a portable result is plan_unavailable.
  if (!*found) return package_failure(C::invalid_input);
  // Refers into `found`, as `result` below does, so `found` has to stay alive and unchanged to the
  // end.
  const PersistedResolutionReviewAuthority& authority = **found;
  if (!authority.portable_result) return package_failure(C::plan_unavailable);
  const PersistedPortableResult& result = *authority.portable_result;

  std::error_code ec;
  // The recorded paths are made canonical before they are compared, so a link cannot make a file
  // elsewhere look as if it lay under the portable folder. A path that no longer exists fails at
  // this step as well.
  const fs::path source = fs::canonical(text::path_from_text(authority.source_path), ec);
  if (ec) return package_failure(C::source_changed);
  const fs::path destination = fs::canonical(result.destination, ec);
  if (ec) return package_failure(C::output_mismatch);
  const fs::path projects = fs::canonical(*local_data / "PortableProjects", ec);
  if (ec) return package_failure(C::private_workspace_unavailable);
  const fs::path open_project = fs::canonical(result.open_project, ec);
  if (ec) return package_failure(C::output_mismatch);
  const fs::path companion = fs::canonical(result.companion_audio, ec);
  if (ec) return package_failure(C::output_mismatch);
  // Asks for a path strictly below the root: "/d/PortableProjects" itself is refused,
  // "/d/PortableProjects/x" passes and "/d/PortableProjects2/x" does not.
  auto under = [](const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p)
      if (p == path.end() || *p != *r) return false;
    return p != path.end();
  };
  if (!under(destination, projects) || !under(open_project, destination) || !under(companion, destination))
    return package_failure(C::output_mismatch);

  auto before = digest_of(source);
  if (!before) return fail(before.error());
  if (*before != authority.source_sha256) return package_failure(C::output_mismatch);
  // Holds the two files to the digests in the authority record, so a folder whose files and
  // manifest were changed together is still refused.
  for (const auto& [file, expected] :
       {std::pair{open_project, result.open_project_sha256}, std::pair{companion, result.companion_audio_sha256}}) {
    auto d = digest_of(file);
    if (!d) return fail(d.error());
    if (*d != expected) return package_failure(C::output_mismatch);
  }

  auto package =
      build_portable_handoff_package(*local_data, destination, authority.source_sha256, authority.plan_fingerprint,
                                     result.semantics_mode, result.live_project_rewritten);
  if (!package) return fail(package.error());
  // Hashed a second time because the source may have been saved while the package was being built,
  // and the package would then stand for an older state.
  auto after = digest_of(source);
  if (!after) return fail(after.error());
  if (*after != authority.source_sha256) {
    std::error_code ignored;
    // Removes the archive only. The emptied staging folder keeps its UUID name, by which
    // sweep_handoff_package_leftovers finds and removes it.
    fs::remove(package->destination, ignored);
    return package_failure(C::source_changed);
  }
  package->source_sha256_after = std::move(*after);
  return std::move(*package);
}

}  // namespace brisel::local_freeze
