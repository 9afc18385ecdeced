/*
 * Moves ciphertext between disk and chunk frames for both ends of a transfer. The sending side
 * reads at an offset that the caller keeps. The receiving side passes one ReceivePartWriter by
 * value from step to step: opening creates it, each chunk hands it back inside a ChunkAnswer, and
 * finalizing consumes it and closes its file. Its verified_offset ties the steps together, since a
 * chunk is accepted only when it starts exactly there. The whole part is hashed once more before
 * it gets its final name.
 */
#include "p2p_transport/file_steps.hpp"

#include <algorithm>
#include <limits>

#include "core/digest.hpp"

namespace brisel::p2p_transport {

namespace {

using Code = P2pFrameRejectCode;
using p2p_webrtc::AckFrame;
using p2p_webrtc::RejectFrame;

// Whether `inner` lies inside `outer`, compared component by component.
bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  // Whole components are compared, so "/a/bc/part" is not inside "/a/b", although a plain string
  // prefix test would say it is.
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  // Something must be left of `inner` after the common part, so a path does not lie inside itself.
  return i != inner.end();
}

// The frame copies the identifier and offset before the writer is moved into the answer. The
// offset tells the sender where the next chunk has to start.
ChunkAnswer reject(ReceivePartWriter writer, Code code) {
  RejectFrame r{writer.declaration.transfer_id, writer.verified_offset, code};
  return {std::move(writer), P2pFrame{std::move(r)}};
}

}  // namespace

Result<std::optional<ChunkFrame>, Code> read_next_p2p_chunk(const std::filesystem::path& ciphertext,
                                                            const CiphertextDeclaration& declaration,
                                                            std::uint64_t offset, fs_seam::FileSystem& fs) {
  auto file = fs.open(ciphertext, fs_seam::OpenMode::read_only);
  if (!file) return fail(Code::io);
  // The chunk owns its bytes, so the file can be closed before the result is returned. A failed
  // close is ignored, as nothing was written.
  auto chunk = read_p2p_chunk(*file, declaration, offset, false, fs);
  (void)fs.close(*file);
  return chunk;
}

Result<std::vector<ChunkFrame>, Code> read_next_p2p_chunks(const std::filesystem::path& ciphertext,
                                                           const CiphertextDeclaration& declaration,
                                                           std::uint64_t offset, std::size_t count,
                                                           fs_seam::FileSystem& fs) {
  auto file = fs.open(ciphertext, fs_seam::OpenMode::read_only);
  if (!file) return fail(Code::io);
  std::vector<ChunkFrame> chunks;
  Status<Code> status;
  // Stops at `count` chunks or at the declared end. With 100,000 declared bytes, offset 0 and
  // count 8, it reads three chunks of 32,768 and one of 1,696, then gets none. A count of 0 gives
  // an empty list.
  while (chunks.size() < count) {
    auto chunk = read_p2p_chunk(*file, declaration, offset, false, fs);
    if (!chunk) {
      // The error is kept and the loop left, rather than returning here, so that the file is
      // closed first. Chunks read before the error are dropped.
      status = fail(chunk.error());
      break;
    }
    if (!*chunk) break;
    offset += (*chunk)->length;
    chunks.push_back(std::move(**chunk));
  }
  (void)fs.close(*file);
  if (!status) return fail(status.error());
  return chunks;
}

Result<std::optional<ChunkFrame>, Code> read_p2p_chunk(fs_seam::File& file, const CiphertextDeclaration& declaration,
                                                       std::uint64_t offset, bool cancelled, fs_seam::FileSystem& fs) {
  BRISEL_TRY_VOID(validate_ciphertext_declaration(declaration));
  if (cancelled) return fail(Code::cancelled);
  // Must come before the subtraction below, which is unsigned and would wrap to a huge count for
  // an offset past the end.
  if (offset > declaration.ciphertext_bytes) return fail(Code::size_mismatch);
  if (offset == declaration.ciphertext_bytes) return std::optional<ChunkFrame>{};
  const auto n = static_cast<std::size_t>(
      std::min<std::uint64_t>(declaration.ciphertext_bytes - offset, p2p_webrtc::max_chunk_payload));
  auto bytes = fs.read_at(file, offset, n);
  // n never reaches past the declared size, so a short read means the file holds fewer bytes than
  // declared.
  if (!bytes || bytes->size() != n) return fail(Code::io);
  ChunkFrame chunk;
  chunk.transfer_id = declaration.transfer_id;
  chunk.offset = offset;
  chunk.length = static_cast<std::uint32_t>(n);
  // Hashes the bytes just read; write_p2p_chunk recomputes this over the payload before it writes.
  chunk.sha256 = digest::sha256(*bytes);
  chunk.payload.assign(bytes->begin(), bytes->end());
  return std::optional<ChunkFrame>(std::move(chunk));
}

Result<ReceivePartWriter, Code> open_ciphertext_part(const CiphertextDeclaration& declaration,
                                                     const std::filesystem::path& part_path, std::uint64_t offset,
                                                     fs_seam::FileSystem& fs) {
  BRISEL_TRY_VOID(validate_ciphertext_declaration(declaration));
  // An offset equal to the declared size is allowed: the part is then complete and only finalizing
  // remains.
  if (offset > declaration.ciphertext_bytes) return fail(Code::size_mismatch);
  const auto parent = part_path.parent_path();
  if (!parent.empty() && !fs.create_directories(parent)) return fail(Code::io);
  // Never through a final link: a "ciphertext.part" that is a link creates nothing anywhere.
  auto file = fs.open(part_path, fs_seam::OpenMode::read_write);
  if (!file) return fail(Code::io);
  // From here the writer holds the open file, so the failures below leave through close_and. It
  // keeps only a pointer to `fs`, which must outlive it.
  ReceivePartWriter writer{declaration, part_path, std::move(*file), offset, &fs};
  auto close_and = [&](Code code) {
    (void)fs.close(writer.file);
    return fail(code);
  };
  if (parent.empty() || !part_path.has_filename()) return close_and(Code::io);
  // Both paths are resolved before they are compared, so a folder reached through a link is fine,
  // while a part that resolves to somewhere outside its folder is refused.
  auto resolved_parent = fs.canonical(parent);
  auto resolved_part = fs.canonical(part_path);
  if (!resolved_parent || !resolved_part || !lies_inside(*resolved_part, *resolved_parent)) return close_and(Code::io);
  auto size = fs.file_size(writer.file);
  if (!size) return close_and(Code::io);
  // Bytes that the saved offset counts as verified are not there, so resuming would leave a gap.
  if (*size < offset) return close_and(Code::offset_mismatch);
  // Bytes past the saved offset were written after the last saved Ack (the process ended
  // between an Ack and its progress save, or in the middle of a write): the prefix up to the
  // offset was verified and flushed, so the part is cut back to it and the transfer resumes.
  if (*size > offset && (!fs.truncate(writer.file, offset) || !fs.sync(writer.file))) return close_and(Code::io);
  return writer;
}

// The checks run before the file is touched, and the digest is computed only once identifier,
// offset and sizes hold. Each failure hands the writer back with its offset unchanged.
ChunkAnswer write_p2p_chunk(ReceivePartWriter writer, const ChunkFrame& frame, bool cancelled) {
  // A reference into `writer`: it must not be used after the writer has been moved, which is why
  // the Ack is built before the return.
  const auto& d = writer.declaration;
  if (cancelled) return reject(std::move(writer), Code::cancelled);
  if (frame.transfer_id != d.transfer_id) return reject(std::move(writer), Code::transfer_id_mismatch);
  // Chunks are taken strictly in order. With 32,768 bytes verified, a repeated chunk at 0 and an
  // early one at 65,536 are both rejected, and the Reject carries 32,768.
  if (frame.offset != writer.verified_offset) return reject(std::move(writer), Code::offset_mismatch);
  // An empty chunk makes no progress; a conforming sender never sends one.
  if (frame.payload.size() > p2p_webrtc::max_chunk_payload || frame.payload.size() != frame.length || frame.length == 0)
    return reject(std::move(writer), Code::invalid_length);
  // Saturates instead of wrapping. An offset 10 below the 64-bit maximum plus a length of 20 would
  // wrap to 9 and pass the size test below.
  const std::uint64_t end = frame.offset > std::numeric_limits<std::uint64_t>::max() - frame.length
                                ? std::numeric_limits<std::uint64_t>::max()
                                : frame.offset + frame.length;
  if (end > d.ciphertext_bytes) return reject(std::move(writer), Code::size_mismatch);
  if (digest::sha256(std::span<const std::uint8_t>(frame.payload)) != frame.sha256)
    return reject(std::move(writer), Code::chunk_digest_mismatch);
  const std::string_view bytes(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size());
  if (!writer.fs->write_at(writer.file, frame.offset, bytes)) return reject(std::move(writer), Code::io);
  // Moves only after the write succeeded. Whatever a failed write left behind lies past the
  // offset, where the next accepted chunk starts.
  writer.verified_offset = end;
  AckFrame ack{d.transfer_id, writer.verified_offset};
  return {std::move(writer), P2pFrame{std::move(ack)}};
}

ChunkAnswer apply_p2p_chunk(ReceivePartWriter writer, const ChunkFrame& frame, bool cancelled) {
  const std::uint64_t before = writer.verified_offset;
  ChunkAnswer out = write_p2p_chunk(std::move(writer), frame, cancelled);
  // Only an Ack means that something was written, so a Reject is passed on without a flush.
  if (std::holds_alternative<AckFrame>(out.answer) && !out.writer.fs->sync(out.writer.file)) {
    // The write already advanced the offset. It is set back before reject copies it, so the sender
    // is told to repeat this chunk instead of continuing after bytes that may not be durable.
    out.writer.verified_offset = before;
    return reject(std::move(out.writer), Code::io);
  }
  return out;
}

// Consumes the writer: its file is closed on success and on failure, so retrying means opening the
// part again.
Result<CiphertextDeclaration, Code> finalize_received_ciphertext(ReceivePartWriter writer,
                                                                 const std::filesystem::path& final_path) {
  fs_seam::FileSystem& fs = *writer.fs;
  // The steps run in a lambda so that each early return still reaches the close below.
  auto result = [&]() -> Result<CiphertextDeclaration, Code> {
    const auto& d = writer.declaration;
    if (writer.verified_offset != d.ciphertext_bytes) return fail(Code::size_mismatch);
    // Anything under the final name, links followed, is in the way.
    if (fs.canonical(final_path)) return fail(Code::size_mismatch);
    const auto part_parent = writer.part_path.parent_path();
    const auto final_parent = final_path.parent_path();
    if (part_parent.empty() || final_parent.empty()) return fail(Code::io);
    auto a = fs.canonical(part_parent);
    auto b = fs.canonical(final_parent);
    // Both names must resolve to the same folder. The rename then stays within one directory, and
    // one directory flush covers the old and the new name.
    if (!a || !b || *a != *b) return fail(Code::io);
    // The chunk digests came with the frames; this one ties the file to the declaration, and it
    // also covers bytes kept from before a resume. A mismatch leaves the part under its own name.
    BRISEL_TRY(std::string digest, p2p_file_sha256_hex(writer.part_path, fs));
    if (digest != d.ciphertext_sha256) return fail(Code::final_digest_mismatch);
    // The file's bytes, then its new name, must survive a power loss before the receipt.
    if (!fs.sync(writer.file)) return fail(Code::io);
    if (!fs.rename(writer.part_path, final_path)) return fail(Code::io);
    if (!fs.sync_directory(final_parent)) return fail(Code::io);
    return d;
  }();
  (void)fs.close(writer.file);
  return result;
}

Result<CiphertextDeclaration, Code> check_ciphertext_against_declaration(const std::filesystem::path& path,
                                                                         const CiphertextDeclaration& declaration,
                                                                         fs_seam::FileSystem& fs) {
  BRISEL_TRY_VOID(validate_ciphertext_declaration(declaration));
  auto status = fs.status(path);
  if (!status) return fail(Code::io);
  // The entry type is looked at before the file is opened for hashing, so a link is refused
  // whatever it points to.
  if (status->type == fs_seam::EntryType::symlink || status->type == fs_seam::EntryType::directory)
    return fail(Code::final_digest_mismatch);
  // The size is compared first, so a file of the wrong length is refused without being read. It
  // shares one code with a wrong digest, while io means the entry could not be examined or read.
  if (status->size != declaration.ciphertext_bytes) return fail(Code::final_digest_mismatch);
  BRISEL_TRY(std::string digest, p2p_file_sha256_hex(path, fs));
  if (digest != declaration.ciphertext_sha256) return fail(Code::final_digest_mismatch);
  return declaration;
}

Result<std::string, Code> p2p_file_sha256_hex(const std::filesystem::path& path, fs_seam::FileSystem& fs) {
  auto file = fs.open(path, fs_seam::OpenMode::read_only);
  if (!file) return fail(Code::io);
  digest::Sha256 hash;
  std::uint64_t at = 0;
  for (;;) {
    // The position advances by what was actually read, so a short block is harmless; only an empty
    // block ends the loop. An empty file gives the digest of no bytes.
    auto block = fs.read_at(*file, at, digest::file_block_size);
    if (!block) {
      (void)fs.close(*file);
      return fail(Code::io);
    }
    if (block->empty()) break;
    hash.update(*block);
    at += block->size();
  }
  (void)fs.close(*file);
  return hash.finish_hex();
}

void remove_file_if_present(const std::filesystem::path& path, fs_seam::FileSystem& fs) { (void)fs.remove(path); }

}  // namespace brisel::p2p_transport
