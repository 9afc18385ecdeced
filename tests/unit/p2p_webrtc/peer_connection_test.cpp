// The pure parts of the peer connection: what the stack is given for the ICE servers, the
// signal payload readers, the DTLS certificate against the remote a=fingerprint, and the walk
// over a GStreamer iterator that the teardown uses.
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <cctype>
#include <set>

#include "p2p_webrtc/gst_walk.hpp"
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
      {{{{"turn:127.0.0.1:3478?transport=udp"}, "1797437219:alice", "dCp7/pF1+bHT="}},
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

// A self-signed certificate (P-256) and its fingerprints, as openssl prints them.
constexpr const char* test_certificate =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBgzCCASmgAwIBAgIUHGbJ5UwcI9tIYeD5DOIfqQy73dcwCgYIKoZIzj0EAwIw\n"
    "FjEUMBIGA1UEAwwLYnJpc2VsLXRlc3QwIBcNMjYxMjE3MjMxNTE5WhgPMjEyNjEx\n"
    "MjMyMzE1MTlaMBYxFDASBgNVBAMMC2JyaXNlbC10ZXN0MFkwEwYHKoZIzj0CAQYI\n"
    "KoZIzj0DAQcDQgAEkarxcXd3o/U0n6SnvN65LOp+MA7c2R9Ls6qGCdlHrmDnVTVy\n"
    "GySJ8prZ8Ckjp1QROf/9wAvZxOqh2avAlVrwFqNTMFEwHQYDVR0OBBYEFKkafLtp\n"
    "gcngBXiJX9lqI+tV2151MB8GA1UdIwQYMBaAFKkafLtpgcngBXiJX9lqI+tV2151\n"
    "MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIhAPxNb3VuAs87wP7G\n"
    "josbJYWpKLFT5n+gRjV/hrvBMSy2AiADcL9pJdZ+f4HzwxYotTT+wr/r8tgAzAwN\n"
    "iCBKvjeZbA==\n"
    "-----END CERTIFICATE-----\n";
constexpr std::string_view test_sha256 =
    "74:A3:92:F3:C3:71:5E:E7:DD:0C:A4:0C:FE:28:FF:1E:B9:CD:5E:07:F5:FC:83:D2:9E:79:1A:FA:23:35:D9:FD";
constexpr std::string_view test_sha1 = "7B:34:B3:4E:A0:92:33:60:BB:CE:A1:D6:69:D8:CD:6B:34:B2:0D:48";

std::string sdp_with(std::string_view attributes) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + std::string(attributes) +
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
}

TEST(P2pFingerprint, TheFirstAttributeDecides) {
  std::string sha256(test_sha256);
  std::string lower = sha256;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string flipped = sha256;
  flipped[0] = flipped[0] == '7' ? '8' : '7';
  struct Case {
    std::string attributes;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"a=fingerprint:sha-256 " + sha256 + "\r\n", true},
      {"a=fingerprint:SHA-256 " + lower + "\r\n", true},  // the algorithm's and the digits' case do not count
      {"a=fingerprint:sha-1 " + std::string(test_sha1) + "\n", true},
      {"a=fingerprint:sha-256 " + flipped + "\r\n", false},
      {"a=fingerprint:sha-256 " + sha256.substr(0, sha256.size() - 3) + "\r\n", false},
      {"a=fingerprint:sha-1 " + sha256 + "\r\n", false},  // the digest of another algorithm
      {"a=fingerprint:md5 " + sha256 + "\r\n", false},
      {"a=fingerprint:sha-256\r\n", false},
      {"", false},
      // Only the first attribute is compared, even when a later one would match.
      {"a=fingerprint:sha-256 " + flipped + "\r\na=fingerprint:sha-256 " + sha256 + "\r\n", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(certificate_matches_fingerprint(test_certificate, sdp_with(c.attributes)), c.matches) << c.attributes;
  // A damaged certificate (one that no longer parses, or another one) and no certificate match
  // nothing.
  std::string damaged(test_certificate);
  damaged[80] = damaged[80] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(certificate_matches_fingerprint(damaged, sdp_with("a=fingerprint:sha-256 " + sha256 + "\r\n")));
  EXPECT_FALSE(certificate_matches_fingerprint("", sdp_with("a=fingerprint:sha-256 " + sha256 + "\r\n")));
}

}  // namespace
}  // namespace brisel::p2p_webrtc

namespace brisel::p2p_webrtc {
namespace {

// A bin that changes while it is walked (an element added on the first visit): the walk starts
// over and reaches every element, the added one included.
TEST(P2pGstWalk, ABinThatChangesDuringTheWalkIsWalkedAgain) {
  gst_init(nullptr, nullptr);
  GstElement* bin = gst_bin_new(nullptr);
  for (int i = 0; i < 3; ++i) gst_bin_add(GST_BIN(bin), gst_element_factory_make("fakesink", nullptr));
  struct Walk {
    GstBin* bin;
    std::set<std::string> seen;
    int visits = 0;
  } walk{GST_BIN(bin), {}, 0};
  GstIterator* elements = gst_bin_iterate_elements(GST_BIN(bin));
  const bool walked = walk_gst_iterator(
      elements,
      [](const GValue* item, void* data) {
        auto& w = *static_cast<Walk*>(data);
        if (w.visits++ == 0) gst_bin_add(w.bin, gst_element_factory_make("fakesink", "added"));
        gchar* name = gst_object_get_name(GST_OBJECT(g_value_get_object(item)));
        w.seen.insert(name);
        g_free(name);
      },
      &walk);
  gst_iterator_free(elements);
  EXPECT_TRUE(walked);
  EXPECT_EQ(walk.seen.size(), 4u);
  EXPECT_TRUE(walk.seen.contains("added"));
  gst_object_unref(bin);
}

}  // namespace
}  // namespace brisel::p2p_webrtc
