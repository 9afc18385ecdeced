// The pure parts of the peer connection: what the stack is given for the ICE servers, and the
// signal payload readers.
#include <gtest/gtest.h>

#include "p2p_webrtc/peer_connection.hpp"

namespace brisel::p2p_webrtc {
namespace {

TEST(P2pIceServerSettings, UrlsBecomeStackSettings) {
  struct Case {
    std::vector<IceServer> servers;
    std::optional<std::string> stun;
    std::vector<std::string> turn;
  };
  const Case cases[] = {
      {{}, std::nullopt, {}},
      // The stack takes one STUN server: later ones are dropped.
      {{{{"stun:stun.example:3478", "stun:other.example:3478"}, {}, {}}}, "stun://stun.example:3478", {}},
      {{{{"stuns:stun.example"}, {}, {}}}, "stuns://stun.example:5349", {}},
      // REST credentials hold ':', '/', '+' and '=': percent-encoded, or the stack refuses them.
      {{{{"turn:127.0.0.1:3478?transport=udp"}, "1797437219:alice", "dCp7/pF1+bHT=" }},
       std::nullopt,
       {"turn://1797437219%3Aalice:dCp7%2FpF1%2BbHT%3D@127.0.0.1:3478?transport=udp"}},
      {{{{"turn:t.example", "turns:t.example:443?transport=tcp"}, "u", std::nullopt}},
       std::nullopt,
       {"turn://u:@t.example:3478", "turns://u:@t.example:443?transport=tcp"}},
      {{{{"turn:[::1]:3478"}, "u", "c"}}, std::nullopt, {"turn://u:c@[::1]:3478"}},
  };
  for (const auto& c : cases) {
    auto settings = ice_server_settings(c.servers);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->stun_server, c.stun);
    EXPECT_EQ(settings->turn_servers, c.turn);
  }
  for (std::string bad : {"http://x.example", "turn:", "stun:user@host:3478", "nothing", "stun:h:1?transport=udp"})
    EXPECT_FALSE(ice_server_settings({{{bad}, "u", "c"}})) << bad;
}

TEST(P2pSignalPayloads, DescriptionsAndCandidates) {
  EXPECT_EQ(write_session_description({"offer", "v=0\r\n"}), R"({"type":"offer","sdp":"v=0\r\n"})");
  EXPECT_EQ(read_session_description_payload("{\"type\":\"answer\",\"sdp\":\"v=0\"}\n"),
            (SessionDescription{"answer", "v=0"}));
  for (std::string bad : {R"({"type":"answer"})", R"({"type":"answer","sdp":"v"}{"type":"answer","sdp":"v"})",
                          R"({"type":"answer","sdp":"v","x":1})", R"(["answer","v"])", ""})
    EXPECT_FALSE(read_session_description_payload(bad)) << bad;

  auto c = read_ice_candidate_payload(
      R"({"candidate":"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host","sdpMid":"0","sdpMLineIndex":0})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->sdp_mline_index, 0u);
  EXPECT_EQ(c->sdp_mid, "0");
  EXPECT_TRUE(read_ice_candidate_payload(R"({"candidate":"c","usernameFragment":null,"url":"stun:x"})"));
  EXPECT_FALSE(read_ice_candidate_payload(R"({"sdpMid":"0"})"));
  EXPECT_FALSE(read_ice_candidate_payload(R"({"candidate":"c","sdpMLineIndex":-1})"));
}

TEST(P2pFingerprint, NoUsableAttributeNeverMatches) {
  for (std::string sdp : {"v=0\r\n", "v=0\r\na=fingerprint:md5 AA:BB\r\n", "v=0\r\na=fingerprint:sha-256\r\n"})
    EXPECT_FALSE(certificate_matches_fingerprint("-----BEGIN CERTIFICATE-----", sdp)) << sdp;
}

}  // namespace
}  // namespace brisel::p2p_webrtc
