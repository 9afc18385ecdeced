#pragma once
// The page's library commands as plain handlers: typed arguments in, the reply's JSON text
// out, or the failure's JSON text ({"detail", "kind", "message"}). The command dispatcher
// reads the camelCase arguments ("path", "rootId", "projectId", "fingerprint", "summary"),
// runs the handler on the blocking pool and passes the text on unchanged.

#include <optional>
#include <string>

#include "core/result.hpp"
#include "project_library/library.hpp"

namespace brisel::json {
class Value;
}

namespace brisel::project_library {

// Success: the reply's JSON ("null" for a command without a value). Failure: the
// LibraryError's JSON.
using CommandReply = Result<std::string, std::string>;

CommandReply get_project_library_command(ProjectLibraryState& state);
CommandReply refresh_project_library_command(ProjectLibraryState& state);
CommandReply register_project_root_command(ProjectLibraryState& state, const std::string& path);
CommandReply remove_project_root_command(ProjectLibraryState& state, const std::string& root_id);
CommandReply open_project_root_command(ProjectLibraryState& state, const std::string& root_id);
CommandReply open_library_project_command(ProjectLibraryState& state, const std::string& project_id);
CommandReply reveal_library_project_command(ProjectLibraryState& state, const std::string& project_id);
CommandReply get_project_preview_command(ProjectLibraryState& state, const std::string& project_id);
// `path` absent (missing or null) clears the override.
CommandReply set_preview_audio_override_command(ProjectLibraryState& state, const std::string& project_id,
                                                const std::optional<std::string>& path);
CommandReply prepare_library_project_analysis_command(ProjectLibraryState& state, const std::string& project_id);
CommandReply record_project_analysis_command(ProjectLibraryState& state, const std::string& project_id,
                                             const std::string& fingerprint, const AnalysisSummary& summary);
// The start-up notice (settings that were damaged and set aside) as a LibraryError object, or
// null when there is none.
CommandReply get_project_library_notice_command(ProjectLibraryState& state);

// The failure for a blocking task that ended without a result.
std::string library_task_stopped(std::string detail);

// The "summary" argument of record_project_analysis (object or array form); the failure is the
// reader's message, for the dispatcher's invalid-argument failure.
Result<AnalysisSummary, std::string> analysis_summary_argument(const json::Value& value);

}  // namespace brisel::project_library
