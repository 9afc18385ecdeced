// Ciphertext file steps on real files in private temporary folders: the sender's chunks, the
// receiver's part file with resume, links and folders, every check of a chunk, a failed flush,
// finalisation and the check of a present file.
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/digest.hpp"
#include "core/fs_seam.hpp"
#include "p2p_transport/file_steps.hpp"
#include "unit/encrypted_transfer/support.hpp"

namespace {

using namespace brisel::p2p_transport;
using namespace brisel::testing_support;
using Code = P2pFrameRejectCode;
using brisel::fs_seam::FaultyFileSystem;
using brisel::fs_seam::Op;
using brisel::p2p_webrtc::AckFrame;
using brisel::p2p_webrtc::RejectFrame;

// Size and digest come from the same bytes, so the result agrees with them until a test changes
// the bytes or a field. The digest covers the whole text, unlike the one in a chunk.
CiphertextDeclaration declaration_for(const std::string& bytes, std::string id = "art1") {
  return {std::move(id), bytes.size(), brisel::digest::sha256_hex(bytes), "brisel-age-x25519-v1"};
}

// Cuts n bytes at offset and hashes just that slice, so the frame is consistent in itself even
// when its text differs from the declared one. Nothing checks the range: offset + n must not
// exceed all.size(). With n = 0 the payload is empty and the digest is that of empty input.
ChunkFrame chunk_of(const std::string& all, std::uint64_t offset, std::size_t n, std::string id = "art1") {
  ChunkFrame c;
  c.transfer_id = std::move(id);
  c.offset = offset;
  c.length = static_cast<std::uint32_t>(n);
  c.payload.assign(all.begin() + static_cast<std::ptrdiff_t>(offset),
                   all.begin() + static_cast<std::ptrdiff_t>(offset + n));
  c.sha256 = brisel::digest::sha256(std::span<const std::uint8_t>(c.payload));
  return c;
}

// An Ack or other frame gives nullopt, so comparing with an expected code fails the test with a
// message instead of throwing as std::get would.
std::optional<Code> reject_code(const P2pFrame& answer) {
  if (const auto* r = std::get_if<RejectFrame>(&answer)) return r->code;
  return std::nullopt;
}

// The paths build on scratch, so scratch must stay declared first: members are initialised in
// declaration order. The folder dir is not created here, which lets a test see the code under test
// create it. Part and final file share that folder because finalisation refuses a final path in
// another one.
class P2pFileSteps : public testing::Test {
 protected:
  Scratch scratch;
  std::filesystem::path dir = scratch / "p2p-s1";
  std::filesystem::path part = dir / "ciphertext.part";
  std::filesystem::path final_path = dir / "ciphertext.age";
};

TEST_F(P2pFileSteps, SenderChunks) {
  struct Case {
    std::size_t size;
    std::vector<std::uint32_t> lengths;
  };
  // The sizes sit around the 32768-byte chunk limit: 32769 leaves a chunk of one byte, and 70000
  // splits into 32768 + 32768 + 4464.
  const Case cases[] = {{1, {1}}, {32768, {32768}}, {32769, {32768, 1}}, {70000, {32768, 32768, 4464}}};
  for (const auto& c : cases) {
    const std::string bytes = pattern_bytes(c.size);
    const auto file = scratch / ("out-" + std::to_string(c.size));
    write_file(file, bytes);
    const auto d = declaration_for(bytes);
    std::uint64_t offset = 0;
    std::vector<std::uint32_t> lengths;
    // The caller keeps the position: the offset grows by the length of the frame just read, and
    // the next read starts there. For 32769 bytes the reads are at 0, 32768 and 32769.
    for (;;) {
      auto chunk = read_next_p2p_chunk(file, d, offset);
      ASSERT_TRUE(chunk) << c.size;
      // Two levels are checked: the outer result is an error or a success, and a success without a
      // frame means that offset has reached the declared size.
      if (!*chunk) break;
      const auto& frame = **chunk;
      EXPECT_EQ(frame.offset, offset);
      EXPECT_EQ(frame, chunk_of(bytes, offset, frame.length));
      lengths.push_back(frame.length);
      offset += frame.length;
    }
    EXPECT_EQ(lengths, c.lengths) << c.size;
    // An offset equal to the size is the normal end, as the loop saw, while one byte more is an
    // error.
    EXPECT_EQ(read_next_p2p_chunk(file, d, c.size + 1).error(), Code::size_mismatch);
  }
  // A file shorter than declared fails at the first chunk that reaches past its end.
  const std::string bytes = pattern_bytes(40000);
  // One byte is missing. The first chunk needs bytes 0 to 32767 and succeeds, so the shortage goes
  // unnoticed there. The second needs 40000 - 32768 = 7232 bytes but finds 7231, hence io.
  write_file(scratch / "short", bytes.substr(0, 39999));
  const auto d = declaration_for(bytes);
  EXPECT_TRUE(read_next_p2p_chunk(scratch / "short", d, 0));
  EXPECT_EQ(read_next_p2p_chunk(scratch / "short", d, 32768).error(), Code::io);
  EXPECT_EQ(read_next_p2p_chunk(scratch / "missing", d, 0).error(), Code::io);
  auto file = brisel::fs_seam::real().open(scratch / "short", brisel::fs_seam::OpenMode::read_only);
  ASSERT_TRUE(file);
  // The same chunk was read without error above, so the last argument, the cancel flag, is what
  // gives the refusal.
  EXPECT_EQ(read_p2p_chunk(*file, d, 0, true).error(), Code::cancelled);
  // File, size and offset 0 stay as in the successful read, which leaves the dot in the identifier
  // as the reason.
  auto bad = d;
  bad.transfer_id = "a.b";
  EXPECT_EQ(read_next_p2p_chunk(scratch / "short", bad, 0).error(), Code::invalid_frame);
}

TEST_F(P2pFileSteps, OpenAndResume) {
  const std::string bytes = pattern_bytes(5000);
  const auto d = declaration_for(bytes);
  auto fresh = open_ciphertext_part(d, part, 0);
  ASSERT_TRUE(fresh) << "the folder is created";
  EXPECT_EQ(fresh->verified_offset, 0u);

  // A part longer than the saved offset holds bytes written after the last saved Ack (a crash
  // between the Ack and the progress save): it is cut back to the offset, whose bytes were
  // verified and flushed. A shorter part is refused and left as it is.
  struct Case {
    std::uint64_t offset;
    std::optional<Code> code;
    std::uintmax_t size_after;
  };
  // Each offset is tried against a part of 1000 bytes and a declared size of 5000. Offset 1001 is
  // within the declaration but past the part. Offset 5001 is past both and gives size_mismatch, so
  // the declared size is the check that decides.
  for (const Case& c : {Case{1000, std::nullopt, 1000}, Case{999, std::nullopt, 999}, Case{0, std::nullopt, 0},
                        Case{1001, Code::offset_mismatch, 1000}, Case{5001, Code::size_mismatch, 1000}}) {
    // The part is written anew for each case because an accepted open may shorten it. After offset
    // 0 it is empty, and the refused cases expect to find 1000 bytes.
    write_file(part, bytes.substr(0, 1000));
    auto w = open_ciphertext_part(d, part, c.offset);
    if (c.code) {
      ASSERT_FALSE(w) << c.offset;
      EXPECT_EQ(w.error(), *c.code) << c.offset;
    } else {
      ASSERT_TRUE(w) << c.offset;
      EXPECT_EQ(w->verified_offset, c.offset);
    }
    EXPECT_EQ(std::filesystem::file_size(part), c.size_after) << c.offset;
  }
  // The cut part takes the next chunk at the offset.
  write_file(part, bytes.substr(0, 1000));
  // Bytes 600 to 999 are dropped and must come again: 600 + 4400 = 5000. Had the old tail stayed
  // in front of the new chunk, the comparison with the full text would fail.
  auto cut = open_ciphertext_part(d, part, 600);
  ASSERT_TRUE(cut);
  auto answer = apply_p2p_chunk(std::move(*cut), chunk_of(bytes, 600, 4400), false);
  // An Ack names the offset reached after the chunk, not the one where it began. Here that equals
  // the declared size.
  EXPECT_EQ(answer.answer, (brisel::p2p_webrtc::P2pFrame{AckFrame{"art1", 5000}}));
  // Replacing the writer lets go of the one that was writing the part before its content is read
  // back.
  answer.writer = {};
  EXPECT_EQ(read_file(part), bytes);
  auto bad = d;
  // Offset 0 does not exceed a size of 0, so the refusal comes from the declaration and not from
  // the comparison of offset and size.
  bad.ciphertext_bytes = 0;
  EXPECT_EQ(open_ciphertext_part(bad, part, 0).error(), Code::invalid_declaration);
}

TEST_F(P2pFileSteps, APartThatIsALinkCreatesNothing) {
  const auto d = declaration_for(pattern_bytes(10));
  std::filesystem::create_directories(dir);
  const auto outside = scratch / "elsewhere" / "target";
  // The target's folder must exist. Without it, creating a file through the link would fail
  // anyway, and the missing target would prove nothing.
  std::filesystem::create_directories(outside.parent_path());
  std::filesystem::create_symlink(outside, part);
  auto w = open_ciphertext_part(d, part, 0);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), Code::io);
  EXPECT_FALSE(std::filesystem::exists(outside)) << "nothing is created where the link points";
  // A link to an existing file outside is refused too, and the file is not touched.
  write_file(outside, "keep");
  EXPECT_EQ(open_ciphertext_part(d, part, 0).error(), Code::io);
  EXPECT_EQ(read_file(outside), "keep");
  // A folder in the part's place.
  std::filesystem::remove(part);
  std::filesystem::create_directories(part);
  EXPECT_EQ(open_ciphertext_part(d, part, 0).error(), Code::io);
}

// One writer goes through all the cases. A refusal must therefore leave both the writer and the
// part at 32768, or the cases after it and the last valid chunk would fail.
TEST_F(P2pFileSteps, ChunkChecks) {
  const std::string bytes = pattern_bytes(40000);
  const auto d = declaration_for(bytes);
  auto opened = open_ciphertext_part(d, part, 0);
  ASSERT_TRUE(opened);
  ReceivePartWriter writer = std::move(*opened);
  // The writer is moved in and comes back inside the result, also on a refusal. A caller has to
  // take it back from there before the next chunk, since the moved-from one must not be used.
  auto first = apply_p2p_chunk(std::move(writer), chunk_of(bytes, 0, 32768), false);
  ASSERT_TRUE(std::holds_alternative<AckFrame>(first.answer));
  EXPECT_EQ(std::get<AckFrame>(first.answer), (AckFrame{"art1", 32768}));
  writer = std::move(first.writer);

  // The digest in the frame stays that of the original payload, so flipping one bit makes the two
  // disagree while the length still fits.
  auto corrupt = [](ChunkFrame c) {
    c.payload[0] ^= 1;
    return c;
  };
  auto relength = [](ChunkFrame c, std::uint32_t length) {
    c.length = length;
    return c;
  };
  // Offset and digest are right for an empty slice, so the zero length is what gets refused.
  ChunkFrame empty = chunk_of(bytes, 32768, 0);
  ChunkFrame too_long = chunk_of(bytes, 32768, 7232);
  // Payload and length field agree on 32769, one over the limit. The digest is stale and 32768 +
  // 32769 also passes the declared 40000, yet the length is what must be reported.
  too_long.payload.resize(32769);
  too_long.length = 32769;
  // One extra byte gives a chunk with a correct digest that ends at 32768 + 7233 = 40001, so
  // nothing but the declared size is exceeded.
  const std::string longer = bytes + "x";
  struct Case {
    const char* what;
    ChunkFrame frame;
    bool cancelled;
    Code code;
  };
  // Some frames break several rules, and the expected code fixes which check comes first:
  // cancellation beats a valid frame, the identifier goes before the offset, the offset before the
  // digest, and the length before size and digest. Reordering the checks changes what the sender
  // is told.
  const Case cases[] = {
      {"cancelled, otherwise valid", chunk_of(bytes, 32768, 7232), true, Code::cancelled},
      {"identifier and offset wrong", chunk_of(bytes, 0, 100, "art2"), false, Code::transfer_id_mismatch},
      {"offset ahead, digest wrong", corrupt(chunk_of(bytes, 33000, 100)), false, Code::offset_mismatch},
      {"length differs from payload", relength(chunk_of(bytes, 32768, 100), 101), false, Code::invalid_length},
      {"payload over 32768", too_long, false, Code::invalid_length},
      {"empty chunk", empty, false, Code::invalid_length},
      {"one byte past the end", chunk_of(longer, 32768, 7233), false, Code::size_mismatch},
      {"digest wrong", corrupt(chunk_of(bytes, 32768, 7232)), false, Code::chunk_digest_mismatch},
  };
  for (const auto& c : cases) {
    auto out = apply_p2p_chunk(std::move(writer), c.frame, c.cancelled);
    writer = std::move(out.writer);
    EXPECT_EQ(reject_code(out.answer), c.code) << c.what;
    // The answer carries the receiver's own position and identifier, not those of the frame: 32768
    // also for frames at 0 and 33000, and art1 also for the frame sent as art2.
    EXPECT_EQ(std::get<RejectFrame>(out.answer).offset, 32768u) << c.what;
    EXPECT_EQ(std::get<RejectFrame>(out.answer).transfer_id, "art1") << c.what;
    EXPECT_EQ(writer.verified_offset, 32768u) << c.what;
    EXPECT_EQ(std::filesystem::file_size(part), 32768u) << c.what;
  }
  // The writer still takes the right chunk, which ends exactly at the declared size.
  auto last = apply_p2p_chunk(std::move(writer), chunk_of(bytes, 32768, 7232), false);
  ASSERT_TRUE(std::holds_alternative<AckFrame>(last.answer));
  EXPECT_EQ(std::get<AckFrame>(last.answer).offset, 40000u);
  auto done = finalize_received_ciphertext(std::move(last.writer), final_path);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, d);
  EXPECT_EQ(read_file(final_path), bytes);
  EXPECT_FALSE(std::filesystem::exists(part));
}

TEST_F(P2pFileSteps, AFailedWriteOrFlushGivesIoAndNoAck) {
  const std::string bytes = pattern_bytes(100);
  const auto d = declaration_for(bytes);
  for (Op op : {Op::write_at, Op::sync}) {
    // Each round starts without a part, so nothing left by the write fault can affect the flush
    // fault.
    std::filesystem::remove_all(dir);
    FaultyFileSystem faulty;
    faulty.fail(op);
    auto w = open_ciphertext_part(d, part, 0, faulty);
    // Opening succeeds with the fault already set, so the failure appears while the chunk is
    // applied.
    ASSERT_TRUE(w);
    auto out = apply_p2p_chunk(std::move(*w), chunk_of(bytes, 0, 100), false);
    // For the sync case the bytes may already be written, but there must be no Ack: it would
    // promise bytes that a crash can still lose. The verified offset stays at 0 for the same
    // reason.
    EXPECT_EQ(reject_code(out.answer), Code::io) << brisel::fs_seam::op_name(op);
    EXPECT_EQ(out.writer.verified_offset, 0u);
  }
}

TEST_F(P2pFileSteps, Finalisation) {
  const std::string bytes = pattern_bytes(3000);
  const auto d = declaration_for(bytes);
  // Fills a part through the real writer with one chunk whose digest is taken from content.
  // Content that differs from the declared bytes but has their length therefore passes the chunk
  // checks. The answer is not examined, and the folder is emptied first, so files a test needs
  // there must be written after this call.
  auto filled = [&](const std::string& content) {
    std::filesystem::remove_all(dir);
    auto w = open_ciphertext_part(d, part, 0);
    EXPECT_TRUE(w);
    auto out = apply_p2p_chunk(std::move(*w), chunk_of(content, 0, content.size()), false);
    return std::move(out.writer);
  };
  // Not all bytes in.
  {
    std::filesystem::remove_all(dir);
    auto w = open_ciphertext_part(d, part, 0);
    ASSERT_TRUE(w);
    EXPECT_EQ(finalize_received_ciphertext(std::move(*w), final_path).error(), Code::size_mismatch);
  }
  // The final file is already there: both files stay as they are.
  {
    auto w = filled(bytes);
    write_file(final_path, "earlier");
    EXPECT_EQ(finalize_received_ciphertext(std::move(w), final_path).error(), Code::size_mismatch);
    EXPECT_EQ(read_file(final_path), "earlier");
    EXPECT_EQ(read_file(part), bytes);
  }
  // A whole-file digest that differs: the part stays.
  {
    std::string other = bytes;
    // The size stays 3000 and the chunk matches its own digest, so the changed bit can show up
    // only when the whole file is compared with the declaration.
    other[10] ^= 1;
    auto w = filled(other);
    EXPECT_EQ(finalize_received_ciphertext(std::move(w), final_path).error(), Code::final_digest_mismatch);
    EXPECT_EQ(read_file(part), other);
    EXPECT_FALSE(std::filesystem::exists(final_path));
  }
  // Another folder for the final file.
  {
    auto w = filled(bytes);
    // The other folder exists, so io comes from the final path being outside the part's folder and
    // not from a missing directory.
    std::filesystem::create_directories(scratch / "other");
    EXPECT_EQ(finalize_received_ciphertext(std::move(w), scratch / "other" / "ciphertext.age").error(), Code::io);
  }
  // The file is flushed before the rename and the folder after it.
  {
    std::filesystem::remove_all(dir);
    FaultyFileSystem recording;
    auto w = open_ciphertext_part(d, part, 0, recording);
    ASSERT_TRUE(w);
    auto out = apply_p2p_chunk(std::move(*w), chunk_of(bytes, 0, bytes.size()), false);
    // Applying the chunk also flushes the file. Without this reset that earlier sync would stand
    // in the recorded calls in front of the three expected ones.
    recording.reset();
    ASSERT_TRUE(finalize_received_ciphertext(std::move(out.writer), final_path));
    std::vector<Op> ops;
    for (const auto& call : recording.calls())
      if (call.op == Op::sync || call.op == Op::rename || call.op == Op::sync_directory) ops.push_back(call.op);
    // Flushing first keeps a crash from leaving the final name on unfinished content, and flushing
    // the folder makes the rename itself last.
    EXPECT_EQ(ops, (std::vector<Op>{Op::sync, Op::rename, Op::sync_directory}));
  }
  // A failed folder flush is reported.
  {
    std::filesystem::remove_all(dir);
    FaultyFileSystem faulty;
    // The folder flush comes after the rename, so an io error from this step does not mean that
    // the part still has its old name.
    faulty.fail(Op::sync_directory);
    auto w = open_ciphertext_part(d, part, 0, faulty);
    ASSERT_TRUE(w);
    auto out = apply_p2p_chunk(std::move(*w), chunk_of(bytes, 0, bytes.size()), false);
    EXPECT_EQ(finalize_received_ciphertext(std::move(out.writer), final_path).error(), Code::io);
  }
}

TEST_F(P2pFileSteps, CheckOfAPresentFile) {
  const std::string bytes = pattern_bytes(2000);
  const auto d = declaration_for(bytes);
  write_file(scratch / "good.age", bytes);
  std::filesystem::create_directories(scratch / "folder.age");
  // The link leads to content that matches the declaration, so its refusal shows that the link is
  // not followed.
  std::filesystem::create_symlink(scratch / "good.age", scratch / "link.age");
  std::string other = bytes;
  // One flipped bit keeps the size at 2000, so the digest has to tell the files apart. The short
  // file differs in size as well.
  other[0] ^= 1;
  write_file(scratch / "other.age", other);
  write_file(scratch / "short.age", bytes.substr(1));
  struct Case {
    const char* name;
    std::optional<Code> code;
  };
  // Something present but wrong, a folder or link included, gives final_digest_mismatch, while io
  // stands for the missing file. A caller can so tell a file to replace from one that is not
  // there.
  const Case cases[] = {{"good.age", std::nullopt},
                        {"folder.age", Code::final_digest_mismatch},
                        {"link.age", Code::final_digest_mismatch},
                        {"other.age", Code::final_digest_mismatch},
                        {"short.age", Code::final_digest_mismatch},
                        {"missing.age", Code::io}};
  for (const auto& c : cases) {
    auto r = check_ciphertext_against_declaration(scratch / c.name, d);
    if (c.code) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.code) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, d);
    }
  }
  EXPECT_EQ(*p2p_file_sha256_hex(scratch / "good.age"), d.ciphertext_sha256);
  // Two full stretches of 65536 bytes and 5 more, 131077 in total: a hash that stopped early or
  // dropped the incomplete tail would differ.
  const std::string large = pattern_bytes(65536 * 2 + 5);
  write_file(scratch / "large", large);
  EXPECT_EQ(*p2p_file_sha256_hex(scratch / "large"), brisel::digest::sha256_hex(large));
  // Removing a missing file has to pass quietly, since the test goes on to the next call.
  remove_file_if_present(scratch / "missing.age");
  remove_file_if_present(scratch / "good.age");
  EXPECT_FALSE(std::filesystem::exists(scratch / "good.age"));
}

}  // namespace
