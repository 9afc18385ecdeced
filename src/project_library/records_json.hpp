#pragma once
// JSON forms of the library's records: the store file (pretty, two-space indent), and the
// compact replies and event payloads the page receives.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "project_library/records.hpp"

namespace brisel::project_library {

// Reads "project-library.json"; the failure is the reader's message with its position.
Result<LibraryStore, std::string> read_library_store(std::string_view text);
// The "version" member of a stored library, when the text is an object that has one.
std::optional<std::uint64_t> read_library_store_version(std::string_view text);
Result<std::string, std::string> write_library_store(const LibraryStore& store);

// An analysis summary given as JSON text (object or array form).
Result<AnalysisSummary, std::string> read_analysis_summary(std::string_view text);

std::string write_library_view(const LibraryView& view);
std::string write_project_entry(const LibraryProjectEntry& entry);
std::string write_project_preview(const ProjectPreview& preview);
std::string write_library_error(const LibraryError& error);

}  // namespace brisel::project_library
