/*
 * Converts the library's records to and from JSON text, with the field lists taken from record
 * traits. Readers return either a whole record or the parser's error as text. The stored library
 * is written in the indented form, the page's records in the compact one.
 */
#include "project_library/records_json.hpp"

#include "core/json/json.hpp"
#include "project_library/records_traits.hpp"

namespace bl = brisel::project_library;

namespace {
// Only the version of a stored library, to recognise a file of a newer format.
struct StoredVersion {
  // Wider than the store's own 32-bit version, so that a number such as 5,000,000,000 still fits.
  std::optional<std::uint64_t> version;
};
}  // namespace

template <>
struct brisel::json::RecordTraits<StoredVersion> {
  static constexpr std::string_view name = "LibraryStore";
  static constexpr auto fields = std::tuple{field("version", &StoredVersion::version)};
  // Skipping unknown fields lets the version be read from a store whose other fields this code
  // does not know.
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};

namespace brisel::project_library {

Result<LibraryStore, std::string> read_library_store(std::string_view text) {
  auto store = json::read<LibraryStore>(text);
  if (!store) return fail(store.error().to_string());
  return std::move(*store);
}

// None means either that the text could not be read or that it holds no version.
std::optional<std::uint64_t> read_library_store_version(std::string_view text) {
  auto v = json::read<StoredVersion>(text);
  if (!v) return std::nullopt;
  return v->version;
}

// An exception from the writer becomes an error text here; the compact writers below let it
// through to their caller.
Result<std::string, std::string> write_library_store(const LibraryStore& store) {
  try {
    return json::write_pretty(store);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

Result<AnalysisSummary, std::string> read_analysis_summary(std::string_view text) {
  auto summary = json::read<AnalysisSummary>(text);
  if (!summary) return fail(summary.error().to_string());
  return std::move(*summary);
}

std::string write_library_view(const LibraryView& view) { return json::write_compact(view); }
std::string write_project_entry(const LibraryProjectEntry& entry) { return json::write_compact(entry); }
std::string write_project_preview(const ProjectPreview& preview) { return json::write_compact(preview); }
// The failure object keeps its keys in ascending order: detail, kind, message.
std::string write_library_error(const LibraryError& error) { return json::write_compact(error); }

}  // namespace brisel::project_library
