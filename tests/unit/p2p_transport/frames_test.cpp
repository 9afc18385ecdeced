// The data-channel frame codec: byte vectors per kind, the decoder's refusals, round trips.
#include <gtest/gtest.h>

#include "p2p_transport/frames.hpp"

namespace {

using namespace brisel::p2p_webrtc;

// Building from a list keeps zero bytes, where a C string literal would end at the first one.
// Values from 128 to 255 become single chars through the cast.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}
std::string as_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A failed encode marks the test as failed but lets it run on with an empty string.
std::string encoded(const P2pFrame& f) {
  auto r = encode_p2p_frame(f);
  EXPECT_TRUE(r);
  return r ? as_text(*r) : std::string();
}

// Offset 258 is 0x0102, so its two low bytes differ and reveal a wrong byte order. The digest is
// just the bytes 0 to 31 and does not match the payload; the codec carries it without checking.
ChunkFrame chunk(std::size_t n, std::string id = "t1") {
  ChunkFrame c;
  c.transfer_id = std::move(id);
  c.offset = 258;
  c.length = static_cast<std::uint32_t>(n);
  for (std::size_t i = 0; i < 32; ++i) c.sha256[i] = static_cast<std::uint8_t>(i);
  c.payload.assign(n, 0xab);
  return c;
}

TEST(P2pFrames, ByteVectorsPerKind) {
  // After the type byte and the identifier's length and text come eight offset bytes, highest
  // first: 258 ends in 1, 2.
  EXPECT_EQ(encoded(AckFrame{"t1", 258}), bytes({2, 2, 't', '1', 0, 0, 0, 0, 0, 0, 1, 2}));
  EXPECT_EQ(encoded(RejectFrame{"t1", 1, P2pFrameRejectCode::chunk_digest_mismatch}),
            bytes({3, 2, 't', '1', 0, 0, 0, 0, 0, 0, 0, 1, 6}));
  EXPECT_EQ(encoded(CompleteFrame{"t1"}), bytes({4, 2, 't', '1'}));
  std::string c = encoded(chunk(2));
  // A chunk adds a four-byte length after the offset, then 32 digest bytes, then the payload.
  std::string expected = bytes({1, 2, 't', '1', 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 2});
  for (int i = 0; i < 32; ++i) expected.push_back(static_cast<char>(i));
  expected += bytes({0xab, 0xab});
  EXPECT_EQ(c, expected);
  // The length field starts at 1 + 1 + 2 + 8 = 12 for a two-letter identifier, and 32768 is
  // 0x8000.
  EXPECT_EQ(encoded(chunk(32768)).substr(12, 4), bytes({0, 0, 0x80, 0}));
}

TEST(P2pFrames, RoundTrips) {
  // The values sit at the edges: the longest identifier with the largest payload, and an offset
  // with all 64 bits set. A chunk without payload passes the codec; refusing it is left to the
  // step that applies chunks.
  const P2pFrame frames[] = {chunk(0),
                             chunk(1),
                             chunk(32768, std::string(128, 'Z')),
                             AckFrame{"a-b_C9", ~0ULL},
                             RejectFrame{"x", 0, P2pFrameRejectCode::cancelled},
                             RejectFrame{"x", 7, P2pFrameRejectCode::invalid_frame},
                             CompleteFrame{"done"}};
  for (const auto& f : frames) {
    auto back = decode_p2p_frame(encoded(f));
    ASSERT_TRUE(back) << f.index();
    EXPECT_EQ(*back, f) << f.index();
  }
}

TEST(P2pFrames, EncoderRefusesBadIdentifiers) {
  for (std::string id :
       {std::string(), std::string(129, 'a'), std::string("a.b"), std::string("a b"), std::string("\xc3\xa9")}) {
    auto r = encode_p2p_frame(CompleteFrame{id});
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), P2pFrameRejectCode::invalid_frame);
  }
}

TEST(P2pFrames, DecoderRefusals) {
  const std::string ack = encoded(AckFrame{"t1", 1});
  const std::string reject = encoded(RejectFrame{"t1", 1, P2pFrameRejectCode::io});
  const std::string c = encoded(chunk(10));
  std::string short_payload = c;
  short_payload.pop_back();
  std::string long_payload = c + "x";
  std::string oversized = encoded(chunk(32768));
  oversized += "x";
  // Bytes 12 to 15 become 0x00008001, which matches the lengthened payload, so only the limit can
  // refuse this message.
  oversized[12] = 0;
  oversized[13] = 0;
  oversized[14] = char(0x80);
  oversized[15] = 1;  // length field agrees: 32769
  // Offset, length and digest take 8 + 4 + 32 = 44 bytes, the smallest chunk body. Removing one
  // leaves 43.
  std::string body43 = encoded(chunk(0));
  body43.pop_back();
  struct Case {
    const char* what;
    std::string message;
  };
  const Case cases[] = {
      {"empty", ""},
      {"one byte", bytes({2})},
      {"length 0", bytes({4, 0})},
      {"length 129", bytes({4, 129}) + std::string(129, 'a')},
      {"length 255", bytes({4, 255}) + std::string(255, 'a')},
      {"length past end", bytes({4, 3, 'a', 'b'})},
      {"dot in id", bytes({4, 3, 'a', '.', 'b'})},
      {"space in id", bytes({4, 3, 'a', ' ', 'b'})},
      {"non-ASCII id", bytes({4, 2, 0xc3, 0xa9})},
      {"type 0", bytes({0, 1, 'a'})},
      {"type 5", bytes({5, 1, 'a'})},
      {"ack 7", ack.substr(0, ack.size() - 1)},
      {"ack 9", ack + "x"},
      {"reject 8", reject.substr(0, reject.size() - 1)},
      {"reject 10", reject + "x"},
      {"reject code byte 0", reject.substr(0, reject.size() - 1) + bytes({0})},
      {"reject code byte 11", reject.substr(0, reject.size() - 1) + bytes({11})},
      {"complete with a byte", bytes({4, 1, 'a', 0})},
      {"chunk body 43", body43},
      {"payload one short", short_payload},
      {"payload one long", long_payload},
      {"payload 32769", oversized},
  };
  for (const auto& c : cases) {
    auto r = decode_p2p_frame(c.message);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), P2pFrameRejectCode::invalid_frame) << c.what;
  }
  // Codes 1 and 10 are the ends of the accepted range, next to the refused 0 and 11.
  auto first = decode_p2p_frame(reject.substr(0, reject.size() - 1) + bytes({1}));
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<RejectFrame>(*first).code, P2pFrameRejectCode::cancelled);
  auto last = decode_p2p_frame(reject.substr(0, reject.size() - 1) + bytes({10}));
  ASSERT_TRUE(last);
  EXPECT_EQ(std::get<RejectFrame>(*last).code, P2pFrameRejectCode::invalid_frame);
}

}  // namespace
