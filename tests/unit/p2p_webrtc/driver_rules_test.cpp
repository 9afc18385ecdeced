// The rules of both drivers' streams and of the sender's receipt wait, on an in-memory link: a
// scripted receiver answers the sender's Chunks, a scripted sender feeds the receiver, and a
// scripted service answers the session reads.
#include <cstddef>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>

#include "core/digest.hpp"
#include "core/runtime/async.hpp"
#include "p2p_transport/file_steps.hpp"
#include "p2p_transport/resume_state.hpp"
#include "p2p_webrtc/receive_files.hpp"
#include "p2p_webrtc/transfer.hpp"
#include "unit/encrypted_transfer/support.hpp"
#include "unit/p2p_transport/fixtures.hpp"

namespace brisel::driver_rules_test {
namespace {

using namespace brisel::p2p_webrtc;
using brisel::p2p_transport::P2pTransferRole;
using brisel::p2p_transport::PersistedP2pState;
using Code = P2pFrameRejectCode;
using nlohmann::json;
namespace fsys = std::filesystem;

std::string bytes_of(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

CiphertextDeclaration declaration_for(const std::string& bytes, std::string id = "art1") {
  return {std::move(id), bytes.size(), digest::sha256_hex(bytes), "brisel-age-x25519-v1"};
}

ChunkFrame chunk_of(const std::string& all, std::uint64_t offset, std::size_t n, std::string id = "art1") {
  ChunkFrame c;
  c.transfer_id = std::move(id);
  c.offset = offset;
  c.length = static_cast<std::uint32_t>(n);
  c.payload.assign(all.begin() + static_cast<std::ptrdiff_t>(offset),
                   all.begin() + static_cast<std::ptrdiff_t>(offset + n));
  c.sha256 = digest::sha256(std::span<const std::uint8_t>(c.payload));
  return c;
}

// A link whose peer is a function from each sent frame to its answers; frames queued up front
// arrive first. Receiving with nothing queued is the peer's silence (8 at once).
class ScriptedLink final : public P2pFrameLink {
 public:
  std::function<std::vector<P2pFrame>(const P2pFrame&)> peer;
  std::deque<Result<P2pFrame, Code>> inbound;
  std::vector<P2pFrame> sent;

  asio::awaitable<Status<Code>> send(P2pFrame frame) override {
    sent.push_back(frame);
    if (peer)
      for (auto& f : peer(frame)) inbound.emplace_back(std::move(f));
    co_return Status<Code>{};
  }
  asio::awaitable<Result<P2pFrame, Code>> receive(std::chrono::milliseconds) override {
    if (inbound.empty()) co_return fail(Code::io);
    auto f = std::move(inbound.front());
    inbound.pop_front();
    co_return f;
  }
};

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
    return runtime::block_on(rt, std::move(task), [](std::string_view what) -> T {
      ADD_FAILURE() << what;
      throw std::runtime_error("threw");
    });
  }

  std::optional<std::uint64_t> saved_offset(const fsys::path& path, const CiphertextDeclaration& x,
                                            const std::string& attempt, P2pTransferRole role) {
    auto s = p2p_transport::load_p2p_resume_state(path, x, attempt, role);
    if (!s) return std::nullopt;
    return s->verified_offset;
  }

  testing_support::Scratch temp;
  fsys::path dir;
  runtime::Runtime rt;
  P2pDriverContext ctx;
};

std::vector<std::uint64_t> chunk_offsets(const std::vector<P2pFrame>& frames) {
  std::vector<std::uint64_t> out;
  for (const auto& f : frames)
    if (const auto* c = std::get_if<ChunkFrame>(&f)) out.push_back(c->offset);
  return out;
}

// ---- the sender's stream ----

struct SendCase {
  std::string name;
  std::uint64_t start = 0;
  // The receiver's answer to the n-th Chunk (0-based), given its offset and length.
  std::function<std::vector<P2pFrame>(int n, const ChunkFrame&)> answer;
  // What it sends once no Chunk comes any more (after the last Ack).
  std::vector<P2pFrame> at_end;
  std::optional<Code> code;
  std::vector<std::uint64_t> offsets;
  std::optional<std::uint64_t> saved;
};

TEST_F(P2pDriverRules, SenderStreamTable) {
  const std::string bytes = bytes_of(70000);  // chunks at 0, 32768, 65536
  const auto x = declaration_for(bytes);
  auto ack = [](int, const ChunkFrame& c) { return std::vector<P2pFrame>{AckFrame{"art1", c.offset + c.length}}; };
  auto reject3 = [](std::uint64_t at) { return std::vector<P2pFrame>{RejectFrame{"art1", at, Code::offset_mismatch}}; };
  std::vector<SendCase> cases = {
      {"AckedToComplete", 0, ack, {CompleteFrame{"art1"}}, std::nullopt, {0, 32768, 65536}, 70000},
      {"ResumesAtSavedOffset", 65536, ack, {CompleteFrame{"art1"}}, std::nullopt, {65536}, 70000},
      {"AckNotAdvancing",
       0,
       [](int, const ChunkFrame& c) {
         return std::vector<P2pFrame>{AckFrame{"art1", c.offset}};
       },
       {},
       Code::invalid_frame,
       {0},
       std::nullopt},
      {"AckBeyondSize",
       0,
       [](int, const ChunkFrame&) {
         return std::vector<P2pFrame>{AckFrame{"art1", 70001}};
       },
       {},
       Code::invalid_frame,
       {0},
       std::nullopt},
      {"PartialAckMovesOffset",
       0,
       [](int n, const ChunkFrame& c) {
         return std::vector<P2pFrame>{AckFrame{"art1", n == 0 ? 1000 : c.offset + c.length}};
       },
       {CompleteFrame{"art1"}},
       std::nullopt,
       {0, 1000, 33768, 66536},
       70000},
      {"FourCorrectionsThenFifthEnds",
       0,
       [&](int, const ChunkFrame&) { return reject3(0); },
       {},
       Code::offset_mismatch,
       {0, 0, 0, 0, 0},
       0},
      {"CorrectionForward",
       0,
       [&](int n, const ChunkFrame& c) {
         return n == 0 ? reject3(65536) : std::vector<P2pFrame>{AckFrame{"art1", c.offset + c.length}};
       },
       {CompleteFrame{"art1"}},
       std::nullopt,
       {0, 65536},
       70000},
      {"CorrectionBeyondSize",
       0,
       [&](int, const ChunkFrame&) { return reject3(70001); },
       {},
       Code::offset_mismatch,
       {0},
       std::nullopt},
      {"OtherRejectEnds",
       0,
       [](int, const ChunkFrame& c) {
         return std::vector<P2pFrame>{RejectFrame{"art1", c.offset, Code::chunk_digest_mismatch}};
       },
       {},
       Code::chunk_digest_mismatch,
       {0},
       std::nullopt},
      {"AckOfOtherTransfer",
       0,
       [](int, const ChunkFrame& c) {
         return std::vector<P2pFrame>{AckFrame{"art2", c.offset + c.length}};
       },
       {},
       Code::invalid_frame,
       {0},
       std::nullopt},
      {"ChunkFromReceiver",
       0,
       [](int, const ChunkFrame& c) { return std::vector<P2pFrame>{c}; },
       {},
       Code::invalid_frame,
       {0},
       std::nullopt},
      {"SilentReceiver",
       0,
       [](int, const ChunkFrame&) { return std::vector<P2pFrame>{}; },
       {},
       Code::io,
       {0},
       std::nullopt},
      {"FinalDigestRejected",
       0,
       ack,
       {RejectFrame{"art1", 70000, Code::final_digest_mismatch}},
       Code::final_digest_mismatch,
       {0, 32768, 65536},
       70000},
      {"CompleteOfOtherTransfer", 0, ack, {CompleteFrame{"art2"}}, Code::invalid_frame, {0, 32768, 65536}, 70000},
      {"NoCompleteAfterLastAck", 0, ack, {}, Code::io, {0, 32768, 65536}, 70000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fsys::path file = temp.path() / "outgoing.age";
    { std::ofstream(file, std::ios::binary) << bytes; }
    const fsys::path progress = temp.path() / ("state-" + c.name + ".json");
    ScriptedLink link;
    int n = 0;
    link.peer = [&](const P2pFrame& f) {
      auto chunk = std::get<ChunkFrame>(f);
      auto out = c.answer(n++, chunk);
      bool last_ack = out.size() == 1 && std::holds_alternative<AckFrame>(out[0]) &&
                      std::get<AckFrame>(out[0]).offset == 70000 && std::get<AckFrame>(out[0]).transfer_id == "art1";
      if (last_ack) out.insert(out.end(), c.at_end.begin(), c.at_end.end());
      return out;
    };
    std::vector<std::uint64_t> reported;
    ctx.timings.send_window_bytes = 32768;  // one chunk in flight: each waits for its answer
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
  const fsys::path progress = temp.path() / "state.json";
  auto end = run(send_p2p_stream(ctx, link, file, x, progress, "s1_g1", 0, cancel));
  EXPECT_EQ(end.code, Code::cancelled);
  EXPECT_EQ(chunk_offsets(link.sent), (std::vector<std::uint64_t>{0}));
  // The chunk in flight is abandoned: nothing past what was acknowledged counts or is saved.
  EXPECT_EQ(end.offset, 0u);
  EXPECT_EQ(saved_offset(progress, x, "s1_g1", P2pTransferRole::sender), std::nullopt);
}

// A receiver as a one-chunk-in-flight peer has it: each Chunk checked, written and flushed,
// its Ack sent and its offset saved; a Chunk off the verified offset answered with Reject 3.
// With `ack_every` it acknowledges only every n-th chunk (and the last), as one Ack.
struct OneChunkReceiver {
  p2p_transport::ReceivePartWriter writer;
  fsys::path resume;
  unsigned ack_every = 1;
  unsigned written = 0;
  std::vector<P2pFrame> operator()(const P2pFrame& f) {
    const auto& chunk = std::get<ChunkFrame>(f);
    auto out = p2p_transport::apply_p2p_chunk(std::move(writer), chunk, false);
    writer = std::move(out.writer);
    if (!std::holds_alternative<AckFrame>(out.answer)) return {out.answer};
    EXPECT_TRUE(p2p_transport::save_p2p_progress_state(resume, "r1_g1", writer.declaration, P2pTransferRole::receiver,
                                                       writer.verified_offset));
    const bool done = writer.verified_offset == writer.declaration.ciphertext_bytes;
    std::vector<P2pFrame> answers;
    if (++written % ack_every == 0 || done) answers.push_back(out.answer);
    if (done) answers.push_back(CompleteFrame{writer.declaration.transfer_id});
    return answers;
  }
};

std::string read_all(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A link that also counts how many Chunks went out before the sender first waited for an answer.
class CountingLink final : public P2pFrameLink {
 public:
  ScriptedLink inner;
  std::size_t sent_before_first_receive = 0;
  bool received = false;
  asio::awaitable<Status<Code>> send(P2pFrame frame) override {
    if (!received) ++sent_before_first_receive;
    co_return co_await inner.send(std::move(frame));
  }
  asio::awaitable<Result<P2pFrame, Code>> receive(std::chrono::milliseconds limit) override {
    received = true;
    co_return co_await inner.receive(limit);
  }
};

// The windowed sender against a receiver that takes one chunk at a time: the bytes arrive
// whole, each chunk goes once, a window of chunks is out before the first answer is awaited,
// and a receiver that is further on (a resume from an older saved offset) costs one
// correction however many chunks of the window it refuses, so it never uses up the four.
TEST_F(P2pDriverRules, WindowedSenderAgainstAOneChunkReceiver) {
  const std::string bytes = bytes_of(40 * 32768 + 123);
  const auto x = declaration_for(bytes);
  const fsys::path file = temp.path() / "outgoing.age";
  { std::ofstream(file, std::ios::binary) << bytes; }
  struct Case {
    std::string name;
    std::uint64_t receiver_at = 0;  // chunks the receiver holds already
    unsigned ack_every = 1;
    std::size_t chunks_sent = 41;
  };
  const std::vector<Case> cases = {
      {"FromTheStart", 0, 1, 41},
      {"AckPerFourChunks", 0, 4, 41},
      // The window of 8 refused, then the 21 chunks from the receiver's offset.
      {"ReceiverAheadByMoreThanAWindow", 20, 1, 29},
      // Six refused (more than four corrections' worth), the rest of the window fits on:
      // nothing is sent twice.
      {"ReceiverAheadWithinTheWindow", 6, 1, 41},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fsys::path rdir = temp.path() / ("recv-" + c.name);
    fsys::create_directories(rdir);
    const std::uint64_t at = c.receiver_at * 32768;
    { std::ofstream(rdir / "ciphertext.part", std::ios::binary) << bytes.substr(0, at); }
    auto writer = p2p_transport::open_ciphertext_part(x, rdir / "ciphertext.part", at);
    ASSERT_TRUE(writer);
    OneChunkReceiver receiver{std::move(*writer), rdir / "resume.json", c.ack_every};
    CountingLink link;
    // The sender's saved offsets as the receiver sees them at each chunk.
    const fsys::path progress = temp.path() / ("state-" + c.name + ".json");
    std::set<std::uint64_t> saved_seen;
    link.inner.peer = [&](const P2pFrame& f) {
      if (auto o = saved_offset(progress, x, "s1_g1", P2pTransferRole::sender)) saved_seen.insert(*o);
      return receiver(f);
    };
    ctx.timings.send_window_bytes = 8 * 32768;
    ctx.timings.progress_save_bytes = 4 * 32768;
    ctx.timings.progress_save_interval = std::chrono::hours(1);
    auto end = run(send_p2p_stream(ctx, link, file, x, progress, "s1_g1", 0, {}));
    EXPECT_EQ(end.code, std::nullopt);
    EXPECT_EQ(link.sent_before_first_receive, 8u);
    const auto offsets = chunk_offsets(link.inner.sent);
    EXPECT_EQ(offsets.size(), c.chunks_sent);
    EXPECT_TRUE(std::is_sorted(
        offsets.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(8, offsets.size())), offsets.end()));
    EXPECT_EQ(saved_offset(progress, x, "s1_g1", P2pTransferRole::sender), bytes.size());
    // Saved by the cadence, not after every Ack.
    for (auto o = saved_seen.begin(); o != saved_seen.end() && std::next(o) != saved_seen.end(); ++o)
      EXPECT_GE(*std::next(o) - *o, 4u * 32768) << *o;
    EXPECT_LE(saved_seen.size(), 11u);
    auto finished = p2p_transport::finalize_received_ciphertext(std::move(receiver.writer), rdir / "ciphertext.age");
    ASSERT_TRUE(finished);
    EXPECT_EQ(read_all(rdir / "ciphertext.age"), bytes);
  }
}

// What a receiver must never get away with against a window: an Ack past what was sent (even
// when within the declared size), and a Reject other than an offset correction.
TEST_F(P2pDriverRules, WindowedSenderRefusesAnAckPastWhatWasSent) {
  const std::string bytes = bytes_of(10 * 32768);
  const auto x = declaration_for(bytes);
  const fsys::path file = temp.path() / "outgoing.age";
  { std::ofstream(file, std::ios::binary) << bytes; }
  ctx.timings.send_window_bytes = 2 * 32768;
  struct Case {
    std::string name;
    P2pFrame answer;  // to the first chunk
    Code code;
  };
  const std::vector<Case> cases = {
      {"AckOfTheThirdChunk", AckFrame{"art1", 3 * 32768}, Code::invalid_frame},
      {"AckOfTheWhole", AckFrame{"art1", 10 * 32768}, Code::invalid_frame},
      {"DigestReject", RejectFrame{"art1", 0, Code::chunk_digest_mismatch}, Code::chunk_digest_mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLink link;
    bool first = true;
    link.peer = [&](const P2pFrame&) {
      if (!std::exchange(first, false)) return std::vector<P2pFrame>{};
      return std::vector<P2pFrame>{c.answer};
    };
    auto end = run(send_p2p_stream(ctx, link, file, x, std::nullopt, "s1_g1", 0, {}));
    EXPECT_EQ(end.code, c.code);
    EXPECT_EQ(end.offset, 0u);
    EXPECT_EQ(chunk_offsets(link.sent), (std::vector<std::uint64_t>{0, 32768}));
  }
}

// ---- the receiver's stream ----

struct ReceiveCase {
  std::string name;
  std::vector<P2pFrame> frames;  // what the sender sends, in order
  bool cancel = false;
  Result<std::uint64_t, Code> outcome;  // the finalised size, or the code
  std::vector<std::string> answers;     // "A<offset>", "R<code>@<offset>", "C"
  std::optional<std::uint64_t> saved;
};

std::string describe(const P2pFrame& f) {
  if (const auto* a = std::get_if<AckFrame>(&f)) return "A" + std::to_string(a->offset);
  if (const auto* r = std::get_if<RejectFrame>(&f))
    return "R" + std::to_string(static_cast<int>(r->code)) + "@" + std::to_string(r->offset);
  if (std::holds_alternative<CompleteFrame>(f)) return "C";
  return "chunk";
}

TEST_F(P2pDriverRules, ReceiverStreamTable) {
  const std::string bytes = bytes_of(40000);
  auto x = declaration_for(bytes);
  auto c0 = chunk_of(bytes, 0, 32768);
  auto c1 = chunk_of(bytes, 32768, 40000 - 32768);
  auto bad_digest = c1;
  bad_digest.sha256[0] ^= 1;
  auto other = c0;
  other.transfer_id = "art2";
  auto early = chunk_of(bytes, 0, 100);  // a chunk at an offset the receiver is past
  // Mismatches in a row count once per window's worth: 320 are five, the 321st the sixth.
  std::vector<P2pFrame> five_runs = {c0};
  std::vector<std::string> five_runs_answers = {"A32768"};
  for (std::size_t i = 0; i < 5 * max_send_window_chunks; ++i) {
    five_runs.push_back(early);
    five_runs_answers.push_back("R3@32768");
  }
  auto six_runs = five_runs;
  six_runs.push_back(early);
  auto six_runs_answers = five_runs_answers;
  six_runs_answers.push_back("R3@32768");
  five_runs.push_back(c1);
  five_runs_answers.insert(five_runs_answers.end(), {"A40000", "C"});
  // Mismatches between written chunks each count: the sixth ends the stream.
  std::vector<P2pFrame> separated;
  std::vector<std::string> separated_answers;
  for (std::uint64_t i = 0; i < 6; ++i) {
    separated.push_back(chunk_of(bytes, i * 100, 100));
    separated.push_back(early);
    separated_answers.push_back("A" + std::to_string((i + 1) * 100));
    separated_answers.push_back("R3@" + std::to_string((i + 1) * 100));
  }
  std::vector<ReceiveCase> cases = {
      {"Whole", {c0, c1}, false, 40000u, {"A32768", "A40000", "C"}, 40000},
      {"WrongDigest", {c0, bad_digest}, false, fail(Code::chunk_digest_mismatch), {"A32768", "R5@32768"}, 32768},
      {"OtherTransfer", {other}, false, fail(Code::transfer_id_mismatch), {"R2@0"}, std::nullopt},
      {"AckFromSender", {c0, AckFrame{"art1", 5}}, false, fail(Code::invalid_frame), {"A32768"}, 32768},
      {"CompleteFromSender", {CompleteFrame{"art1"}}, false, fail(Code::invalid_frame), {}, std::nullopt},
      {"UndecodableMessage", {}, false, fail(Code::invalid_frame), {}, std::nullopt},
      {"SixthCountedMismatchEnds", six_runs, false, fail(Code::offset_mismatch), six_runs_answers, 32768},
      {"FiveCountedMismatchesThenOn", five_runs, false, 40000u, five_runs_answers, 40000},
      {"SeparatedMismatchesEachCount", separated, false, fail(Code::offset_mismatch), separated_answers, 600},
      {"Cancelled", {c0}, true, fail(Code::cancelled), {"R0@0"}, std::nullopt},
      {"SenderSilent", {c0}, false, fail(Code::io), {"A32768"}, 32768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(dir);
    fsys::create_directories(dir);
    ScriptedLink link;
    for (const auto& f : c.frames) link.inbound.emplace_back(f);
    if (c.name == "UndecodableMessage") link.inbound.emplace_back(fail(Code::invalid_frame));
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
  ASSERT_TRUE(
      p2p_transport::save_p2p_progress_state(dir / "resume.json", "s1_g1", x, P2pTransferRole::receiver, 32768));
  ScriptedLink link;
  link.inbound.emplace_back(chunk_of(bytes, 0, 32768));
  link.inbound.emplace_back(chunk_of(bytes, 32768, 40000 - 32768));
  auto got = run(receive_p2p_stream(ctx, link, dir, x, "s1_g1", {}));
  ASSERT_TRUE(got);
  std::vector<std::string> answers;
  for (const auto& f : link.sent) answers.push_back(describe(f));
  EXPECT_EQ(answers, (std::vector<std::string>{"R3@32768", "A40000", "C"}));

  // The same bytes declared with another digest: the last chunk is acknowledged, then the
  // whole file is refused with the declared size as offset.
  fsys::remove_all(dir);
  fsys::create_directories(dir);
  auto wrong = x;
  wrong.ciphertext_sha256 = std::string(64, 'b');
  ScriptedLink again;
  again.inbound.emplace_back(chunk_of(bytes, 0, 32768));
  again.inbound.emplace_back(chunk_of(bytes, 32768, 40000 - 32768));
  auto refused = run(receive_p2p_stream(ctx, again, dir, wrong, "s1_g1", {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Code::final_digest_mismatch);
  answers.clear();
  for (const auto& f : again.sent) answers.push_back(describe(f));
  EXPECT_EQ(answers, (std::vector<std::string>{"A32768", "A40000", "R7@40000"}));
}

// A run killed after the second chunk was flushed and acknowledged, before its offset was
// saved: the part holds 65,536 bytes, "resume.json" 32,768. The next run keeps the saved
// progress: it cuts the part back, corrects the sender (which saved the Ack) and goes on.
TEST_F(P2pDriverRules, ReceiverKeepsItsProgressAfterAKillBetweenAckAndSave) {
  const std::string bytes = bytes_of(100000);
  auto x = declaration_for(bytes);
  { std::ofstream(dir / "ciphertext.part", std::ios::binary) << bytes.substr(0, 65536); }
  ASSERT_TRUE(
      p2p_transport::save_p2p_progress_state(dir / "resume.json", "s1_g1", x, P2pTransferRole::receiver, 32768));
  ScriptedLink link;
  for (std::uint64_t offset : {65536u, 32768u, 65536u, 98304u})
    link.inbound.emplace_back(chunk_of(bytes, offset, std::min<std::size_t>(32768, bytes.size() - offset)));
  auto got = run(receive_p2p_stream(ctx, link, dir, x, "s1_g1", {}));
  ASSERT_TRUE(got) << static_cast<int>(got.error());
  std::vector<std::string> answers;
  for (const auto& f : link.sent) answers.push_back(describe(f));
  EXPECT_EQ(answers, (std::vector<std::string>{"R3@32768", "A65536", "A98304", "A100000", "C"}));
  std::ifstream in(dir / "ciphertext.age", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
}

// The real file system, counting its flushes of open files. Without `flushes` they are counted
// and left out (for sweeps, where only what a process kill leaves matters).
class SyncCountingFs final : public fs_seam::FileSystem {
 public:
  using Path = fsys::path;
  unsigned syncs = 0;
  bool flushes = true;
  fs_seam::FileSystem& r = fs_seam::real();
  fs_seam::FsResult<fs_seam::File> open(const Path& p, fs_seam::OpenMode m) override { return r.open(p, m); }
  fs_seam::FsStatus write(fs_seam::File& f, std::string_view b) override { return r.write(f, b); }
  fs_seam::FsStatus sync(fs_seam::File& f) override {
    ++syncs;
    return flushes ? r.sync(f) : fs_seam::FsStatus{};
  }
  fs_seam::FsStatus close(fs_seam::File& f) override { return r.close(f); }
  fs_seam::FsStatus sync_directory(const Path& p) override {
    return flushes ? r.sync_directory(p) : fs_seam::FsStatus{};
  }
  fs_seam::FsStatus rename(const Path& a, const Path& b) override { return r.rename(a, b); }
  fs_seam::FsStatus rename_no_replace(const Path& a, const Path& b) override { return r.rename_no_replace(a, b); }
  fs_seam::FsStatus remove(const Path& p) override { return r.remove(p); }
  fs_seam::FsResult<std::string> read_file(const Path& p, std::uint64_t max) override { return r.read_file(p, max); }
  fs_seam::FsResult<fs_seam::EntryStatus> status(const Path& p) override { return r.status(p); }
  fs_seam::FsStatus create_directories(const Path& p) override { return r.create_directories(p); }
  fs_seam::FsResult<std::vector<fs_seam::DirectoryEntry>> list_directory(const Path& p) override {
    return r.list_directory(p);
  }
  fs_seam::FsResult<std::string> read_regular_file(const Path& p, std::uint64_t max) override {
    return r.read_regular_file(p, max);
  }
  fs_seam::FsStatus write_at(fs_seam::File& f, std::uint64_t o, std::string_view b) override {
    return r.write_at(f, o, b);
  }
  fs_seam::FsResult<std::string> read_at(fs_seam::File& f, std::uint64_t o, std::size_t n) override {
    return r.read_at(f, o, n);
  }
  fs_seam::FsResult<std::uint64_t> file_size(fs_seam::File& f) override { return r.file_size(f); }
  fs_seam::FsStatus truncate(fs_seam::File& f, std::uint64_t n) override { return r.truncate(f, n); }
  fs_seam::FsResult<Path> canonical(const Path& p) override { return r.canonical(p); }
  fs_seam::FsStatus remove_directory(const Path& p) override { return r.remove_directory(p); }
};

// The receiver against a sender with one chunk in flight (the next Chunk only after the Ack
// of the last) and against a window whose chunks all wait at once: the bytes arrive whole
// either way; every Ack goes out only once its offset is saved (so a kill at any instant
// resumes at or past what the sender was told); and the waiting chunks are made durable
// together, with as many flushes as a single chunk takes.
TEST_F(P2pDriverRules, ReceiverBatchesWaitingChunksAndAcksOnlyWhatIsDurable) {
  const std::string bytes = bytes_of(10 * 32768 + 5);
  const auto x = declaration_for(bytes);
  auto chunk_at = [&](std::uint64_t o) { return chunk_of(bytes, o, std::min<std::size_t>(32768, bytes.size() - o)); };
  auto receive = [&](bool one_in_flight, std::vector<std::string>& answers) {
    fsys::remove_all(dir);
    fsys::create_directories(dir);
    SyncCountingFs fs;
    ctx.fs = &fs;
    ScriptedLink link;
    link.peer = [&](const P2pFrame& f) {
      std::vector<P2pFrame> next;
      if (const auto* a = std::get_if<AckFrame>(&f)) {
        auto saved = saved_offset(dir / "resume.json", x, "s1_g1", P2pTransferRole::receiver);
        EXPECT_TRUE(saved && *saved >= a->offset) << "Ack " << a->offset << " before its offset was saved";
        if (one_in_flight && a->offset < bytes.size()) next.push_back(chunk_at(a->offset));
      }
      return next;
    };
    if (one_in_flight) {
      link.inbound.emplace_back(chunk_at(0));
    } else {
      for (std::uint64_t o = 0; o < bytes.size(); o += 32768) link.inbound.emplace_back(chunk_at(o));
    }
    auto got = run(receive_p2p_stream(ctx, link, dir, x, "s1_g1", {}));
    ctx.fs = &fs_seam::real();
    EXPECT_TRUE(got);
    EXPECT_EQ(read_all(dir / "ciphertext.age"), bytes);
    for (const auto& f : link.sent) answers.push_back(describe(f));
    return fs.syncs;
  };
  std::vector<std::string> expected;
  for (std::uint64_t o = 32768; o < bytes.size(); o += 32768) expected.push_back("A" + std::to_string(o));
  expected.insert(expected.end(), {"A" + std::to_string(bytes.size()), "C"});
  std::vector<std::string> one, window;
  const unsigned one_syncs = receive(true, one);
  const unsigned window_syncs = receive(false, window);
  EXPECT_EQ(one, expected);
  EXPECT_EQ(window, expected);
  // Eleven batches of one chunk against one batch of eleven.
  const unsigned per_batch = (one_syncs - window_syncs) / 10;
  EXPECT_GE(per_batch, 1u);
  EXPECT_EQ(one_syncs - window_syncs, 10 * per_batch);
}

// A sender with a window of chunks in flight: it sends a window of `window` chunks of `chunk`
// bytes, and the next one from where the last answer put the receiver once every chunk of the
// window was answered (a Reject 3 moves it to the receiver's offset). It sends no window from
// `stop_at` on, and nothing after a Reject of another kind or Complete.
struct WindowedSender {
  const std::string* bytes = nullptr;
  std::uint64_t next = 0;
  std::uint64_t stop_at = std::numeric_limits<std::uint64_t>::max();
  std::size_t chunk = 1000;
  std::size_t window = 4;
  std::size_t outstanding = 0;
  std::uint64_t receiver_at = 0;
  std::uint64_t acked = 0;  // the highest Ack it was given
  bool ended = false;

  std::vector<P2pFrame> send_window() {
    std::vector<P2pFrame> out;
    if (next >= stop_at) return out;
    for (std::size_t i = 0; i < window && next < bytes->size(); ++i) {
      const std::size_t n = std::min<std::size_t>(chunk, bytes->size() - next);
      out.push_back(chunk_of(*bytes, next, n));
      next += n;
    }
    outstanding = out.size();
    return out;
  }
  std::vector<P2pFrame> operator()(const P2pFrame& answer) {
    if (const auto* a = std::get_if<AckFrame>(&answer)) {
      acked = std::max(acked, a->offset);
      receiver_at = a->offset;
    } else if (const auto* r = std::get_if<RejectFrame>(&answer); r && r->code == Code::offset_mismatch) {
      receiver_at = r->offset;
    } else {
      ended = true;
    }
    if (ended || outstanding == 0 || --outstanding > 0) return {};
    next = receiver_at;
    return send_window();
  }
};

// The receiver killed before any one file-system call of an attempt that resumes a handoff and
// takes the rest in batches of four chunks (the take-over of the progress file, each batch's
// writes, its one flush and its progress save with both renames, the final rename), then
// started again as the driver starts: the take-over, the load of the offset, the opening of the
// part. The restart never resumes behind an offset acknowledged before the kill, and every run
// ends with the sender's bytes. The kill is the seam's cut-off: past it, no call has an effect.
TEST_F(P2pDriverRules, AReceiverKilledAtAnyCallOfItsBatchesResumesFromItsLastRecord) {
  const std::string bytes = bytes_of(16 * 1000 + 123);
  const auto x = declaration_for(bytes);
  // The first attempt: one window, then the sender goes away.
  auto first_attempt = [&](WindowedSender& sender) {
    ScriptedLink link;
    sender = WindowedSender{&bytes, 0, 1};
    link.peer = std::ref(sender);
    for (auto& f : sender.send_window()) link.inbound.emplace_back(std::move(f));
    auto first = run(receive_p2p_stream(ctx, link, dir, x, "s1_g1", {}));
    ASSERT_FALSE(first);
    ASSERT_EQ(sender.acked, 4000u);
  };
  // One attempt of the driver: the take-over of the progress, then the stream from where the
  // sender was acknowledged.
  auto attempt = [&](const std::string& attempt_id, std::uint64_t from, WindowedSender& sender) {
    sender = WindowedSender{&bytes, from};
    sender.acked = from;
    if (!carry_receive_progress(dir, x, attempt_id, *ctx.fs)) return false;
    ScriptedLink link;
    link.peer = std::ref(sender);
    for (auto& f : sender.send_window()) link.inbound.emplace_back(std::move(f));
    return static_cast<bool>(run(receive_p2p_stream(ctx, link, dir, x, attempt_id, {})));
  };
  auto fresh = [&] {
    fsys::remove_all(dir);
    fsys::create_directories(dir);
  };
  // A kill leaves what reached the page cache: the flushes are left out, so the sweep is cheap.
  SyncCountingFs unflushed;
  unflushed.flushes = false;
  ctx.fs = &unflushed;

  fresh();
  WindowedSender sender;
  first_attempt(sender);
  fs_seam::FaultyFileSystem counting(unflushed);
  ctx.fs = &counting;
  ASSERT_TRUE(attempt("s1_g2", sender.acked, sender));
  const unsigned calls = counting.total();
  // The take-over's carry-over and four batches, each with its writes, its flush and its save.
  ASSERT_GT(calls, 40u);

  for (unsigned n = 0; n <= calls; ++n) {
    SCOPED_TRACE("killed before call " + std::to_string(n + 1));
    ctx.fs = &unflushed;
    fresh();
    first_attempt(sender);
    if (HasFatalFailure()) return;
    fs_seam::FaultyFileSystem killed(unflushed);
    killed.crash_after(n);
    ctx.fs = &killed;
    (void)attempt("s1_g2", sender.acked, sender);
    ctx.fs = &unflushed;
    const std::uint64_t acknowledged = sender.acked;

    if (fsys::exists(dir / "ciphertext.age")) {
      // Finished before the kill: the restart settles the whole file without a stream.
      EXPECT_TRUE(p2p_transport::check_ciphertext_against_declaration(dir / "ciphertext.age", x));
      continue;
    }
    ASSERT_TRUE(carry_receive_progress(dir, x, "s1_g3", unflushed));
    const std::uint64_t resumed = saved_offset(dir / "resume.json", x, "s1_g3", P2pTransferRole::receiver).value_or(0);
    EXPECT_GE(resumed, acknowledged) << "the restart resumes behind what the sender was told";
    ASSERT_TRUE(attempt("s1_g3", acknowledged, sender));
    EXPECT_EQ(read_all(dir / "ciphertext.age"), bytes);
  }
  ctx.fs = &fs_seam::real();
}

// A sender that trickles chunks holds the receive no longer than the session lives: once the
// clock reaches the session's expiry, the stream ends with 8 and keeps what it verified.
TEST_F(P2pDriverRules, ReceiverStreamEndsWhenTheSessionExpires) {
  const std::string bytes = bytes_of(100000);
  auto x = declaration_for(bytes);
  time::ManualClock clock(time::UtcTime::from_unix_ms(1'800'000'000'000));
  ctx.clock = &clock;
  class SlowLink final : public P2pFrameLink {
   public:
    SlowLink(ScriptedLink& inner, time::ManualClock& clock) : inner_(inner), clock_(clock) {}
    asio::awaitable<Status<Code>> send(P2pFrame frame) override { co_return co_await inner_.send(std::move(frame)); }
    asio::awaitable<Result<P2pFrame, Code>> receive(std::chrono::milliseconds limit) override {
      if (limit.count() == 0) co_return fail(Code::io);  // nothing is ever waiting
      // Each chunk comes 14 s after the last, just inside the frame wait.
      limits.push_back(limit);
      if (limit < std::chrono::seconds(14)) {
        clock_.advance(limit);
        co_return fail(Code::io);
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
  for (std::uint64_t offset : {0u, 32768u, 65536u, 98304u})
    inner.inbound.emplace_back(chunk_of(bytes, offset, std::min<std::size_t>(32768, bytes.size() - offset)));
  SlowLink link(inner, clock);
  const std::int64_t expires = clock.now().unix_ms() + 30'000;
  auto got = run(receive_p2p_stream(ctx, link, dir, x, "s1_g1", {}, expires));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Code::io);
  std::vector<std::string> answers;
  for (const auto& f : inner.sent) answers.push_back(describe(f));
  EXPECT_EQ(answers, (std::vector<std::string>{"A32768", "A65536"}));
  EXPECT_EQ(link.limits,
            (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(15000), std::chrono::milliseconds(15000),
                                                    std::chrono::milliseconds(2000)}));
  EXPECT_EQ(saved_offset(dir / "resume.json", x, "s1_g1", P2pTransferRole::receiver), 65536u);
}

// ---- the sender's receipt wait ----

struct ReceiptCase {
  std::string name;
  std::function<json(json)> reply;  // the session read, from the held descriptor
  bool cancel = false;
  P2pSendOutcome outcome;
  std::string expires_in = "+60";  // seconds from now, or a literal text
  bool other_declaration = false;  // the sender waits for another ciphertext than the session's
};

TEST_F(P2pDriverRules, ReceiptWaitTable) {
  using K = P2pSendOutcome::Kind;
  auto with = [](std::string state, json transport) {
    return [state, transport](json d) {
      d["state"] = state;
      d["selected_transport"] = transport;
      return d;
    };
  };
  std::vector<ReceiptCase> cases = {
      {"CompletedOverSameTransport", with("completed", "p2p_direct"), false, {K::delivered, P2pTransport::p2p_direct}},
      {"CompletedOverOtherTransport", with("completed", "p2p_turn"), false, {K::failed, {}, P2pSendFailure::invalid}},
      {"CompletedForAnotherDeclaration",
       with("completed", "p2p_direct"),
       false,
       {K::failed, {}, P2pSendFailure::integrity},
       "+60",
       true},
      {"Fallback", with("fallback", nullptr), false, {K::relay_fallback}},
      {"Revoked", with("revoked", nullptr), false, {K::failed, {}, P2pSendFailure::unavailable}},
      {"OtherGeneration",
       [](json d) {
         d["generation"] = 4;
         d["p2p_attempt"]["attempt_id"] = "s1_g4";
         return d;
       },
       false,
       {K::failed, {}, P2pSendFailure::invalid}},
      {"StaysConnectedUntilExpiry",
       with("connected", nullptr),
       false,
       {K::failed, {}, P2pSendFailure::unavailable},
       "+1"},
      {"ExpiryUnreadable", with("connected", nullptr), false, {K::failed, {}, P2pSendFailure::invalid}, "soon"},
      {"StoppedAndRevoked", with("revoked", nullptr), true, {K::failed, {}, P2pSendFailure::revoked}},
      {"StoppedButCompleted", with("completed", "p2p_direct"), true, {K::delivered, P2pTransport::p2p_direct}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json held = p2p_fixtures::descriptor("s1", 3, "initiator", "sender");
    held["state"] = "connected";
    if (c.expires_in.starts_with("+")) {
      auto at = time::system_clock().now().plus_seconds(std::stoi(c.expires_in.substr(1)));
      held["expires_at"] = time::format_rfc3339(at);
    }
    auto descriptor = p2p_signaling::read_descriptor_envelope(json{{"data", held}}.dump());
    ASSERT_TRUE(descriptor);
    if (!c.expires_in.starts_with("+")) descriptor->expires_at = c.expires_in;
    std::atomic<int> reads{0};
    ctx.client.call = [&](const std::string&, const std::string&, const session_broker::Headers&,
                          std::optional<std::string>,
                          std::optional<std::size_t>) -> session_broker::BrokerResult<session_broker::ServiceResponse> {
      ++reads;
      return session_broker::ServiceResponse{200, json{{"data", c.reply(held)}}.dump()};
    };
    runtime::CancellationToken cancel;
    if (c.cancel) cancel.cancel();
    auto started = std::chrono::steady_clock::now();
    auto declaration = descriptor->p2p_attempt.declaration;
    if (c.other_declaration) declaration.ciphertext_sha256 = std::string(64, 'e');
    auto got = run(wait_for_p2p_receipt(ctx, *descriptor, P2pTransport::p2p_direct, declaration, cancel));
    EXPECT_EQ(got, c.outcome) << static_cast<int>(got.kind) << " " << p2p_send_failure_name(got.failure);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    if (c.name == "ExpiryUnreadable") {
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
  other.ciphertext_bytes += 1;
  auto got = run(send_p2p_ciphertext(ctx, *descriptor, temp.path() / "cipher.age", other, std::nullopt, {}));
  EXPECT_EQ(got, (P2pSendOutcome{P2pSendOutcome::Kind::failed, {}, P2pSendFailure::integrity}))
      << p2p_send_failure_name(got.failure);
}

TEST(P2pReceiveFiles, ReceiptTransportRecord) {
  testing_support::Scratch temp;
  const auto path = temp.path() / "receipt-transport.json";
  ASSERT_TRUE(record_receipt_transport(path, P2pTransport::p2p_turn));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"schema_version":1,"transport":"p2p_turn"})");
  EXPECT_TRUE(record_receipt_transport(path, P2pTransport::p2p_turn));
  EXPECT_EQ(record_receipt_transport(path, P2pTransport::p2p_direct).error(), NodeFailureCode::input_receive_failed);
  struct Case {
    std::string text;
    bool ok;
  };
  std::string padded = R"({"schema_version":1,"transport":"p2p_direct"})";
  padded.insert(1, 128 - padded.size(), ' ');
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
  EXPECT_EQ(flushes, (std::vector<std::pair<Op, fsys::path>>{{Op::sync, path}, {Op::sync_directory, temp.path()}}));
  for (Op op : {Op::sync, Op::sync_directory}) {
    SCOPED_TRACE(fs_seam::op_name(op));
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
  std::vector<Case> cases = {
      {"Same", [](json&) {}, true},
      {"Connected", [](json& d) { d["state"] = "connected"; }, true},
      {"Fallback", [](json& d) { d["state"] = "fallback"; }, false},
      {"Completed",
       [](json& d) {
         d["state"] = "completed";
         d["selected_transport"] = "p2p_direct";
       },
       false},
      {"Revoked", [](json& d) { d["state"] = "revoked"; }, false},
      {"OtherPeer", [](json& d) { d["peer_device_id"] = "dev_x"; }, false},
      {"OtherArtifact", [](json& d) { d["fallback"]["artifact_id"] = "art9"; }, false},
      {"OtherDigest", [](json& d) { d["p2p_attempt"]["declaration"]["ciphertext_sha256"] = std::string(64, 'b'); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = reply_for(c.change);
    ASSERT_TRUE(reply);
    EXPECT_EQ(join_reply_matches_pending_session(*reply, pending), c.match);
  }
}

}  // namespace
}  // namespace brisel::driver_rules_test
