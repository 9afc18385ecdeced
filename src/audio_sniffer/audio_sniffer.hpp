#pragma once
// The audio file sniffer: whether a file opens and looks like a complete file of a format.

#include <filesystem>

namespace brisel::local_freeze {

enum class AudioFormat { wav, mp3, ogg };

// WAV: "RIFF"/"WAVE", RIFF size + 8 equal to the file length, a chunk walk that ends exactly at
// the end of the file with a "fmt " chunk and a non-empty "data" chunk. MP3: an ID3 tag or a
// frame sync at the start. Ogg: the "OggS" capture pattern. Any read failure gives false.
bool is_valid_audio_output(const std::filesystem::path& path, AudioFormat format);

}  // namespace brisel::local_freeze
