#pragma once
// The preview audio of a project: a manual override, or the best WAV or MP3 export beside
// the project file, with its duration for WAV files.

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "project_library/file_system.hpp"
#include "project_library/records.hpp"

namespace brisel::project_library {

// Duration of a RIFF/WAVE file from its "fmt " byte rate and its "data" size; none when the
// file is not such a file or the chunks are out of order.
std::optional<double> wav_duration_seconds(FileSystem& fs, const std::filesystem::path& path);

std::optional<LatestExportAudio> probe_preview_audio(FileSystem& fs, const std::filesystem::path& path,
                                                     bool manual_override, std::string selection_reason);

// The override when it still names an existing WAV or MP3 file (links followed).
std::optional<LatestExportAudio> probe_override_audio(FileSystem& fs, const std::string& override_path);

// The automatic choice among the audio files in the project's own folder.
std::optional<LatestExportAudio> choose_automatic_preview(FileSystem& fs, const LibraryProjectEntry& project);

// The canonical path of an acceptable override, or "invalid_audio".
Result<std::string, LibraryError> validate_preview_audio_override(const std::string& path);

}  // namespace brisel::project_library
