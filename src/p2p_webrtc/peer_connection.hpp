#pragma once
// The client's layer over the WebRTC stack (GStreamer's webrtcbin) for one try of a
// peer-to-peer attempt: the peer connection built from the attempt's ICE servers, its single
// data channel, the local description as a signal and the peer's signals back into a session
// description or an ICE candidate. The stack stays behind this header: a `P2pPeerSession` and
// a `P2pDataChannel` are handles on the layer's own objects. The operations are awaitables of
// the run time (p2p_webrtc/connection.hpp, which brings in Asio); this header holds the values
// and the pure parts.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/result.hpp"
#include "p2p_transport/records.hpp"
#include "p2p_transport/frames.hpp"

namespace brisel::p2p_webrtc {

using p2p_transport::IceServer;
using p2p_transport::P2pAttempt;
using p2p_transport::SignalKind;
using p2p_transport::SignalMessage;

// Why a peer-to-peer connection did not come up.
enum class P2pAttemptFailure : std::uint8_t {
  invalid_reply = 0,
  invalid_signal = 1,
  session_ended = 2,
  role_mismatch = 3,
  unavailable = 4,
  timed_out = 5,
  connection_lost = 6,
  channel_mismatch = 7,
};
std::string_view p2p_attempt_failure_name(P2pAttemptFailure failure);

// The peer connection's states as the layer delivers them ("new" and "connecting" are not).
enum class P2pPeerState : std::uint8_t { connected = 0, disconnected = 1, failed = 2, closed = 3 };

inline constexpr std::string_view p2p_channel_label = "brisel-age-ciphertext-v1";
inline constexpr std::string_view p2p_channel_protocol = "brisel.p2p.age.v1";
// The largest message the forwarding delivers: 18 bytes more than the largest frame.
inline constexpr std::size_t max_inbound_message = 32960;
inline constexpr std::size_t inbound_capacity = 128;
inline constexpr std::size_t state_event_capacity = 16;
// The most the channel may hold unsent.
inline constexpr std::size_t max_unsent_bytes = 1048576;

// The W3C RTCSessionDescriptionInit form.
struct SessionDescription {
  std::string type;  // "offer", "answer", "pranswer", "rollback" or "Unspecified"
  std::string sdp;
  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

// The W3C RTCIceCandidateInit form.
struct IceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint32_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  std::optional<std::string> url;
  friend bool operator==(const IceCandidateInit&, const IceCandidateInit&) = default;
};

// What the stack is given for the attempt's ICE servers: at most one STUN server
// ("stun://host:port" or "stuns://host:port"; later STUN URLs are dropped) and one TURN URI
// per TURN URL ("turn(s)://user:credential@host:port[?transport=...]", user and credential
// percent-encoded). The TURN URIs hold credentials: never written anywhere.
struct IceServerSettings {
  std::optional<std::string> stun_server;
  std::vector<std::string> turn_servers;
};
// None when a URL is neither STUN nor TURN, or has no host.
std::optional<IceServerSettings> ice_server_settings(const std::vector<IceServer>& servers);

// Options that only tests and the benchmark set, for every connection opened afterwards.
struct P2pLayerOptions {
  bool loopback_only = false;       // host candidates on 127.0.0.1 only
  bool relay_only = false;          // the ICE transport policy "relay"
  bool swap_channel_names = false;  // the initiator's channel with label and protocol swapped
  unsigned extra_channels = 0;      // the initiator opens this many more channels like its own
};
void set_p2p_layer_options(P2pLayerOptions options);
P2pLayerOptions p2p_layer_options();

// Signal payloads.
std::string write_session_description(const SessionDescription& description);
std::optional<SessionDescription> read_session_description_payload(std::string_view payload);
std::optional<IceCandidateInit> read_ice_candidate_payload(std::string_view payload);

// The checks every received signal passes against the attempt (schema 1, same safe attempt
// identifier, sequence not 0, payload length by kind).
bool received_signal_acceptable(const SignalMessage& signal, std::string_view attempt_id);

// Whether the PEM certificate hashes, by the algorithm the SDP's a=fingerprint attribute
// names, to the attribute's value. False when the SDP has no usable fingerprint.
bool certificate_matches_fingerprint(std::string_view certificate_pem, std::string_view sdp);

namespace detail {
struct PeerImpl;
struct ChannelImpl;
}  // namespace detail

// One try's peer connection; owned by the negotiation and then by the transfer driver.
struct P2pPeerSession {
  P2pAttempt attempt;
  bool initiator = false;
  std::shared_ptr<detail::PeerImpl> impl;
};

// The checked data channel of a try.
struct P2pDataChannel {
  std::shared_ptr<detail::PeerImpl> peer;
  std::shared_ptr<detail::ChannelImpl> impl;
};

// The candidate types ("host", "srflx", "prflx", "relay") of the selected pair.
struct SelectedPair {
  std::string local_type;
  std::string remote_type;
};

}  // namespace brisel::p2p_webrtc

namespace brisel::json {
template <>
struct RecordTraits<brisel::p2p_webrtc::SessionDescription> {
  using R = brisel::p2p_webrtc::SessionDescription;
  static constexpr std::string_view name = "SessionDescription";
  static constexpr auto fields = std::tuple{field("type", &R::type), field("sdp", &R::sdp)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};
template <>
struct RecordTraits<brisel::p2p_webrtc::IceCandidateInit> {
  using R = brisel::p2p_webrtc::IceCandidateInit;
  static constexpr std::string_view name = "IceCandidateInit";
  static constexpr auto fields = std::tuple{field("candidate", &R::candidate), field("sdpMid", &R::sdp_mid),
                                            field("sdpMLineIndex", &R::sdp_mline_index),
                                            field("usernameFragment", &R::username_fragment), field("url", &R::url)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};
}  // namespace brisel::json
