// The rules of both drivers' streams and of the sender's receipt wait, on an in-memory link: a
// scripted receiver answers the sender's Chunks, a scripted sender feeds the receiver, and a
// scripted service answers the session reads.
#include <cstddef>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "core/digest.hpp"
#include "core/runtime/async.hpp"
#include "p2p_transport/resume_state.hpp"
#include "p2p_webrtc/receive_files.hpp"
#include "p2p_webrtc/transfer.hpp"
#include "unit/encrypted_transfer/support.hpp"
#include "unit/p2p/fixtures.hpp"

namespace brisel::driver_rules_test {
namespace {

using namespace brisel::p2p_webrtc;
using brisel::p2p_transport::PersistedP2pState;
using brisel::p2p_transport::P2pTransferRole;
using Code = P2pFrameRejectCode;
using nlohmann::json;
namespace fsys = std::filesystem;

// The pattern repeats every 251 bytes (7, 138, 18, ...), and 251 does not divide the chunk size.
// The chunk at 32,768 therefore starts 138 bytes into the pattern, so a chunk written to the wrong
// place gives a different file and a different digest.
std::string bytes_of(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

// Size and digest are taken from the real bytes, so a complete stream passes the final check.
// Tests that want a refusal change one field of the result.
CiphertextDeclaration declaration_for(const std::string& bytes, std::string id = "art1") {
  return {std::move(id), bytes.size(), digest::sha256_hex(bytes), "brisel-age-x25519-v1"};
}

// The caller keeps offset + n within all.size(), because the iterators are not checked. A last
// chunk must therefore be given its shorter length, such as 7,232 for the one at 32,768 of 40,000
// bytes.
ChunkFrame chunk_of(const std::string& all, std::uint64_t offset, std::size_t n, std::string id = "art1") {
  ChunkFrame c;
  c.transfer_id = std::move(id);
  c.offset = offset;
  c.length = static_cast<std::uint32_t>(n);
  c.payload.assign(all.begin() + static_cast<std::ptrdiff_t>(offset),
                   all.begin() + static_cast<std::ptrdiff_t>(offset + n));
  // Covers this chunk's payload only and is taken after the payload is filled, so the frame is
  // consistent until a test alters it.
  c.sha256 = digest::sha256(std::span<const std::uint8_t>(c.payload));
  return c;
}

// A link whose peer is a function from each sent frame to its answers; frames queued up front
// arrive first. Receiving with nothing queued is the peer's silence (8 at once).
class ScriptedLink final : public P2pFrameLink {
 public:
  // May stay empty, as in the receiver tests: sent frames are then only recorded, and the answers
  // come from what was queued beforehand.
  std::function<std::vector<P2pFrame>(const P2pFrame&)> peer;
  // Holds results rather than plain frames, so a test can also queue a failed receive at a chosen
  // place in the order.
  std::deque<Result<P2pFrame, Code>> inbound;
  std::vector<P2pFrame> sent;

  asio::awaitable<Status<Code>> send(P2pFrame frame) override {
    // Recorded before the peer is asked, so a frame shows up in sent even if the peer's answer
    // ends the stream.
    sent.push_back(frame);
    if (peer)
      for (auto& f : peer(frame)) inbound.emplace_back(std::move(f));
    co_return Status<Code>{};
  }
  // The time limit is ignored, so a silent peer costs no real waiting. A test that needs time to
  // pass wraps this link and moves a manual clock.
  asio::awaitable<Result<P2pFrame, Code>> receive(std::chrono::milliseconds) override {
    if (inbound.empty()) co_return fail(Code::Io);
    auto f = std::move(inbound.front());
    inbound.pop_front();
    co_return f;
  }
};

// The context is shared by all cases of a table within one test, so a callback set for one case
// stays in place until the next case replaces it.
class P2pDriverRules : public testing::Test {
 protected:
  void SetUp() override {
    dir = temp.path() / "p2p-s1";
    fsys::create_directories(dir);
    ctx.client.runtime = &rt;
    ctx.timings.session_pause = std::chrono::milliseconds(20);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // The handler has to yield a T and has none to give, so it records the message as a test
    // failure and then throws to leave the test.
    return runtime::block_on(rt, std::move(task), [](std::string_view what) -> T {
      ADD_FAILURE() << what;
      throw std::runtime_error("threw");
    });
  }

  // Gives nullopt for whatever does not load for this declaration, attempt and role. An expected
  // nullopt thus means that no usable progress was left behind, which differs from a saved offset
  // of 0.
  std::optional<std::uint64_t> saved_offset(const fsys::path& path, const CiphertextDeclaration& x,
                                            const std::string& attempt, P2pTransferRole role) {
    auto s = p2p_transport::load_p2p_resume_state(path, x, attempt, role);
    if (!s) return std::nullopt;
    return s->verified_offset;
  }

  testing_support::Scratch temp;
  fsys::path dir;
  // The context holds a pointer to this runtime, so it is declared before the context and
  // destroyed after it.
  runtime::Runtime rt;
  P2pDriverContext ctx;
};

// Keeps the order and the repeats, since a chunk sent again after a correction shows up as a
// second entry with the same offset.
std::vector<std::uint64_t> chunk_offsets(const std::vector<P2pFrame>& frames) {
  std::vector<std::uint64_t> out;
  for (const auto& f : frames)
    if (const auto* c = std::get_if<ChunkFrame>(&f)) out.push_back(c->offset);
  return out;
}

// ---- the sender's stream ----

struct SendCase {
  std::string name;
  // Where the stream begins, as if an earlier run had already been acknowledged up to this point.
  std::uint64_t start = 0;
  // The receiver's answer to the n-th Chunk (0-based), given its offset and length.
  std::function<std::vector<P2pFrame>(int n, const ChunkFrame&)> answer;
  // What it sends once no Chunk comes any more (after the last Ack).
  std::vector<P2pFrame> at_end;
  // How the stream ends; nullopt means that it completed.
  std::optional<Code> code;
  // The start of each Chunk sent, in order, including those sent again.
  std::vector<std::uint64_t> offsets;
  // The offset in the progress file afterwards. A stream that fails after the last Ack still
  // leaves 70,000 here.
  std::optional<std::uint64_t> saved;
};

TEST_F(P2pDriverRules, SenderStreamTable) {
  // The last chunk is short: 70,000 - 65,536 = 4,464 bytes.
  const std::string bytes = bytes_of(70000);  // chunks at 0, 32768, 65536
  const auto x = declaration_for(bytes);
  // Acknowledges the end of the chunk, which is the offset where the next one starts.
  auto ack = [](int, const ChunkFrame& c) { return std::vector<P2pFrame>{AckFrame{"art1", c.offset + c.length}}; };
  // Asks the sender to go on from the given offset; the name comes from the numeric value of
  // OffsetMismatch.
  auto reject3 = [](std::uint64_t at) { return std::vector<P2pFrame>{RejectFrame{"art1", at, Code::OffsetMismatch}}; };
  // An offset is saved once the sender accepts it, even if it is 0: the case with five corrections
  // leaves 0, while an answer refused at the first chunk leaves no progress at all. Four
  // corrections are followed and the fifth ends the stream, so five chunks go out, all at 0.
  // Offsets beyond the declared size, here 70,001, are refused both in an Ack and in a correction.
  std::vector<SendCase> cases = {
      {"AckedToComplete", 0, ack, {CompleteFrame{"art1"}}, std::nullopt, {0, 32768, 65536}, 70000},
      {"ResumesAtSavedOffset", 65536, ack, {CompleteFrame{"art1"}}, std::nullopt, {65536}, 70000},
      {"AckNotAdvancing", 0, [](int, const ChunkFrame& c) { return std::vector<P2pFrame>{AckFrame{"art1", c.offset}}; },
       {}, Code::InvalidFrame, {0}, std::nullopt},
      {"AckBeyondSize", 0, [](int, const ChunkFrame&) { return std::vector<P2pFrame>{AckFrame{"art1", 70001}}; }, {},
       Code::InvalidFrame, {0}, std::nullopt},
      {"PartialAckMovesOffset", 0,
       [](int n, const ChunkFrame& c) {
         // An Ack may cover part of a chunk. After 1,000 the sender cuts new chunks from there:
         // 1,000, 33,768 and 66,536, the last with 3,464 bytes to reach 70,000.
         return std::vector<P2pFrame>{AckFrame{"art1", n == 0 ? 1000 : c.offset + c.length}};
       },
       {CompleteFrame{"art1"}}, std::nullopt, {0, 1000, 33768, 66536}, 70000},
      {"FourCorrectionsThenFifthEnds", 0, [&](int, const ChunkFrame&) { return reject3(0); }, {}, Code::OffsetMismatch,
       {0, 0, 0, 0, 0}, 0},
      {"CorrectionForward", 0,
       [&](int n, const ChunkFrame& c) {
         // A correction may also move ahead: the sender jumps from 0 to 65,536 and leaves out the
         // chunk at 32,768.
         return n == 0 ? reject3(65536) : std::vector<P2pFrame>{AckFrame{"art1", c.offset + c.length}};
       },
       {CompleteFrame{"art1"}}, std::nullopt, {0, 65536}, 70000},
      {"CorrectionBeyondSize", 0, [&](int, const ChunkFrame&) { return reject3(70001); }, {}, Code::OffsetMismatch,
       {0}, std::nullopt},
      {"OtherRejectEnds", 0,
       [](int, const ChunkFrame& c) { return std::vector<P2pFrame>{RejectFrame{"art1", c.offset, Code::ChunkDigestMismatch}}; },
       {}, Code::ChunkDigestMismatch, {0}, std::nullopt},
      {"AckOfOtherTransfer", 0, [](int, const ChunkFrame& c) { return std::vector<P2pFrame>{AckFrame{"art2", c.offset + c.length}}; },
       {}, Code::InvalidFrame, {0}, std::nullopt},
      {"ChunkFromReceiver", 0, [](int, const ChunkFrame& c) { return std::vector<P2pFrame>{c}; }, {}, Code::InvalidFrame,
       {0}, std::nullopt},
      {"SilentReceiver", 0, [](int, const ChunkFrame&) { return std::vector<P2pFrame>{}; }, {}, Code::Io, {0},
       std::nullopt},
      {"FinalDigestRejected", 0, ack, {RejectFrame{"art1", 70000, Code::FinalDigestMismatch}}, Code::FinalDigestMismatch,
       {0, 32768, 65536}, 70000},
      {"CompleteOfOtherTransfer", 0, ack, {CompleteFrame{"art2"}}, Code::InvalidFrame, {0, 32768, 65536}, 70000},
      {"NoCompleteAfterLastAck", 0, ack, {}, Code::Io, {0, 32768, 65536}, 70000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The block below closes the file before the sender opens it; otherwise bytes could still sit
    // in the stream's buffer.
    const fsys::path file = temp.path() / "outgoing.age";
    { std::ofstream(file, std::ios::binary) << bytes; }
    // One progress file per case, so that no case sees an offset saved by another.
    const fsys::path progress = temp.path() / ("state-" + c.name + ".json");
    ScriptedLink link;
    int n = 0;
    link.peer = [&](const P2pFrame& f) {
      // Throws if the sender sends something other than a Chunk, so such a frame cannot go
      // unnoticed.
      auto chunk = std::get<ChunkFrame>(f);
      auto out = c.answer(n++, chunk);
      // The closing frames go in directly behind the Ack that reaches 70,000 for art1, so the
      // sender reads them while it waits for the end. Wrong answers, such as an Ack for art2 or
      // one at 70,001, do not trigger them.
      bool last_ack = out.size() == 1 && std::holds_alternative<AckFrame>(out[0]) &&
                      std::get<AckFrame>(out[0]).offset == 70000 && std::get<AckFrame>(out[0]).transfer_id == "art1";
      if (last_ack) out.insert(out.end(), c.at_end.begin(), c.at_end.end());
      return out;
    };
    std::vector<std::uint64_t> reported;
    // Refers to this case's own list, so it has to be set again in each pass.
    ctx.sent_bytes = [&](std::uint64_t offset, std::uint64_t total) {
      EXPECT_EQ(total, 70000u);
      reported.push_back(offset);
    };
    auto end = run(send_p2p_stream(ctx, link, file, x, progress, "s1_g1", c.start, {}));
    EXPECT_EQ(end.code, c.code);
    EXPECT_EQ(chunk_offsets(link.sent), c.offsets);
    EXPECT_EQ(saved_offset(progress, x, "s1_g1", P2pTransferRole::sender), c.saved);
    // The verified offset is reported where each chunk starts, and again once the last is acknowledged.
    auto expected = c.offsets;
    // Depends on the saved offset rather than on success: a rejected final digest still has the
    // last Ack, so 0, 32,768, 65,536 and 70,000 are reported there too.
    if (c.saved == 70000u) expected.push_back(70000);
    EXPECT_EQ(reported, expected);
  }
}

TEST_F(P2pDriverRules, SenderStopsBeforeTheNextChunk) {
  const std::string bytes = bytes_of(70000);
  const auto x = declaration_for(bytes);
  const fsys::path file = temp.path() / "outgoing.age";
  { std::ofstream(file, std::ios::binary) << bytes; }
  runtime::CancellationToken cancel;
  ScriptedLink link;
  link.peer = [&](const P2pFrame& f) {
    const auto& c = std::get<ChunkFrame>(f);
    cancel.cancel();  // the caller stops while the first chunk is in flight
    return std::vector<P2pFrame>{AckFrame{"art1", c.offset + c.length}};
  };
  // Without a progress path the verified offset is known only from the returned value.
  auto end = run(send_p2p_stream(ctx, link, file, x, std::nullopt, "s1_g1", 0, cancel));
  EXPECT_EQ(end.code, Code::Cancelled);
  EXPECT_EQ(chunk_offsets(link.sent), (std::vector<std::uint64_t>{0}));
  // The Ack of the chunk in flight still counts although the caller has stopped: the offset moves
  // from 0 to 32,768, and the chunk due there is not sent.
  EXPECT_EQ(end.offset, 32768u);
}

// ---- the receiver's stream ----

struct ReceiveCase {
  std::string name;
  std::vector<P2pFrame> frames;  // what the sender sends, in order
  // Cancels the token before the stream starts, with the frames already queued.
  bool cancel = false;
  Result<std::uint64_t, Code> outcome;  // the finalised size, or the code
  std::vector<std::string> answers;     // "A<offset>", "R<code>@<offset>", "C"
  // What a later run could resume from; nullopt if no chunk was verified.
  std::optional<std::uint64_t> saved;
};

// Turns a frame into short text so that whole conversations can be compared as lists. A Reject
// shows its numeric code and offset: R3@32768 is OffsetMismatch with 32,768 as the offset to go on
// from.
std::string describe(const P2pFrame& f) {
  if (const auto* a = std::get_if<AckFrame>(&f)) return "A" + std::to_string(a->offset);
  if (const auto* r = std::get_if<RejectFrame>(&f))
    return "R" + std::to_string(static_cast<int>(r->code)) + "@" + std::to_string(r->offset);
  if (std::holds_alternative<CompleteFrame>(f)) return "C";
  // A receiver has no Chunks to send, so this text in a list of answers makes the comparison fail.
  return "chunk";
}

TEST_F(P2pDriverRules, ReceiverStreamTable) {
  // Two chunks: 32,768 bytes and the remaining 7,232.
  const std::string bytes = bytes_of(40000);
  auto x = declaration_for(bytes);
  auto c0 = chunk_of(bytes, 0, 32768);
  auto c1 = chunk_of(bytes, 32768, 40000 - 32768);
  auto bad_digest = c1;
  // One flipped bit in the digest leaves the payload, offset and length right, so the digest check
  // alone can refuse the chunk.
  bad_digest.sha256[0] ^= 1;
  auto other = c0;
  other.transfer_id = "art2";
  // Its digest is right for its bytes, so the offset is the only reason to refuse it.
  auto early = chunk_of(bytes, 0, 100);  // a chunk at an offset the receiver is past
  // The good first chunk moves the receiver to 32,768, which makes each of the six that follow a
  // mismatch.
  std::vector<P2pFrame> six_mismatches = {c0};
  for (int i = 0; i < 6; ++i) six_mismatches.push_back(early);
  // A chunk the receiver refuses is answered with a Reject, but a frame of the wrong kind, an
  // undecodable message or silence ends the stream without one. Five mismatches are tolerated and
  // the sixth is still answered before the stream ends. This is one more than the sender follows,
  // which gives up at its fifth correction. Verified bytes stay saved after a failure, as with
  // 32,768 after a wrong digest in the second chunk.
  std::vector<ReceiveCase> cases = {
      {"Whole", {c0, c1}, false, 40000u, {"A32768", "A40000", "C"}, 40000},
      {"WrongDigest", {c0, bad_digest}, false, fail(Code::ChunkDigestMismatch), {"A32768", "R5@32768"}, 32768},
      {"OtherTransfer", {other}, false, fail(Code::TransferIdMismatch), {"R2@0"}, std::nullopt},
      {"AckFromSender", {c0, AckFrame{"art1", 5}}, false, fail(Code::InvalidFrame), {"A32768"}, 32768},
      {"CompleteFromSender", {CompleteFrame{"art1"}}, false, fail(Code::InvalidFrame), {}, std::nullopt},
      {"UndecodableMessage", {}, false, fail(Code::InvalidFrame), {}, std::nullopt},
      {"SixthMismatchEnds",
       six_mismatches,
       false,
       fail(Code::OffsetMismatch),
       {"A32768", "R3@32768", "R3@32768", "R3@32768", "R3@32768", "R3@32768", "R3@32768"},
       32768},
      {"FiveMismatchesThenOn", {c0, early, early, early, early, early, c1}, false, 40000u,
       {"A32768", "R3@32768", "R3@32768", "R3@32768", "R3@32768", "R3@32768", "A40000", "C"}, 40000},
      {"Cancelled", {c0}, true, fail(Code::Cancelled), {"R0@0"}, std::nullopt},
      {"SenderSilent", {c0}, false, fail(Code::Io), {"A32768"}, 32768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A part file and saved offset left by one case would make the next one resume instead of
    // starting at 0.
    fsys::remove_all(dir);
    fsys::create_directories(dir);
    ScriptedLink link;
    for (const auto& f : c.frames) link.inbound.emplace_back(f);
    // A message that cannot be decoded has no frame to list in the case, so it is queued as a
    // failed receive.
    if (c.name == "UndecodableMessage") link.inbound.emplace_back(fail(Code::InvalidFrame));
    runtime::CancellationToken cancel;
    if (c.cancel) cancel.cancel();
    auto got = run(receive_p2p_stream(ctx, link, dir, x, "s1_g1", cancel));
    if (c.outcome) {
      ASSERT_TRUE(got) << static_cast<int>(got.error());
      EXPECT_EQ(got->ciphertext_bytes, *c.outcome);
      EXPECT_TRUE(fsys::exists(dir / "ciphertext.age"));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.outcome.error());
      // The final name appears only for a whole, verified file; a failed stream must not leave
      // something a reader could take for one.
      EXPECT_FALSE(fsys::exists(dir / "ciphertext.age"));
    }
    std::vector<std::string> answers;
    for (const auto& f : link.sent) answers.push_back(describe(f));
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(saved_offset(dir / "resume.json", x, "s1_g1", P2pTransferRole::receiver), c.saved);
  }
}

TEST_F(P2pDriverRules, ReceiverResumesAndRejectsTheFinalDigest) {
  const std::string bytes = bytes_of(40000);
  auto x = declaration_for(bytes);
  // 32,768 bytes verified in an earlier run: the chunk at 0 is refused, the one at 32,768 taken.
  { std::ofstream(dir / "ciphertext.part", std::ios::binary) << bytes.substr(0, 32768); }
  // Uses the same attempt, declaration and role as the receive below, and the offset matches the
  // length of the part file written above.
  ASSERT_TRUE(p2p_transport::save_p2p_progress_state(dir / "resume.json", "s1_g1", x, P2pTransferRole::receiver, 32768));
  ScriptedLink link;
  link.inbound.emplace_back(chunk_of(bytes, 0, 32768));
  link.inbound.emplace_back(chunk_of(bytes, 32768, 40000 - 32768));
  auto got = run(receive_p2p_stream(ctx, link, dir, x, "s1_g1", {}));
  ASSERT_TRUE(got);
  std::vector<std::string> answers;
  for (const auto& f : link.sent) answers.push_back(describe(f));
  // One correction moves the sender on from 0, and the stream then finishes with the second chunk
  // alone.
  EXPECT_EQ(answers, (std::vector<std::string>{"R3@32768", "A40000", "C"}));

  // The same bytes declared with another digest: the last chunk is acknowledged, then the
  // whole file is refused with the declared size as offset.
  fsys::remove_all(dir);
  fsys::create_directories(dir);
  auto wrong = x;
  // Well formed, but not the digest of these bytes. The chunks carry their own correct digests, so
  // the error can show only once the whole file is checked.
  wrong.ciphertext_sha256 = std::string(64, 'b');
  ScriptedLink again;
  again.inbound.emplace_back(chunk_of(bytes, 0, 32768));
  again.inbound.emplace_back(chunk_of(bytes, 32768, 40000 - 32768));
  auto refused = run(receive_p2p_stream(ctx, again, dir, wrong, "s1_g1", {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Code::FinalDigestMismatch);
  answers.clear();
  for (const auto& f : again.sent) answers.push_back(describe(f));
  EXPECT_EQ(answers, (std::vector<std::string>{"A32768", "A40000", "R7@40000"}));
}

// A run killed after the second chunk was flushed and acknowledged, before its offset was
// saved: the part holds 65,536 bytes, "resume.json" 32,768. The next run keeps the saved
// progress: it cuts the part back, corrects the sender (which saved the Ack) and goes on.
TEST_F(P2pDriverRules, ReceiverKeepsItsProgressAfterAKillBetweenAckAndSave) {
  // Four chunks, at 0, 32,768, 65,536 and 98,304; the last has 1,696 bytes.
  const std::string bytes = bytes_of(100000);
  auto x = declaration_for(bytes);
  { std::ofstream(dir / "ciphertext.part", std::ios::binary) << bytes.substr(0, 65536); }
  ASSERT_TRUE(p2p_transport::save_p2p_progress_state(dir / "resume.json", "s1_g1", x, P2pTransferRole::receiver, 32768));
  ScriptedLink link;
  // The sender first goes on from 65,536, the Ack it saved. After the correction it sends the
  // chunk at 32,768 again and then the rest in order; the minimum shortens the last chunk to the
  // bytes that remain.
  for (std::uint64_t offset : {65536u, 32768u, 65536u, 98304u})
    link.inbound.emplace_back(chunk_of(bytes, offset, std::min<std::size_t>(32768, bytes.size() - offset)));
  auto got = run(receive_p2p_stream(ctx, link, dir, x, "s1_g1", {}));
  ASSERT_TRUE(got) << static_cast<int>(got.error());
  std::vector<std::string> answers;
  for (const auto& f : link.sent) answers.push_back(describe(f));
  EXPECT_EQ(answers, (std::vector<std::string>{"R3@32768", "A65536", "A98304", "A100000", "C"}));
  std::ifstream in(dir / "ciphertext.age", std::ios::binary);
  // Compares the content as well as the answers: had the part not been cut back to 32,768, the
  // second chunk would be in the file twice.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
}

// A sender that trickles chunks holds the receive no longer than the session lives: once the
// clock reaches the session's expiry, the stream ends with 8 and keeps what it verified.
TEST_F(P2pDriverRules, ReceiverStreamEndsWhenTheSessionExpires) {
  const std::string bytes = bytes_of(100000);
  auto x = declaration_for(bytes);
  time::ManualClock clock(time::UtcTime::from_unix_ms(1'800'000'000'000));
  // The stream measures the session's remaining life on this clock, so the test moves through 30
  // seconds without waiting.
  ctx.clock = &clock;
  class SlowLink final : public P2pFrameLink {
   public:
    SlowLink(ScriptedLink& inner, time::ManualClock& clock) : inner_(inner), clock_(clock) {}
    asio::awaitable<Status<Code>> send(P2pFrame frame) override { co_return co_await inner_.send(std::move(frame)); }
    asio::awaitable<Result<P2pFrame, Code>> receive(std::chrono::milliseconds limit) override {
      // Each chunk comes 14 s after the last, just inside the frame wait.
      limits.push_back(limit);
      // The next chunk would come too late for this limit, so the wait runs out: the clock moves
      // by the limit only and the receive fails like a silent peer.
      if (limit < std::chrono::seconds(14)) {
        clock_.advance(limit);
        co_return fail(Code::Io);
      }
      clock_.advance(std::chrono::seconds(14));
      co_return co_await inner_.receive(limit);
    }
    std::vector<std::chrono::milliseconds> limits;

   private:
    ScriptedLink& inner_;
    time::ManualClock& clock_;
  };
  ScriptedLink inner;
  // Enough chunks for the complete file, so the early end comes from the clock and not from a lack
  // of frames.
  for (std::uint64_t offset : {0u, 32768u, 65536u, 98304u})
    inner.inbound.emplace_back(chunk_of(bytes, offset, std::min<std::size_t>(32768, bytes.size() - offset)));
  SlowLink link(inner, clock);
  // Given in Unix milliseconds, 30 seconds ahead. Two chunks at 14 seconds each use 28 of them,
  // which leaves 2 seconds for the third wait.
  const std::int64_t expires = clock.now().unix_ms() + 30'000;
  auto got = run(receive_p2p_stream(ctx, link, dir, x, "s1_g1", {}, expires));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Code::Io);
  std::vector<std::string> answers;
  for (const auto& f : inner.sent) answers.push_back(describe(f));
  EXPECT_EQ(answers, (std::vector<std::string>{"A32768", "A65536"}));
  // Each wait is the smaller of 15 seconds and the time left: 30 and 16 seconds left both give 15,
  // then 2 seconds left give 2.
  EXPECT_EQ(link.limits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(15000),
                                                                   std::chrono::milliseconds(15000),
                                                                   std::chrono::milliseconds(2000)}));
  // Both chunks verified before the expiry can be used by a later run.
  EXPECT_EQ(saved_offset(dir / "resume.json", x, "s1_g1", P2pTransferRole::receiver), 65536u);
}

// ---- the sender's receipt wait ----

struct ReceiptCase {
  std::string name;
  std::function<json(json)> reply;  // the session read, from the held descriptor
  // Stops the caller before the wait begins, to see which outcome wins.
  bool cancel = false;
  P2pSendOutcome outcome;
  std::string expires_in = "+60";  // seconds from now, or a literal text
  bool other_declaration = false;   // the sender waits for another ciphertext than the session's
};

TEST_F(P2pDriverRules, ReceiptWaitTable) {
  using K = P2pSendOutcome::Kind;
  // Builds a reply that changes only the state and the selected transport of the held session;
  // nullptr becomes a JSON null.
  auto with = [](std::string state, json transport) {
    return [state, transport](json d) {
      d["state"] = state;
      d["selected_transport"] = transport;
      return d;
    };
  };
  // The wait below is for p2p_direct, so a completion over p2p_turn counts as invalid and not as
  // delivered. A stop does not hide a completed delivery, but it turns a revoked session from
  // Unavailable into Revoked.
  std::vector<ReceiptCase> cases = {
      {"CompletedOverSameTransport", with("completed", "p2p_direct"), false, {K::Delivered, P2pTransport::p2p_direct}},
      {"CompletedOverOtherTransport", with("completed", "p2p_turn"), false, {K::Failed, {}, P2pSendFailure::Invalid}},
      {"CompletedForAnotherDeclaration", with("completed", "p2p_direct"), false,
       {K::Failed, {}, P2pSendFailure::Integrity}, "+60", true},
      {"Fallback", with("fallback", nullptr), false, {K::RelayFallback}},
      {"Revoked", with("revoked", nullptr), false, {K::Failed, {}, P2pSendFailure::Unavailable}},
      {"OtherGeneration",
       [](json d) {
         // The attempt id changes along with the generation, so the reply agrees with itself and
         // differs only from the session being waited for.
         d["generation"] = 4;
         d["p2p_attempt"]["attempt_id"] = "s1_g4";
         return d;
       },
       false,
       {K::Failed, {}, P2pSendFailure::Invalid}},
      {"StaysConnectedUntilExpiry", with("connected", nullptr), false, {K::Failed, {}, P2pSendFailure::Unavailable},
       "+1"},
      {"ExpiryUnreadable", with("connected", nullptr), false, {K::Failed, {}, P2pSendFailure::Invalid}, "soon"},
      {"StoppedAndRevoked", with("revoked", nullptr), true, {K::Failed, {}, P2pSendFailure::Revoked}},
      {"StoppedButCompleted", with("completed", "p2p_direct"), true, {K::Delivered, P2pTransport::p2p_direct}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json held = p2p_fixtures::descriptor("s1", 3, "initiator", "sender");
    held["state"] = "connected";
    if (c.expires_in.starts_with("+")) {
      // Taken from the real clock, because the wait in this test runs in real time.
      auto at = time::system_clock().now().plus_seconds(std::stoi(c.expires_in.substr(1)));
      held["expires_at"] = time::format_rfc3339(at);
    }
    auto descriptor = p2p_signaling::read_descriptor_envelope(json{{"data", held}}.dump());
    ASSERT_TRUE(descriptor);
    // Put in after the envelope has been read, so the text reaches the wait without passing
    // through the reader.
    if (!c.expires_in.starts_with("+")) descriptor->expires_at = c.expires_in;
    std::atomic<int> reads{0};
    // Answers whatever is asked with the case's session and counts the calls. It refers to locals
    // of this pass and is therefore set anew for each case.
    ctx.client.call = [&](const std::string&, const std::string&, const session_broker::Headers&,
                          std::optional<std::string>, std::optional<std::size_t>)
        -> session_broker::BrokerResult<session_broker::ServiceResponse> {
      ++reads;
      return session_broker::ServiceResponse{200, json{{"data", c.reply(held)}}.dump()};
    };
    runtime::CancellationToken cancel;
    if (c.cancel) cancel.cancel();
    auto started = std::chrono::steady_clock::now();
    auto declaration = descriptor->p2p_attempt.declaration;
    // Only the digest differs. A completed session then proves the delivery of some other
    // ciphertext, which must not be reported as delivered.
    if (c.other_declaration) declaration.ciphertext_sha256 = std::string(64, 'e');
    auto got = run(wait_for_p2p_receipt(ctx, *descriptor, P2pTransport::p2p_direct, declaration, cancel));
    EXPECT_EQ(got, c.outcome) << static_cast<int>(got.kind) << " " << p2p_send_failure_name(got.failure);
    // Cases with 60 seconds left must end on the service's answer, not on the expiry; the one that
    // stays connected ends after its single second.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    if (c.name == "ExpiryUnreadable") {
      // The expiry is read before the first session read, so an unreadable one ends the wait
      // without asking the service.
      EXPECT_EQ(reads.load(), 0);
    }
  }
}

TEST_F(P2pDriverRules, ASendHeldToAnotherDeclarationIsAnIntegrityFailure) {
  // The session holds another declaration than the package's: refused before any connection.
  json held = p2p_fixtures::descriptor("s1", 1, "initiator", "sender");
  auto descriptor = p2p_signaling::read_descriptor_envelope(json{{"data", held}}.dump());
  ASSERT_TRUE(descriptor);
  auto other = descriptor->p2p_attempt.declaration;
  // One byte more with the same digest is enough for a refusal.
  other.ciphertext_bytes += 1;
  // The ciphertext file is not created and no service is scripted, so the result can come only
  // from comparing the declarations.
  auto got = run(send_p2p_ciphertext(ctx, *descriptor, temp.path() / "cipher.age", other, std::nullopt, {}));
  EXPECT_EQ(got, (P2pSendOutcome{P2pSendOutcome::Kind::Failed, {}, P2pSendFailure::Integrity}))
      << p2p_send_failure_name(got.failure);
}

TEST(P2pReceiveFiles, ReceiptTransportRecord) {
  testing_support::Scratch temp;
  const auto path = temp.path() / "receipt-transport.json";
  ASSERT_TRUE(record_receipt_transport(path, P2pTransport::p2p_turn));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The exact text matters: two keys in this order, without spaces or a final newline.
  EXPECT_EQ(text, R"({"schema_version":1,"transport":"p2p_turn"})");
  // Recording the same transport again succeeds, while another one is refused, so the first record
  // stands.
  EXPECT_TRUE(record_receipt_transport(path, P2pTransport::p2p_turn));
  EXPECT_EQ(record_receipt_transport(path, P2pTransport::p2p_direct).error(), NodeFailureCode::input_receive_failed);
  struct Case {
    std::string text;
    bool ok;
  };
  std::string padded = R"({"schema_version":1,"transport":"p2p_direct"})";
  // Spaces after the opening brace are valid JSON and bring the 45 bytes to exactly 128. One more
  // in front makes 129, so the pair of cases pins the size limit.
  padded.insert(1, 128 - padded.size(), ' ');
  // Key order is free, but the keys must be exactly these two, with version 1; a text cut short is
  // refused.
  std::vector<Case> cases = {{padded, true},
                             {" " + padded, false},
                             {R"({"transport":"p2p_direct","schema_version":1})", true},
                             {R"({"schema_version":2,"transport":"p2p_direct"})", false},
                             {R"({"schema_version":1,"transport":"p2p_direct","x":1})", false},
                             {R"({"schema_version":1})", false},
                             {R"({"schema_version":1,"transport":"p2p_dir)", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    { std::ofstream(path, std::ios::trunc) << c.text; }
    EXPECT_EQ(static_cast<bool>(read_receipt_transport(path)), c.ok);
  }
  fsys::remove(path);
  // A folder in the record's place must give a failure rather than count as an existing record.
  fsys::create_directory(path);
  EXPECT_FALSE(record_receipt_transport(path, P2pTransport::p2p_direct));
}

// Every later settle of a finished receive reads the record: it is on the device, and so is its
// name in the folder, before the stream starts. A failed flush fails the record.
TEST(P2pReceiveFiles, ReceiptTransportRecordIsFlushedWithItsFolder) {
  using fs_seam::Op;
  testing_support::Scratch temp;
  const auto path = temp.path() / "receipt-transport.json";
  fs_seam::FaultyFileSystem faulty;
  ASSERT_TRUE(record_receipt_transport(path, P2pTransport::p2p_direct, faulty));
  std::vector<std::pair<Op, fsys::path>> flushes;
  for (const auto& call : faulty.calls())
    if (call.op == Op::sync || call.op == Op::sync_directory) flushes.emplace_back(call.op, call.path);
  // Exactly one flush of each kind, the file first and its folder second, so the name is not made
  // durable before the content.
  EXPECT_EQ(flushes, (std::vector<std::pair<Op, fsys::path>>{{Op::sync, path}, {Op::sync_directory, temp.path()}}));
  for (Op op : {Op::sync, Op::sync_directory}) {
    SCOPED_TRACE(fs_seam::op_name(op));
    // Without this the record from the earlier pass would still be there, and recording the same
    // transport over it is accepted.
    fsys::remove(path);
    faulty.reset();
    faulty.fail(op);
    EXPECT_EQ(record_receipt_transport(path, P2pTransport::p2p_direct, faulty).error(),
              NodeFailureCode::input_receive_failed);
  }
}

TEST(P2pReceiveFiles, JoinReplyMatchesPendingSession) {
  auto pending = p2p_transport::PendingP2pSession{};
  auto listed = p2p_signaling::read_pending_envelope(
      json{{"data", {{"schema_version", 1}, {"sessions", {p2p_fixtures::pending()}}}}}.dump());
  ASSERT_TRUE(listed);
  pending = listed->sessions.at(0);
  // Changes the shared descriptor and sends it through the real envelope reader, so a case tests a
  // reply that can be read and not a hand-made struct.
  auto reply_for = [](std::function<void(json&)> change) {
    json d = p2p_fixtures::descriptor();
    change(d);
    return p2p_signaling::read_descriptor_envelope(json{{"data", d}}.dump());
  };
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    bool match;
  };
  // An unchanged or connected reply matches; a session that has fallen back, completed or been
  // revoked does not, even with all else equal. The last three cases each alter one identity
  // field: peer, artifact or digest.
  std::vector<Case> cases = {
      {"Same", [](json&) {}, true},
      {"Connected", [](json& d) { d["state"] = "connected"; }, true},
      {"Fallback", [](json& d) { d["state"] = "fallback"; }, false},
      {"Completed", [](json& d) { d["state"] = "completed"; d["selected_transport"] = "p2p_direct"; }, false},
      {"Revoked", [](json& d) { d["state"] = "revoked"; }, false},
      {"OtherPeer", [](json& d) { d["peer_device_id"] = "dev_x"; }, false},
      {"OtherArtifact", [](json& d) { d["fallback"]["artifact_id"] = "art9"; }, false},
      {"OtherDigest", [](json& d) { d["p2p_attempt"]["declaration"]["ciphertext_sha256"] = std::string(64, 'b'); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = reply_for(c.change);
    // The changed reply must still be readable, so that a mismatch is decided by the comparison
    // and not by the reader.
    ASSERT_TRUE(reply);
    EXPECT_EQ(join_reply_matches_pending_session(*reply, pending), c.match);
  }
}

}  // namespace
}  // namespace brisel::driver_rules_test
