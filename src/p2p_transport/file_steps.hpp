#pragma once
// The ciphertext file steps of a peer-to-peer transfer. Each blocks until done (run it on the
// blocking pool) and reports failure with a `P2pFrameRejectCode`. The sender reads the next
// Chunk from its ciphertext file; the receiver opens (or reopens) "ciphertext.part", applies
// each Chunk and answers it with Ack or Reject, verifies the complete file and renames it to
// "ciphertext.age", or checks a complete file already present against the declaration.
//
// On Linux an open file may be renamed and deleted, which is what the steps rely on; "flush to
// the storage device" is fsync, the canonical form is realpath, and a symbolic link is the only
// kind of link.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/fs_seam.hpp"
#include "p2p_transport/records.hpp"
#include "p2p_transport/frames.hpp"

namespace brisel::p2p_transport {

using p2p_webrtc::ChunkFrame;
using p2p_webrtc::P2pFrame;

// The receiver's open partial file. `verified_offset` leading bytes are checked and written
// (and flushed, between the chunk steps of a receive); it never exceeds the declared size.
struct ReceivePartWriter {
  CiphertextDeclaration declaration;
  std::filesystem::path part_path;
  fs_seam::File file;
  std::uint64_t verified_offset = 0;
  fs_seam::FileSystem* fs = &fs_seam::real();
};

// The next Chunk at `offset` from the file (opened afresh), or none once the offset is the
// declared size.
Result<std::optional<ChunkFrame>, P2pFrameRejectCode> read_next_p2p_chunk(const std::filesystem::path& ciphertext,
                                                                          const CiphertextDeclaration& declaration,
                                                                          std::uint64_t offset,
                                                                          fs_seam::FileSystem& fs = fs_seam::real());
// Up to `count` Chunks from `offset` on, read through one opening of the file (fewer at the
// declared end; none when the offset is the declared size).
Result<std::vector<ChunkFrame>, P2pFrameRejectCode> read_next_p2p_chunks(const std::filesystem::path& ciphertext,
                                                                         const CiphertextDeclaration& declaration,
                                                                         std::uint64_t offset, std::size_t count,
                                                                         fs_seam::FileSystem& fs = fs_seam::real());
Result<std::optional<ChunkFrame>, P2pFrameRejectCode> read_p2p_chunk(fs_seam::File& file,
                                                                     const CiphertextDeclaration& declaration,
                                                                     std::uint64_t offset, bool cancelled,
                                                                     fs_seam::FileSystem& fs = fs_seam::real());

// Opens "ciphertext.part" for resuming at `offset` (0 for a new transfer): created when
// missing, never through a link. A part longer than the offset is cut back to it (its prefix
// was verified and flushed); a shorter one is refused with 3 and left as it is.
Result<ReceivePartWriter, P2pFrameRejectCode> open_ciphertext_part(const CiphertextDeclaration& declaration,
                                                                   const std::filesystem::path& part_path,
                                                                   std::uint64_t offset,
                                                                   fs_seam::FileSystem& fs = fs_seam::real());

struct ChunkAnswer {
  ReceivePartWriter writer;
  P2pFrame answer;  // Ack or Reject, with the writer's transfer identifier and offset
};
// Checks, writes and flushes one Chunk. A Reject leaves the writer's offset unchanged.
ChunkAnswer apply_p2p_chunk(ReceivePartWriter writer, const ChunkFrame& frame, bool cancelled);
// The same checks and the write, without the flush: the writer's offset then counts bytes
// that are durable only once the part file is flushed (a batch of chunks is flushed once).
ChunkAnswer write_p2p_chunk(ReceivePartWriter writer, const ChunkFrame& frame, bool cancelled);

// Verifies the complete part file and renames it to `final_path` (flushing the file before and
// the folder after the rename).
Result<CiphertextDeclaration, P2pFrameRejectCode> finalize_received_ciphertext(ReceivePartWriter writer,
                                                                               const std::filesystem::path& final_path);

// A plain file (not a link or folder) of the declared size and digest.
Result<CiphertextDeclaration, P2pFrameRejectCode> check_ciphertext_against_declaration(
    const std::filesystem::path& path, const CiphertextDeclaration& declaration,
    fs_seam::FileSystem& fs = fs_seam::real());

// 64 lower-case hexadecimal digits of the whole file, read in 65,536-byte blocks.
Result<std::string, P2pFrameRejectCode> p2p_file_sha256_hex(const std::filesystem::path& path,
                                                            fs_seam::FileSystem& fs = fs_seam::real());

// Deletes the file; every failure, a missing file included, is ignored.
void remove_file_if_present(const std::filesystem::path& path, fs_seam::FileSystem& fs = fs_seam::real());

}  // namespace brisel::p2p_transport
