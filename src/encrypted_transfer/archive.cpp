/*
 * Scans ZIP packages, describes them in handoff manifests, seals them for sending and unpacks them
 * on the receiving side. The scan is the hub: building, checking, verifying and extracting a
 * package all go through it, and its sorted rows are both what the sender writes in the manifest
 * and what the receiver compares with it. Extraction opens the ZIP again, repeats the checks on
 * each entry, writes into a staging folder and renames that into place only after a flush. Nothing
 * is kept in memory between calls, so what links the steps is the file system and the order in
 * which they touch it.
 */
#include "encrypted_transfer/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/fs_seam.hpp"
#include "core/ids.hpp"
#include "core/json/json.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::encrypted_transfer {

namespace fs = std::filesystem;

namespace {

// Size of the buffer extraction reads into; the cancel flag is looked at and progress reported
// once for each such piece.
constexpr std::size_t copy_chunk = 65536;

// A null flag means the work cannot be cancelled. Relaxed order is enough because the flag stands
// alone: no other data is handed over through it.
bool is_cancelled(const CancelFlag* cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

// An open archive, closed (discarding any change) on destruction.
class Archive {
 public:
  static std::optional<Archive> open(const fs::path& path) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!za) return std::nullopt;
    return Archive(za);
  }
  // The moved-from object is left with null, so its destructor skips the discard and the handle is
  // released once. open relies on this to hand the archive out inside an optional.
  Archive(Archive&& o) noexcept : za_(std::exchange(o.za_, nullptr)) {}
  Archive& operator=(Archive&&) = delete;
  ~Archive() {
    if (za_) zip_discard(za_);
  }
  zip_t* get() const { return za_; }

 private:
  explicit Archive(zip_t* za) : za_(za) {}
  zip_t* za_;
};

// Closes the entry's read handle at the end of its scope. Declare it after the Archive it reads
// from, so that it is closed before the archive is discarded. A copy would close the same handle
// twice; entry_info passes the handle on with a swap for that reason.
struct ZipFile {
  zip_file_t* f = nullptr;
  ~ZipFile() {
    if (f) zip_fclose(f);
  }
};

// What the central directory says of one entry, after the checks every opening repeats:
// not encrypted, stored or DEFLATE, a readable local header, the link decision.
struct EntryInfo {
  // The name as stored in the ZIP, including the trailing slash that marks a folder.
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  bool is_link = false;
};

// Returns nullopt for any entry that fails a check, and callers then refuse the whole ZIP. With
// keep_open the read handle goes to the caller, so extraction does not open the entry a second
// time; without it the handle is closed on return.
std::optional<EntryInfo> entry_info(zip_t* za, zip_uint64_t index, ZipFile* keep_open = nullptr) {
  zip_stat_t st;
  zip_stat_init(&st);
  // The raw flag gives the name's stored bytes. By default libzip guesses the encoding and
  // converts, and the UTF-8 check in check_archive_entry_name would then judge a converted name
  // instead of the stored one.
  if (zip_stat_index(za, index, ZIP_FL_ENC_RAW, &st) != 0) return std::nullopt;
  constexpr zip_uint64_t needed =
      ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  // libzip marks each field it could fill in. All five must be present, since the tests below and
  // the size limits of the scan would otherwise work on defaults.
  if ((st.valid & needed) != needed) return std::nullopt;
  if (st.encryption_method != ZIP_EM_NONE) return std::nullopt;
  if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) return std::nullopt;
  // Opening reads the local header; no data is inflated until it is read.
  ZipFile file{zip_fopen_index(za, index, 0)};
  if (!file.f) return std::nullopt;
  // After the swap the caller owns the handle even if a later step here returns nullopt; the local
  // object is left with whatever keep_open held before, normally null.
  if (keep_open) std::swap(keep_open->f, file.f);
  EntryInfo info;
  info.name = st.name;
  info.size = st.size;
  info.compressed_size = st.comp_size;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return std::nullopt;
  if (attributes != 0 && opsys == ZIP_OPSYS_UNIX) {
    // For entries made on Unix the upper 16 bits hold the file mode. A link has mode type 0xA000,
    // so both 0x8000 and 0x2000 are set: 0xA1FF is a link, while a regular file such as 0x81A4
    // lacks 0x2000.
    const zip_uint32_t mode = attributes >> 16;
    info.is_link = (mode & 0x8000) && (mode & 0x2000);
  }
  return info;
}

// Keeps empty parts and gives at least one: "a//b" gives "a", "", "b", and an empty string gives
// one empty part. validate_archive_path needs those empty parts to refuse doubled slashes. The
// parts are views into s, so s must outlive them and stay unchanged.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  for (;;) {
    auto next = s.find(sep, pos);
    parts.push_back(s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return parts;
}

// Changes only A to Z. Bytes of multi-byte UTF-8 characters are 0x80 or above and pass through
// untouched, and the result does not depend on the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && ascii_lower(s.substr(s.size() - suffix.size())) == ascii_lower(suffix);
}

}  // namespace

// ---- scan ----------------------------------------------------------------------------------

bool is_windows_device_name(std::string_view stem) {
  // Expects the name's stem without an extension; validate_archive_path cuts it off before
  // calling. Letter case is ignored and the numbered names run from 1 to 9, so "com1" matches
  // while "COM0" and "COM10" do not.
  std::string up(stem);
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  if (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9') return true;
  return false;
}

// First of the two name checks, made on the name exactly as stored. It returns the name unchanged,
// trailing slash included; validate_archive_path then checks each part and gives the normalised
// form.
TResult<std::string> check_archive_entry_name(std::string_view name, bool is_symlink) {
  if (is_symlink) return fail(failures::unsafe_archive_entry());
  // On Windows a colon marks a drive or a stream and a backslash separates folders, so a name that
  // is one plain file here could mean another place there.
  if (name.find('\0') != std::string_view::npos || name.find(':') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos)
    return fail(failures::unsafe_archive_entry());
  if (name.starts_with('/')) return fail(failures::unsafe_archive_entry());
  // Names travel in the handoff manifest as JSON text, which holds UTF-8 only: a name in another
  // encoding would be written with replacement characters, and the receiver's scan of the same
  // ZIP would then never match the manifest.
  if (json::to_valid_utf8(name) != name) return fail(failures::unsafe_archive_entry());
  for (auto part : split(name, '/'))
    if (part == "..") return fail(failures::unsafe_archive_entry());
  return std::string(name);
}

// Gives the form of the name used to compare entries: trailing slashes are dropped, so the folder
// entry "a/b/" and a file "a/b" both become "a/b". An empty name, or one made only of slashes,
// leaves one empty part and is refused.
TResult<std::string> validate_archive_path(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  // The depth counts the last name too: "a/b/c.txt" has depth 3.
  auto parts = split(name, '/');
  if (parts.size() > max_archive_depth) return fail(failures::unsafe_archive_entry());
  for (auto part : parts) {
    if (part.empty() || part == "." || part == "..") return fail(failures::unsafe_archive_entry());
    // A longer name cannot be created on the receiving side's file system (nor on Linux): it is
    // refused here, on the sender's scan before anything is sealed or sent, and named.
    if (part.size() > max_file_name_bytes) {
      TransferFailure f = failures::unsafe_archive_entry();
      f.detail = "The entry \"" + json::to_valid_utf8(name) + "\" has a name longer than 255 bytes.";
      return fail(std::move(f));
    }
    // Windows drops trailing dots and spaces from names, so "a." and "a" would be the same file
    // there. The part is known not to be empty at this point, which back() needs.
    if (part.back() == ' ' || part.back() == '.') return fail(failures::unsafe_archive_entry());
    // Windows reserves a device name whatever extension follows it. For "nul.tar.gz" the stem is
    // "nul", and for "CON .txt" it is "CON" once the space is removed, so both are refused.
    std::string_view stem = part.substr(0, part.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    if (is_windows_device_name(stem)) return fail(failures::unsafe_archive_entry());
  }
  return std::string(name);
}

// Walks the entries once and refuses the whole ZIP at the first one that breaks a rule. The rows
// keep the stored names, with the trailing slash of folders, and the sizes the ZIP declares; no
// entry data is inflated, so whether those sizes are true is settled only during extraction.
TResult<std::vector<ManifestEntry>> scan_package_archive(const fs::path& zip) {
  auto archive = Archive::open(zip);
  if (!archive) return fail(failures::unsafe_archive_entry());
  const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > max_archive_entries)
    return fail(failures::unsafe_archive_entry());
  std::vector<ManifestEntry> rows;
  rows.reserve(static_cast<std::size_t>(count));
  std::set<std::string> seen;
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto info = entry_info(archive->get(), static_cast<zip_uint64_t>(i));
    if (!info) return fail(failures::unsafe_archive_entry());
    BRISEL_TRY_VOID(check_archive_entry_name(info->name, info->is_link));
    BRISEL_TRY(std::string normalised, validate_archive_path(info->name));
    // The set holds normalised names, so a file "a" and a folder entry "a/" clash here even though
    // their stored names differ.
    if (!seen.insert(normalised).second) return fail(failures::unsafe_archive_entry());
    // The single entry is limited before it is added, so the sum is never raised by an unbounded
    // declared size before its own limit is tested.
    if (info->size > max_entry_bytes) return fail(failures::unsafe_archive_entry());
    total += info->size;
    if (total > max_archive_bytes) return fail(failures::unsafe_archive_entry());
    // The zero test keeps the division defined. The division drops the remainder: 1050 bytes from
    // 100 counts as a ratio of 10, and an entry is refused only when that whole number is above
    // the limit.
    if (info->compressed_size != 0 && info->size / info->compressed_size > max_expansion)
      return fail(failures::unsafe_archive_entry());
    rows.push_back(ManifestEntry{info->name, info->size, info->compressed_size, info->name.ends_with('/')});
  }
  // The order is by stored name, byte by byte, whatever order the ZIP uses.
  // verify_archive_against_manifest compares whole lists, so sender and receiver must both get
  // this same order.
  std::sort(rows.begin(), rows.end(), [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
  // A second pass, after all the files are known, because a file and an entry below it may come in
  // either order. With a file "a" and an entry "a/b", the prefix "a" of the second is found in the
  // set and the ZIP is refused. The names passed validation in the first loop, so the results can
  // be dereferenced here.
  std::set<std::string> files;
  for (const auto& r : rows)
    if (!r.is_directory) files.insert(*validate_archive_path(r.path));
  for (const auto& r : rows) {
    std::string normalised = *validate_archive_path(r.path);
    auto parts = split(normalised, '/');
    std::string prefix;
    // Stops before the last part, so an entry is tested against the folders above it and not
    // against itself: for "a/b/c" the prefixes are "a" and "a/b".
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
      if (k) prefix += '/';
      prefix += parts[k];
      if (files.contains(prefix)) return fail(failures::unsafe_archive_entry());
    }
  }
  return rows;
}

// ---- manifests ------------------------------------------------------------------------------

TResult<HandoffManifest> build_handoff_manifest(const fs::path& zip, const ArtifactIdentifiers& ids,
                                                const std::optional<std::string>& parent_revision_id,
                                                std::string_view recipient_user_id,
                                                std::string_view recipient_device_id,
                                                std::string_view source_fingerprint, const CancelFlag* cancel,
                                                const BytesDone& hashed) {
  // Only this hashing step takes the cancel flag and reports progress; the scan that follows runs
  // to its end. The digest covers the ZIP file as a whole, while the rows describe its entries.
  BRISEL_TRY(std::string zip_sha256, sha256_file_with_cancel(zip, cancel, hashed));
  BRISEL_TRY(auto entries, scan_package_archive(zip));
  HandoffManifest m;
  m.schema_version = 1;
  m.envelope_version = std::string(envelope_version);
  m.artifact_id = ids.artifact_id;
  m.project_id = ids.project_id;
  m.revision_id = ids.revision_id;
  m.parent_revision_id = parent_revision_id;
  m.recipient_user_id = std::string(recipient_user_id);
  m.recipient_device_id = std::string(recipient_device_id);
  m.source_fingerprint_sha256 = std::string(source_fingerprint);
  m.collector_zip_sha256 = std::move(zip_sha256);
  m.entries = std::move(entries);
  return m;
}

TStatus verify_manifest_binding(const HandoffManifest& m, const IncomingHandoff& handoff,
                                std::string_view recipient_user_id, std::string_view recipient_device_id) {
  // Ties the manifest to the handoff it came with and to this user and device. The parent revision
  // is compared as an optional, so both absent counts as equal, and absent against present does
  // not. A single failure covers every field and does not tell which one differed.
  const bool ok = m.schema_version == 1 && m.envelope_version == handoff.artifact.envelope_version &&
                  m.artifact_id == handoff.artifact.id && m.project_id == handoff.project.id &&
                  m.revision_id == handoff.revision_id && m.parent_revision_id == handoff.parent_revision_id &&
                  m.recipient_user_id == recipient_user_id && m.recipient_device_id == recipient_device_id;
  if (!ok) return fail(failures::integrity_mismatch());
  return {};
}

TStatus verify_archive_against_manifest(const fs::path& zip, const HandoffManifest& manifest) {
  BRISEL_TRY(auto rows, scan_package_archive(zip));
  // Names, both sizes, folder marks and order must all be equal. The manifest's rows are expected
  // in the order the scan gives them.
  if (rows != manifest.entries) return fail(failures::integrity_mismatch());
  return {};
}

TStatus check_collector_zip(const fs::path& path) {
  struct stat st {};
  // The extension is compared without regard to ASCII case, so "Package.ZIP" passes. stat follows
  // links, so a link to a regular file passes as well. This cheap test comes before the scan,
  // which opens the ZIP and reads its entries.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ascii_lower(path.extension().string()) != ".zip")
    return fail(failures::collector_zip_required());
  BRISEL_TRY_VOID(scan_package_archive(path));
  return {};
}

TStatus check_handoff_manifest_fits(const fs::path& zip, const std::optional<std::string>& parent_revision_id,
                                    std::string_view recipient_user_id, std::string_view recipient_device_id,
                                    std::string_view source_fingerprint) {
  // Builds a trial manifest to learn the length of its JSON before a draft exists, so a package
  // with too many or too long names is refused early. Fields added to build_handoff_manifest must
  // be added here too, or the measured length falls short of the real one.
  BRISEL_TRY(auto entries, scan_package_archive(zip));
  HandoffManifest m;
  m.schema_version = 1;
  m.envelope_version = std::string(envelope_version);
  m.parent_revision_id = parent_revision_id;
  m.recipient_user_id = std::string(recipient_user_id);
  m.recipient_device_id = std::string(recipient_device_id);
  m.source_fingerprint_sha256 = std::string(source_fingerprint);
  m.collector_zip_sha256 = std::string(64, '0');  // every digest has this length
  // The draft's identifiers are not known yet: measured at the longest a transfer identifier is.
  m.artifact_id = m.project_id = m.revision_id = std::string(max_transfer_identifier_chars, 'x');
  m.entries = std::move(entries);
  BRISEL_TRY(std::string text, handoff_manifest_to_json(m));
  // A text of exactly max_manifest_bytes passes.
  if (text.size() > max_manifest_bytes) return fail(failures::manifest_too_large());
  return {};
}

TResult<std::string> read_collector_source_fingerprint(const fs::path& path) {
  BRISEL_TRY_VOID(check_collector_zip(path));
  auto archive = Archive::open(path);
  if (!archive) return fail(failures::integrity_mismatch());
  // The name is looked up by its stored bytes, in step with the raw names the scan uses. The
  // temporary string supplies the terminating zero that libzip needs.
  const zip_int64_t index =
      zip_name_locate(archive->get(), std::string(collector_manifest_name).c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return fail(failures::integrity_mismatch());
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive->get(), static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    return fail(failures::integrity_mismatch());
  // The limit is tested before the buffer is allocated, so a declared size cannot ask for more
  // memory than a manifest may take.
  if (st.size > max_manifest_bytes) return fail(failures::integrity_mismatch());
  ZipFile file{zip_fopen_index(archive->get(), static_cast<zip_uint64_t>(index), 0)};
  if (!file.f) return fail(failures::integrity_mismatch());
  // Read through the declared size and one byte more: the data must be exactly as declared.
  std::string text(st.size + 1, '\0');
  std::uint64_t got = 0;
  // One read may return less than asked for, so reading goes on until the end or a full buffer.
  // With a declared size of 100 the buffer takes 101 bytes: 101 read means the data is too long,
  // 99 that it ended early, and both are refused below.
  while (got < text.size()) {
    zip_int64_t n = zip_fread(file.f, text.data() + got, text.size() - got);
    if (n < 0) return fail(failures::integrity_mismatch());
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  if (got != st.size) return fail(failures::integrity_mismatch());
  if (got == st.size) {
    // The whole entry was read; the CRC is checked at its end.
    char extra;
    if (zip_fread(file.f, &extra, 1) < 0) return fail(failures::integrity_mismatch());
  }
  // Drops the spare byte, since a trailing zero character would not parse as JSON.
  text.resize(got);
  auto value = json::read<json::Value>(text);
  if (!value) return fail(integrity_error_from_json());
  const nlohmann::json& tree = value->tree();
  // Looks for a string "sha256" inside the object "source". A missing key at either level and a
  // value of another type are both refused before the value is read.
  const nlohmann::json::json_pointer pointer("/source/sha256");
  if (!tree.contains(pointer) || !tree.at(pointer).is_string()) return fail(failures::integrity_mismatch());
  std::string fingerprint = tree.at(pointer).get<std::string>();
  BRISEL_TRY_VOID(check_sha256_hex(fingerprint));
  return fingerprint;
}

TResult<SealedPackage> seal_outgoing_package(const fs::path& zip, const ArtifactIdentifiers& ids,
                                             const std::optional<std::string>& parent_revision_id,
                                             std::string_view recipient_user_id, std::string_view recipient_device_id,
                                             std::string_view source_fingerprint, const DraftTransportKey& key,
                                             const fs::path& work_folder, const CancelFlag* cancel,
                                             const BytesDone& encrypted, const BytesDone& package_hashed,
                                             const BytesDone& ciphertext_hashed) {
  // The order is fixed by what each step needs: the manifest holds the digest of the plain ZIP,
  // its JSON goes into the encrypted package, and the ciphertext is hashed last. The manifest
  // returned is the very one that was turned into JSON, so the caller can keep it beside the
  // package.
  BRISEL_TRY(HandoffManifest manifest,
             build_handoff_manifest(zip, ids, parent_revision_id, recipient_user_id, recipient_device_id,
                                    source_fingerprint, cancel, package_hashed));
  BRISEL_TRY(std::string manifest_json, handoff_manifest_to_json(manifest));
  BRISEL_TRY(EncryptedPackage package,
             encrypt_handoff_package(zip, manifest_json, key.public_recipient, ids.artifact_id, work_folder, cancel,
                                     encrypted, ciphertext_hashed));
  return SealedPackage{std::move(manifest), std::move(package)};
}

// ---- extraction -------------------------------------------------------------------------------

TStatus ensure_no_reparse_points(const fs::path& root, const fs::path& target) {
  // Both paths are normalised as text first, so a ".." in the target cannot step out of the root
  // unnoticed: with root "/w", the target "/w/../x" becomes "/x" and fails the comparison. Each
  // name of the target below the root must already exist, as lstat is called on every step.
  auto r = root.lexically_normal();
  auto t = target.lexically_normal();
  auto rit = r.begin();
  auto tit = t.begin();
  for (; rit != r.end(); ++rit, ++tit) {
    if (rit->empty() && std::next(rit) == r.end()) break;  // a trailing separator
    if (tit == t.end() || *rit != *tit) return fail(failures::unsafe_archive_entry());
  }
  struct stat root_st {};
  if (::lstat(root.c_str(), &root_st) != 0) return fail(failures::materialization_failed());
  fs::path current = root;
  for (; tit != t.end(); ++tit) {
    if (tit->empty()) continue;
    current /= *tit;
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) return fail(failures::materialization_failed());
    // Links, and folders on another file system (mount points), count as reparse points.
    if (S_ISLNK(st.st_mode) || st.st_dev != root_st.st_dev) return fail(failures::unsafe_archive_entry());
  }
  return {};
}

TStatus hide_package_manifests(const fs::path& folder) {
  for (auto name : {collector_manifest_name, portable_manifest_name}) {
    const fs::path p = folder / name;
    // A manifest that is absent, or is not a regular file, is passed over and is no failure.
    if (!platform::is_regular_file_nofollow(p)) continue;
    BRISEL_TRY_VOID(hide_received_file(p));
  }
  return {};
}

namespace {

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Sizes are compared first, because std::equal reads b for as long as a lasts. tolower needs the
  // cast: a negative char is outside the range it accepts.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The name in the open folder `dir` other than `name` that differs from it in letter case only.
std::optional<std::string> name_differing_in_case(int dir, std::string_view name) {
  // fdopendir takes over the descriptor it gets and closedir closes it, so a duplicate is used and
  // `dir` stays open for the caller. The duplicate shares its read position with the original,
  // hence the rewind. Nullopt means either that no such name was found or that the folder could
  // not be listed.
  const int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  ::rewinddir(listing);
  std::optional<std::string> found;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view other = entry->d_name;
    if (other != name && same_ignoring_ascii_case(other, name)) {
      found = std::string(other);
      break;
    }
  }
  ::closedir(listing);
  return found;
}

// The creation of the entry `path` (its last name `name`, in the open folder `dir`) refused. A
// name the staging folder's file system cannot hold (a character it does not take, or a name it
// does not tell apart from one it holds already: the package's names are unique) is named, with
// the entry it clashes with, so that the user can choose a folder of another file system; any
// other refusal is the device's.
TransferFailure creation_refused(int error, int dir, std::string_view name, std::string_view path,
                                 const fs::path& staging, const NameRefused& report) {
  if (error != EEXIST && error != EINVAL && error != EILSEQ) return failures::creation_failed(error);
  TransferFailure f = failures::materialization_failed();
  const std::string type = platform::file_system_type(staging);
  const std::string entry = json::to_valid_utf8(path);
  if (error != EEXIST) {
    if (report) report(path, {});
    f.detail =
        fmt::format("The file system of this folder ({}) cannot hold the name of the entry \"{}\".", type, entry);
    return f;
  }
  auto other = name_differing_in_case(dir, name);
  // `name` must be the tail of `path`. For the path "Docs/readme.txt" and the name "readme.txt",
  // 15 - 10 = 5 characters remain, "Docs/", to which the clashing name from the listing is added.
  const std::string folder(path.substr(0, path.size() - name.size()));
  if (report) report(path, other ? folder + *other : std::string());
  // Happens when the two names differ in more than letter case as compared above, for example in
  // how an accented letter is composed, or when the listing failed. The entry is then named alone,
  // and the report gets an empty second name.
  if (!other) {
    f.detail = fmt::format(
        "The file system of this folder ({}) cannot hold the entry \"{}\" beside an entry whose "
        "name it does not tell apart from it.",
        type, entry);
    return f;
  }
  f.detail = fmt::format(
      "The file system of this folder ({}) cannot hold the entry \"{}\" beside \"{}\": it does not tell their "
      "names apart.",
      type, entry, json::to_valid_utf8(folder + *other));
  return f;
}

// A folder below the staging folder, opened without following a link; a link or another file
// system on the way is refused. `path` is the folder's entry path, for a name refused.
TResult<platform::UniqueFd> open_subfolder(int parent, std::string_view name, dev_t device, bool create,
                                           std::string_view path, const fs::path& staging, const NameRefused& report) {
  const std::string n(name);
  // A folder that exists already is expected, since several entries may share it. The open that
  // follows decides whether the name really is a folder.
  if (create && ::mkdirat(parent, n.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(creation_refused(errno, parent, name, path, staging, report));
  platform::UniqueFd fd(::openat(parent, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // With O_DIRECTORY and O_NOFOLLOW together, a link may be reported as ENOTDIR just as a plain
    // file is, so the entry itself is looked at to tell the two apart.
    if (errno == ELOOP || errno == ENOTDIR) {
      struct stat st {};
      if (::fstatat(parent, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return fail(failures::unsafe_archive_entry());
      return fail(failures::materialization_failed());  // the name is a file's
    }
    return fail(failures::creation_failed(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(failures::materialization_failed());
  // Checked on the open descriptor, so the answer is about the folder that will be used even if
  // the name is changed afterwards.
  if (st.st_dev != device) return fail(failures::unsafe_archive_entry());
  return fd;
}

// Entries are written without a flush of their own: the staging folder's file system is flushed
// once, after the last of them, before the folder is renamed into place (one journal commit in
// place of one per file and folder).
TStatus extract_entries(const fs::path& zip, int staging, const fs::path& staging_path, dev_t device,
                        const CancelFlag* cancel, const BytesDone& extracted, std::uint64_t total_bytes,
                        const NameRefused& refused) {
  std::uint64_t written = 0;
  if (extracted) extracted(0, total_bytes);
  auto archive = Archive::open(zip);
  if (!archive) return fail(failures::unsafe_archive_entry());
  const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > max_archive_entries)
    return fail(failures::unsafe_archive_entry());
  // One buffer serves every entry, so memory use does not grow with the size of the files.
  std::vector<char> buf(copy_chunk);
  // The folders of the previous entry, opened from the staging folder down: entries of one
  // folder reuse them, so each folder is opened and checked once in a row of entries.
  std::vector<std::pair<std::string, platform::UniqueFd>> chain;
  for (zip_int64_t i = 0; i < count; ++i) {
    if (is_cancelled(cancel)) return fail(failures::cancelled());
    ZipFile file;
    auto info = entry_info(archive->get(), static_cast<zip_uint64_t>(i), &file);
    if (!info) return fail(failures::unsafe_archive_entry());
    // The same checks as in the scan, made again on this opening of the file, because the ZIP may
    // have changed on disk since then.
    BRISEL_TRY_VOID(check_archive_entry_name(info->name, info->is_link));
    BRISEL_TRY(std::string normalised, validate_archive_path(info->name));
    if (info->size > max_entry_bytes) return fail(failures::unsafe_archive_entry());
    auto parts = split(normalised, '/');
    const bool directory = info->name.ends_with('/');
    // The number of folders to have open: for "a/b/x.txt" that is 2, the last part being the file,
    // and for the folder entry "a/b/" it is also 2, since every part is a folder.
    const std::size_t depth = directory ? parts.size() : parts.size() - 1;
    std::size_t common = 0;
    while (common < chain.size() && common < depth && chain[common].first == parts[common]) ++common;
    // Closes the folders the new entry does not share. After "a/b/x.txt" the chain is a, b; for
    // "a/c/y.txt" one folder is common, so b is closed and c is opened below a.
    chain.resize(common);
    for (std::size_t k = common; k < depth; ++k) {
      const int parent = k == 0 ? staging : chain[k - 1].second.get();
      // The parts are views into `normalised`, so the end of part k gives the path down to that
      // folder: for "a/c/y.txt" and k = 1 it is "a/c". `normalised` must therefore stay unchanged
      // while the parts are in use.
      const std::string_view folder_path(normalised.data(), parts[k].data() + parts[k].size() - normalised.data());
      BRISEL_TRY(platform::UniqueFd sub,
                 open_subfolder(parent, parts[k], device, true, folder_path, staging_path, refused));
      chain.emplace_back(std::string(parts[k]), std::move(sub));
    }
    const int dir = depth == 0 ? staging : chain[depth - 1].second.get();
    // The loop above has already made the folder, so an entry for an empty folder needs nothing
    // more.
    if (directory) continue;

    const std::string leaf(parts.back());
    // O_EXCL makes an existing name a failure, never an overwrite. As the scan leaves no duplicate
    // names, EEXIST here points to a file system that does not tell two names apart, which is how
    // creation_refused reads it.
    platform::UniqueFd out(::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return fail(creation_refused(errno, dir, leaf, normalised, staging_path, refused));
    // The data is read through the declared size and one byte more: an entry that inflates
    // past its declared size is refused, one that ends early failed to materialise.
    const std::uint64_t limit = info->size + 1;
    std::uint64_t total = 0;
    for (;;) {
      if (is_cancelled(cancel)) return fail(failures::cancelled());
      // For a declared size of 10 the limit is 11, so at most 11 bytes are ever inflated or
      // written, however much the data would go on to give. A surplus byte may reach the file
      // before the refusal; the caller then removes the whole staging folder.
      const std::uint64_t want = std::min<std::uint64_t>(buf.size(), limit - total);
      if (want == 0) break;
      zip_int64_t n = zip_fread(file.f, buf.data(), want);
      if (n < 0) return fail(failures::materialization_failed());
      if (n == 0) break;
      if (!platform::write_all(out.get(), buf.data(), static_cast<std::size_t>(n)))
        return fail(failures::storage_write_failed(errno));
      total += static_cast<std::uint64_t>(n);
      written += static_cast<std::uint64_t>(n);
      // Capped at the total, which comes from the earlier scan, so progress never reads above it.
      if (extracted) extracted(std::min(written, total_bytes), total_bytes);
    }
    if (total > info->size) return fail(failures::unsafe_archive_entry());
    if (total < info->size) return fail(failures::materialization_failed());
    if (info->size > 0) {
      // The CRC is checked when the end of the data is read.
      char extra;
      if (zip_fread(file.f, &extra, 1) != 0) return fail(failures::materialization_failed());
    }
    // Closed by hand because some file systems report a failed write only at close, and a
    // destructor would have no way to pass that on. release() gives up ownership first, so the
    // descriptor is not closed twice.
    if (::close(out.release()) != 0) return fail(failures::storage_write_failed(errno));
  }
  return {};
}

}  // namespace

TStatus extract_package_archive(const fs::path& zip, const fs::path& destination, const CancelFlag* cancel) {
  // The staging folder is placed beside the destination, as the final rename needs, and a fresh
  // identifier in its name keeps two extractions into one parent apart. The empty placement means
  // no callbacks and the real file system.
  const fs::path dest = destination.lexically_normal();
  const fs::path parent = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  return extract_package_archive_staged(zip, destination, parent / (".brisel-materializing-" + ids::uuid_v4()), {},
                                        cancel);
}

TStatus extract_package_archive_staged(const fs::path& zip, const fs::path& destination, const fs::path& staging,
                                       const StagedPlacement& placement, const CancelFlag* cancel,
                                       const BytesDone& extracted) {
  // Scanned before anything is created, so a refused ZIP leaves no folder behind. The sizes are
  // added up to give progress its total.
  BRISEL_TRY(auto rows, scan_package_archive(zip));
  std::uint64_t total_bytes = 0;
  for (const auto& row : rows) total_bytes += row.size;
  const fs::path dest = destination.lexically_normal();
  if (!dest.has_filename() || dest.filename() == "." || dest.filename() == "..")
    return fail(failures::materialization_failed());
  const fs::path parent = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  // Both folders must share a parent, so that putting the result in place is one rename within a
  // file system and not a copy.
  if (staging.lexically_normal().parent_path() != parent) return fail(failures::materialization_failed());
  // The folders above the destination that this extraction makes; a failure removes them again
  // (deepest first, each only while it is empty), and nothing that was there before.
  std::vector<fs::path> made;
  // Walks upwards until something exists, so the list runs from the deepest folder to the highest.
  // For the destination "/w/a/b/out" with only "/w" present it holds "/w/a/b", then "/w/a", the
  // order in which rmdir can remove them. symlink_status does not follow links, so a dangling link
  // counts as present.
  for (fs::path p = parent; !p.empty(); p = p.parent_path()) {
    std::error_code missing;
    if (fs::symlink_status(p, missing).type() != fs::file_type::not_found) break;
    made.push_back(p);
    if (p == p.parent_path()) break;
  }
  auto remove_made = [&] {
    for (const auto& p : made) (void)::rmdir(p.c_str());
  };
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    remove_made();
    return fail(failures::creation_failed(ec.value()));
  }
  // mkdir fails if the name is taken. The cleanup further down is reached only after it succeeded,
  // so remove_tree never deletes a folder this call did not make.
  if (::mkdir(staging.c_str(), 0700) != 0) {
    // Kept before remove_made runs, since its rmdir calls may change errno.
    const int error = errno;
    remove_made();
    return fail(failures::creation_failed(error));
  }

  bool finished = false;
  auto attempt = [&]() -> TStatus {
    platform::UniqueFd root(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return fail(failures::materialization_failed());
    struct stat st {};
    if (::fstat(root.get(), &st) != 0) return fail(failures::materialization_failed());
    BRISEL_TRY_VOID(
        extract_entries(zip, root.get(), staging, st.st_dev, cancel, extracted, total_bytes, placement.name_refused));
    BRISEL_TRY_VOID(hide_package_manifests(staging));
    // Set before finish is called, so that withdraw also runs when finish itself fails partway. A
    // withdraw callback must therefore cope with a finish that did not complete.
    finished = true;
    // Runs while the folder still has its staging name and before the flush, so what it writes
    // there is flushed and moved with the rest.
    if (placement.finish) BRISEL_TRY_VOID(placement.finish(staging));
    // Everything the staging folder holds, files, folders and their entries, reaches the device
    // here, before the rename; a write-back error since the folder was opened fails the flush.
    // Where the file system's own flush does not reach the files (FUSE, network shares), each
    // file and folder is flushed itself.
    if (::syncfs(root.get()) != 0) return fail(failures::storage_write_failed(errno));
    if (!platform::file_system_flush_reaches_files(root.get()))
      if (auto synced = platform::sync_tree(root.get(), staging); !synced)
        return fail(failures::storage_write_failed(synced.error().error_number));
    fs_seam::FileSystem& files = placement.files != nullptr ? *placement.files : fs_seam::real();
    // An existing destination makes this fail and is never replaced. It is the last step that can
    // fail, so whenever an error is returned the staging folder is still under its own name.
    if (auto moved = files.rename_no_replace(staging, dest); !moved)
      return fail(failures::creation_failed(moved.error().error));
    // The rename itself is on the device once the parent folder is flushed; the folder is in
    // place either way, so a failed flush fails nothing.
    platform::UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent_fd) (void)::fsync(parent_fd.get());
    return {};
  };
  auto status = attempt();
  if (!status) {
    // The order matters: withdraw runs while the staging folder still exists, and the folders made
    // above can be removed only once the staging folder inside them is gone.
    if (finished && placement.withdraw) placement.withdraw();
    (void)platform::remove_tree(staging);
    remove_made();
  }
  return status;
}

// ---- received projects ------------------------------------------------------------------------

namespace {

bool is_project_entry(const ManifestEntry& e) { return !e.is_directory && ends_with_ci(e.path, ".flp"); }

bool is_portable_entry(const ManifestEntry& e) {
  if (e.is_directory) return false;
  // The copy treats backslashes as slashes for this test only. The folder name must match in case,
  // the ending need not: "Portable/Song.BRISEL.FLP" counts, "portable/Song.brisel.flp" does not.
  std::string p = e.path;
  std::replace(p.begin(), p.end(), '\\', '/');
  return p.starts_with("Portable/") && ends_with_ci(p, ".brisel.flp");
}

// Counts Unicode scalar values of UTF-8 text, cutting after `n` of them, or before the scalar
// that would take the text past `max_bytes`.
std::string first_scalars(std::string_view s, std::size_t n, std::size_t max_bytes) {
  std::size_t count = 0, i = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so 3; 0xF0 >> 3
    // is 30, so 4. Any other byte counts as one, so malformed text still moves the loop forward.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    const std::size_t end = std::min(s.size(), i + len);
    // Tested before the position advances, so a character is kept whole or left out, never cut in
    // half.
    if (end > max_bytes) break;
    i = end;
    ++count;
  }
  return std::string(s.substr(0, i));
}

// The longest suffix a portable copy's name takes.
constexpr std::string_view longest_portable_suffix = "-received.brisel.flp";

}  // namespace

// Replaces characters and never removes them, so text that is not empty stays so: "a:b?" becomes
// "a_b_". A C1 control takes two bytes in UTF-8 and becomes one underscore; all other bytes are
// copied as they are.
std::string sanitize_file_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back('_');
      continue;
    }
    // C1 controls, U+0080..U+009F, are C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size()) {
      unsigned char d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9f) {
        out.push_back('_');
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Gives the base name, to which the caller adds a suffix. Dots and spaces are trimmed at both
// ends, so " ..My Song.flp" becomes "My Song"; a name with nothing left, or a bare device name,
// becomes "received-project".
std::string portable_copy_name(std::string_view display_name) {
  std::string_view name = display_name;
  if (name.ends_with(".flp") || name.ends_with(".FLP")) name.remove_suffix(4);
  std::string s = sanitize_file_name(name);
  auto first = s.find_first_not_of(". ");
  if (first == std::string::npos) return "received-project";
  s = s.substr(first, s.find_last_not_of(". ") - first + 1);
  if (is_windows_device_name(s)) return "received-project";
  // 96 scalars, and no more bytes than leave room for the suffix in one file name.
  s = first_scalars(s, 96, max_file_name_bytes - longest_portable_suffix.size());
  const auto last = s.find_last_not_of(". ");
  if (last == std::string::npos) return "received-project";
  s.resize(last + 1);  // a cut never leaves a trailing dot or space
  return s;
}

TStatus hide_received_file(const fs::path& path) {
  // Changes nothing on disk: it only confirms that the path is a regular file and not a link.
  if (!platform::is_regular_file_nofollow(path)) return fail(failures::materialization_failed());
  return {};
}

TResult<std::vector<std::string>> list_received_projects(const HandoffManifest& manifest, const fs::path& folder) {
  std::vector<std::string> list;
  for (const auto& e : manifest.entries) {
    if (e.is_directory || e.path.empty() || !is_project_entry(e)) continue;
    const fs::path p = folder / e.path;
    struct stat st {};
    // Each project the manifest lists must be there as a regular file; one that is missing fails
    // the call and is not left out of the list.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(failures::integrity_mismatch());
    list.push_back(p.string());
  }
  // Sorted without regard to ASCII case; paths that differ in case alone keep the manifest's
  // order.
  std::stable_sort(list.begin(), list.end(),
                   [](const std::string& a, const std::string& b) { return ascii_lower(a) < ascii_lower(b); });
  return list;
}

// Copies the first portable entry of the manifest to a name made from the display name and returns
// only that copy. Without a portable entry it creates nothing and returns every project found.
TResult<std::vector<std::string>> materialize_portable_project_copies(const HandoffManifest& manifest,
                                                                      const fs::path& folder,
                                                                      std::string_view display_name) {
  BRISEL_TRY(auto list, list_received_projects(manifest, folder));
  auto portable = std::find_if(manifest.entries.begin(), manifest.entries.end(), is_portable_entry);
  if (portable == manifest.entries.end()) return list;
  const fs::path source = (folder / portable->path).lexically_normal();
  if (!source.has_parent_path()) return fail(failures::materialization_failed());
  const fs::path target_folder = source.parent_path();
  const std::string name = portable_copy_name(display_name);
  fs::path target = target_folder / (name + ".brisel.flp");
  struct stat probe {};
  // With the display name "Song.flp" and the entry "Portable/Song.brisel.flp" the first choice is
  // the source itself, so the copy becomes "Song-received.brisel.flp" in the same folder.
  if (target == source || ::stat(target.c_str(), &probe) == 0) target = target_folder / (name + "-received.brisel.flp");

  // The copy is created new: a file of the package that already holds the second name is never
  // overwritten.
  auto out = platform::create_new_file(target);
  if (!out) return fail(failures::creation_failed(out.error().error_number));
  std::uint64_t copied = 0;
  {
    // Flushed with its folder: the copy is part of what a received folder holds when in place.
    int error = 0;
    // Keeps the first error, since later steps still run after a failure so that the file gets
    // closed. EIO stands in when errno says nothing, because a zero would read as success below.
    auto failed = [&error] { error = error != 0 ? error : (errno != 0 ? errno : EIO); };
    if (!platform::copy_file_contents(source, out->get(), &copied) || ::fsync(out->get()) != 0) failed();
    if (::close(out->release()) != 0) failed();
    platform::UniqueFd folder_fd(::open(target_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd || ::fsync(folder_fd.get()) != 0) failed();
    if (error != 0) {
      std::error_code ec;
      fs::remove(target, ec);
      return fail(failures::storage_write_failed(error));
    }
  }
  auto remove_target = [&] {
    std::error_code ec;
    fs::remove(target, ec);
  };
  if (copied == 0) {
    remove_target();
    return fail(failures::materialization_failed());
  }
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return fail(failures::materialization_failed());
  if (static_cast<std::uint64_t>(st.st_size) != copied) {
    remove_target();
    return fail(failures::materialization_failed());
  }
  // The copy is read back and compared by digest, after the cheaper size test has already caught a
  // short copy.
  auto a = sha256_file_with_cancel(source);
  auto b = sha256_file_with_cancel(target);
  if (!a || !b) return fail(failures::materialization_failed());
  if (*a != *b) {
    remove_target();
    return fail(failures::materialization_failed());
  }
  for (const auto& p : list)
    if (fs::path(p).lexically_normal() != target) BRISEL_TRY_VOID(hide_received_file(p));
  return std::vector<std::string>{target.string()};
}

TResult<std::string> resolve_received_project(const fs::path& workspace, const fs::path& project) {
  std::error_code ec;
  // Links are resolved in both paths before they are compared, so a link inside the workspace that
  // leads elsewhere is judged by where it leads.
  const fs::path w = fs::canonical(workspace, ec);
  if (ec) return fail(failures::materialization_failed());
  const fs::path p = fs::canonical(project, ec);
  if (ec) return fail(failures::received_project_missing());
  struct stat ws {
  }, ps{};
  if (::stat(w.c_str(), &ws) != 0 || !S_ISDIR(ws.st_mode) || ::stat(p.c_str(), &ps) != 0 || !S_ISREG(ps.st_mode))
    return fail(failures::received_project_invalid());
  auto wi = w.begin();
  auto pi = p.begin();
  // Compared name by name and not as text, so "/w/ab" is not taken to be inside "/w/a".
  for (; wi != w.end(); ++wi, ++pi)
    if (pi == p.end() || *wi != *pi) return fail(failures::received_project_invalid());
  if (ascii_lower(p.extension().string()) != ".flp") return fail(failures::received_project_invalid());
  return p.string();
}

TResult<std::string> materialize_node_input(const fs::path& zip, const HandoffManifest& manifest,
                                            const fs::path& destination) {
  // The archive is compared with the manifest before anything is extracted, so a mismatch leaves
  // no destination folder.
  BRISEL_TRY_VOID(verify_archive_against_manifest(zip, manifest));
  BRISEL_TRY_VOID(extract_package_archive(zip, destination));
  BRISEL_TRY(auto list, list_received_projects(manifest, destination));
  // A node needs exactly one project to start from; none and several fail alike. The count is
  // taken after extraction, so the destination is already in place when this fails.
  if (list.size() != 1) return fail(failures::ambiguous_project_entrypoint());
  return list.front();
}

std::string_view node_failure_text(NodeFailureCode code) { return node_runtime::node_failure_code_name(code); }

Result<void, NodeFailureCode> copy_custody_ciphertext(const fs::path& custody_folder, const fs::path& ciphertext,
                                                      const fs::path& input_path) {
  std::error_code ec;
  const fs::path folder = fs::canonical(custody_folder, ec);
  if (ec) return fail(NodeFailureCode::reservation_invalid);
  const fs::path file = fs::canonical(ciphertext, ec);
  if (ec) return fail(NodeFailureCode::reservation_invalid);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(NodeFailureCode::reservation_invalid);
  auto fi = file.begin();
  for (auto it = folder.begin(); it != folder.end(); ++it, ++fi)
    if (fi == file.end() || *it != *fi) return fail(NodeFailureCode::reservation_invalid);
  // Running out of names here means the two paths are equal; the ciphertext must lie below the
  // folder, not be the folder path itself.
  if (fi == file.end()) return fail(NodeFailureCode::reservation_invalid);

  // The copy replaces the job's input through a new file renamed over it, so a link planted at
  // the input path is replaced, never written through.
  const fs::path temp = input_path.parent_path() / (".custody-" + ids::uuid_v4() + ".tmp");
  auto out = platform::create_new_file(temp);
  if (!out) return fail(NodeFailureCode::input_receive_failed);
  bool ok = platform::copy_file_contents(file, out->get());
  if (::close(out->release()) != 0) ok = false;
  // Done only after a successful copy and close, so the input path holds either its former content
  // or the complete copy.
  if (ok && ::rename(temp.c_str(), input_path.c_str()) != 0) ok = false;
  if (!ok) {
    fs::remove(temp, ec);
    return fail(NodeFailureCode::input_receive_failed);
  }
  return {};
}

Result<void, NodeFailureCode> remove_containing_folder(const fs::path& path) {
  const fs::path p = path.lexically_normal();
  // Removes the folder that holds the path, so a path too short to name a folder below another one
  // is refused. For "/jobs/7/input" the folder "/jobs/7" is removed under "/jobs"; "/input" would
  // mean the root, and "7/input" leaves no parent to work from, so both fail.
  if (!p.has_parent_path() || p.parent_path() == p.root_path()) return fail(NodeFailureCode::cleanup_failed);
  const fs::path folder = p.parent_path();
  if (!folder.has_parent_path()) return fail(NodeFailureCode::cleanup_failed);
  if (!platform::remove_directory_safely(folder.parent_path(), folder)) return fail(NodeFailureCode::cleanup_failed);
  return {};
}

}  // namespace brisel::encrypted_transfer
