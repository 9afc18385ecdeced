#pragma once
// The audio file sniffer: whether a file opens and looks like a complete file of a format.

#include <filesystem>

namespace brisel::local_freeze {

enum class AudioFormat { wav, mp3, ogg };

// WAV: at least 44 bytes, "RIFF"/"WAVE", RIFF size + 8 equal to the file length, and at most 64
// chunks (each padded to an even size) that tile the file exactly, among them a "fmt " chunk of
// 16..65,536 bytes and a non-empty "data" chunk. MP3 (at least 3 bytes): an ID3 tag or a frame
// sync at the start. Ogg: the "OggS" capture pattern. Any read failure gives false. The reads
// are bounded: 12 bytes, then at most 64 chunk headers of 8 bytes.
bool is_valid_audio_output(const std::filesystem::path& path, AudioFormat format);

}  // namespace brisel::local_freeze
