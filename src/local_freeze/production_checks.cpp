/*
 * Copies one chosen project entry out of a zip archive into an input folder, and supplies the
 * comparisons that decide whether a freeze may go on. The extraction finds the entry by its raw
 * name, checks the declared metadata before it creates a file, then streams the data under a size
 * limit and compares the final total with the declared size. The functions share no state and
 * don't call each other.
 */
#include "local_freeze/production_checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>

#include "platform/safe_fs.hpp"

namespace brisel::local_freeze {

namespace fs = std::filesystem;
using C = LocalFreezeFailureCode;

// Has to list the same names as expected_semantics_of, or a disposition accepted here could not be
// recovered later.
bool is_executable_disposition(std::string_view d) {
  return d == "executable_proven_freeze" || d == "executable_full_render" || d == "executable_mixer_stems";
}

// True means outside. The folder itself is not an escape: against /w/in, both /w/in and /w/in/a
// give false, while /w/input gives true because whole components are compared.
bool path_escapes_root(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto r = folder.begin(); r != folder.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return true;
  }
  return false;
}

bool plan_differs_from_review(std::string_view graph_fingerprint, std::string_view plan_fingerprint,
                              const ReviewBinding& binding) {
  return graph_fingerprint != binding.graph_fingerprint || plan_fingerprint != binding.plan_fingerprint;
}

Result<fs::path, LocalFreezeFailure> extract_render_source(const fs::path& archive_path, std::string_view candidate,
                                                           const fs::path& input_folder,
                                                           const runtime::CancellationToken& cancel) {
  auto refused = [](C code) { return fail(failure(code, "render_source")); };
  // This open only tells two failures apart: a path that can't be opened is invalid_input, while a
  // file that opens but is no readable zip becomes contract_mismatch below.
  const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refused(C::invalid_input);
  ::close(fd);
  int error = 0;
  zip_t* archive = zip_open(archive_path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) return refused(C::contract_mismatch);
  struct Closer {
    zip_t* z;
    // zip_discard releases the archive without writing changes, on every return below.
    ~Closer() { zip_discard(z); }
  } closer{archive};

  const zip_int64_t count = zip_get_num_entries(archive, 0);
  zip_int64_t index = -1;
  for (zip_int64_t i = 0; i < count; ++i) {
    // The raw flag returns the stored name bytes without charset conversion, so the candidate must
    // match them exactly. If a name occurs twice, the first entry wins.
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name != nullptr && std::string_view(name) == candidate) {
      index = i;
      break;
    }
  }
  if (index < 0) return refused(C::contract_mismatch);
  const auto at = static_cast<zip_uint64_t>(index);
  zip_stat_t st;
  // The size field means something only when its valid bit is set, and the limits below depend on
  // it.
  if (zip_stat_index(archive, at, ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0)
    return refused(C::contract_mismatch);
  const std::string name(candidate);
  std::uint8_t opsys = 0;
  std::uint32_t attributes = 0;
  zip_file_get_external_attributes(archive, at, 0, &opsys, &attributes);
  // Unix archives keep the file mode in the upper 16 bits: 0xA1FF0000 shifts to 0xA1FF, and
  // masking with S_IFMT leaves 0xA000, a symbolic link.
  const bool link = opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
  std::string extension = fs::path(name).extension().string();
  // Lowers ASCII letters only, independent of the locale, so Song.FLP passes as .flp.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (json::to_valid_utf8(name) != name || link || st.size < 1 || st.size > max_render_source_bytes ||
      extension != ".flp")
    return refused(C::contract_mismatch);

  // The name on disk is fixed, so folders or dots in the entry name have no influence on where the
  // file lands.
  const fs::path out_path = input_folder / "selected-project.flp";
  auto out = platform::create_new_file(out_path, 0600);
  if (!out) return refused(C::private_workspace_unavailable);
  zip_file_t* entry = zip_fopen_index(archive, at, 0);
  if (entry == nullptr) return refused(C::contract_mismatch);
  std::string buffer(65536, '\0');
  std::uint64_t total = 0;
  for (;;) {
    // Checked once per buffer, so a cancel waits for at most 64 KiB of reading and writing.
    if (cancel.is_cancelled()) {
      zip_fclose(entry);
      return refused(C::cancelled);
    }
    const zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
    if (n < 0) {
      zip_fclose(entry);
      return refused(C::contract_mismatch);
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The declared size is only the archive's claim, so the real bytes are counted too, and before
    // the write, which keeps the file within the limit.
    if (total > max_render_source_bytes) {
      zip_fclose(entry);
      return refused(C::contract_mismatch);
    }
    if (!platform::write_all(out->get(), buffer.data(), static_cast<std::size_t>(n))) {
      zip_fclose(entry);
      return refused(C::private_workspace_unavailable);
    }
  }
  zip_fclose(entry);
  if (::fsync(out->get()) != 0) return refused(C::private_workspace_unavailable);
  // Catches an entry that ended earlier or later than its declared size.
  if (total != st.size) return refused(C::contract_mismatch);
  return out_path;
}

Status<LocalFreezeFailure> check_prepared_freeze(const PreparedProductionFreezeEnvelope& prepared,
                                                 std::string_view plan_fingerprint, std::size_t unit_count,
                                                 const fs::path& expected_state_path,
                                                 const fs::path& expected_reconstructed_path) {
  const auto refused = fail(failure(C::contract_mismatch, "freeze_prepare"));
  const auto& d = prepared.data;
  auto same = [](const fs::path& a, const fs::path& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); };
  auto regular = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  // The paths must equal those the caller expects, not merely exist. Evaluation stops at the first
  // mismatch, so the disk is consulted only once all recorded values agree.
  if (prepared.schema != production_freeze_schema || prepared.schema_version != 3 ||
      d.status != "awaiting_final_render" || d.subset != "reconstructed_freeze_stems" ||
      d.plan_fingerprint != plan_fingerprint || d.mapped_stem_count != unit_count ||
      !same(fs::path(d.state_path), expected_state_path) ||
      !same(fs::path(d.reconstructed_project_path), expected_reconstructed_path) || !regular(d.state_path) ||
      !regular(d.reconstructed_project_path))
    return refused;
  return {};
}

}  // namespace brisel::local_freeze
