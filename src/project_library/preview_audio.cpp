/*
 * Finds the sound file to play for a project and describes it in one record. An override is taken
 * if it still names a usable file; the automatic choice lists the project's folder, drops
 * unsuitable names, scores the rest and takes the best. Both routes end in the same probe, which
 * reads the file's time and, for WAV files, works out the duration from the chunk headers. File
 * access goes through the `FileSystem` passed in, except when a new override is validated, which
 * asks the system directly.
 */
#include "project_library/preview_audio.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "project_library/paths.hpp"

namespace brisel::project_library {

namespace {

constexpr std::array<std::string_view, 8> rejected_words{"kick", "snare", "hihat",  "hi-hat",
                                                         "clap", "stem",  "sample", "loop"};
constexpr std::array<std::string_view, 5> preferred_words{"export", "render", "master", "mixdown", "mix"};
constexpr std::uint64_t recent_window_ms = 2'592'000'000ULL;  // 30 days

// One read may deliver fewer bytes than asked for, hence the loop; an error or the end of the file
// before `count` bytes gives false.
bool read_exact(ReadHandle& file, std::byte* out, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    auto n = file.read({out + got, count - got});
    if (!n || *n == 0) return false;
    got += *n;
  }
  return true;
}

std::uint32_t le32(const std::byte* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool equals(const std::byte* p, std::string_view tag) { return std::memcmp(p, tag.data(), tag.size()) == 0; }

// Expects a lower-cased stem. "kick" and "kick_01" are rejected, while "kicks", "kick 01" and
// "my_kick" pass, because only an underscore may follow the word.
bool rejected(std::string_view name) {
  return std::any_of(rejected_words.begin(), rejected_words.end(), [&](std::string_view word) {
    return name == word || (name.size() > word.size() && name.starts_with(word) && name[word.size()] == '_');
  });
}

struct Scored {
  std::filesystem::path path;
  std::uint64_t modified_at_ms;
  std::uint16_t score;
  const char* reason;
};

}  // namespace

std::optional<double> wav_duration_seconds(FileSystem& fs, const std::filesystem::path& path) {
  auto opened = fs.open_read(path);
  if (!opened) return std::nullopt;
  ReadHandle& file = **opened;
  std::array<std::byte, 64> buf{};
  if (!read_exact(file, buf.data(), 12) || !equals(buf.data(), "RIFF") || !equals(buf.data() + 8, "WAVE")) {
    return std::nullopt;
  }
  std::optional<std::uint32_t> bytes_per_second;
  for (;;) {
    if (!read_exact(file, buf.data(), 8)) return std::nullopt;
    // A chunk header is a four-byte tag and a little-endian size that does not count the header
    // itself.
    const std::uint32_t size = le32(buf.data() + 4);
    std::uint64_t to_skip = size;
    // The byte rate sits at bytes 8 to 11, so a shorter chunk cannot hold it and is skipped like
    // an unknown one. At most 64 bytes are read, the size of `buf`, and the rest is skipped.
    if (equals(buf.data(), "fmt ") && size >= 12) {
      const std::size_t head = std::min<std::uint32_t>(size, 64);
      if (!read_exact(file, buf.data(), head)) return std::nullopt;
      bytes_per_second = le32(buf.data() + 8);
      to_skip = size - head;
    } else if (equals(buf.data(), "data")) {
      if (!bytes_per_second || *bytes_per_second == 0) return std::nullopt;
      // The size comes from the header, so no samples are read: 1,764,000 bytes at 176,400 per
      // second give 10 seconds.
      return static_cast<double>(size) / static_cast<double>(*bytes_per_second);
    }
    // `to_skip` has 64 bits so that this step cannot wrap for the largest 32-bit size.
    if (size % 2 == 1) ++to_skip;  // chunks of odd size carry one pad byte
    if (to_skip > 0 && !file.skip(to_skip)) return std::nullopt;
  }
}

// Checks neither the extension nor that the path is a regular file; the callers here do that
// first. A WAV file whose duration cannot be read still gives a record, with the duration left
// empty.
std::optional<LatestExportAudio> probe_preview_audio(FileSystem& fs, const std::filesystem::path& path,
                                                     bool manual_override, std::string selection_reason) {
  auto info = fs.stat(path);
  if (!info) return std::nullopt;
  LatestExportAudio audio;
  audio.path = path_text(path);
  audio.display_name = lossy_utf8(path.filename().native());  // for the screen only
  audio.modified_at_ms = modified_at_ms(info->mtime);
  if (has_extension(path.filename().native(), "wav")) audio.duration_seconds = wav_duration_seconds(fs, path);
  audio.manual_override = manual_override;
  audio.selection_reason = std::move(selection_reason);
  return audio;
}

std::optional<LatestExportAudio> probe_override_audio(FileSystem& fs, const std::string& override_text) {
  const std::filesystem::path override_path = path_from_text(override_text);
  auto info = fs.stat(override_path);
  if (!info || info->kind != FileInfo::Kind::regular || !is_supported_audio_path(override_path.native())) {
    return std::nullopt;
  }
  return probe_preview_audio(fs, override_path, true, "Manual override");
}

std::optional<LatestExportAudio> choose_automatic_preview(FileSystem& fs, const LibraryProjectEntry& project) {
  const std::filesystem::path project_path = path_from_text(project.path);
  if (!project_path.has_parent_path() || !project_path.has_filename()) return std::nullopt;
  const std::filesystem::path folder = project_path.parent_path();
  const std::string project_name = unicode_lower(display_text(file_stem(file_name_of(project.path))));

  auto listing = fs.list_directory(folder);
  if (!listing) return std::nullopt;
  std::vector<Scored> candidates;
  for (const auto& entry : *listing) {
    if (!entry.readable || !is_supported_audio_path(entry.name)) continue;
    const auto path = folder / entry.name;
    auto info = fs.stat(path);
    if (!info || info->kind != FileInfo::Kind::regular) continue;
    const std::string name = unicode_lower(file_stem(lossy_utf8(entry.name)));
    // Rejection comes before scoring, so "stem_master.wav" is dropped although it contains
    // "master".
    if (rejected(name)) continue;
    const std::uint64_t modified = modified_at_ms(info->mtime);

    // For the project "Night Drive.flp", "night drive.wav" and "Night Drive_v2.wav" match, but
    // "night drive2.wav" does not: a longer name must go on with a space, "_" or "-".
    const bool name_match =
        name == project_name ||
        (name.size() > project_name.size() && name.starts_with(project_name) &&
         (name[project_name.size()] == ' ' || name[project_name.size()] == '_' || name[project_name.size()] == '-'));
    const bool export_like = std::any_of(preferred_words.begin(), preferred_words.end(),
                                         [&](std::string_view w) { return name.find(w) != std::string::npos; });
    // Audio counts as recent when it is at most 30 days older than the project, or newer than it.
    // The sum is capped, because a wrapped one would make a very late time look old.
    const std::uint64_t window_end = modified > std::numeric_limits<std::uint64_t>::max() - recent_window_ms
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : modified + recent_window_ms;
    if (name_match) {
      candidates.push_back({path, modified, 300, "Strong project-name match"});
    } else if (export_like) {
      candidates.push_back({path, modified, 200, "Export-like filename"});
    } else if (window_end >= project.modified_at_ms) {
      candidates.push_back({path, modified, 100, "Recent audio beside the project"});
    }
  }
  if (candidates.empty()) return std::nullopt;
  // The score decides before the time, so an old name match beats a newer export-like file. Full
  // ties keep the order of the listing.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.modified_at_ms > b.modified_at_ms;
  });
  return probe_preview_audio(fs, candidates.front().path, false, candidates.front().reason);
}

Result<std::string, LibraryError> validate_preview_audio_override(const std::string& text) {
  const std::filesystem::path path = path_from_text(text);
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return fail(LibraryError{"invalid_audio", "Choose an existing WAV or MP3 export.", std::strerror(errno)});
  }
  std::error_code ec;
  const std::filesystem::path canonical = resolved;
  // Both tests look at the resolved path, so a link "take.wav" that leads to "take.flac" is
  // refused.
  if (!std::filesystem::is_regular_file(canonical, ec) || !is_supported_audio_path(canonical.native())) {
    return fail(LibraryError{"invalid_audio", "Preview audio must be a WAV or MP3 file.", std::nullopt});
  }
  return path_text(canonical);
}

}  // namespace brisel::project_library
