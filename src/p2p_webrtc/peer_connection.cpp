// The pure parts of the peer connection: ICE server settings, signal payloads, signal checks
// and the certificate fingerprint comparison.
#include "p2p_webrtc/peer_connection.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

namespace brisel::p2p_webrtc {

namespace {

// Guards current_options. Setter and getter copy the whole struct under the lock, so a reader
// never sees a mix of old and new fields.
std::mutex options_mutex;
P2pLayerOptions current_options;

// Keeps the unreserved URI characters and writes every other byte as % and two hex digits: '@'
// (0x40) becomes "%40" and ':' becomes "%3A", so a credential cannot end the user part of a URI
// early. The loop uses unsigned char because a negative value would be invalid for isalnum and as
// an index into `hex`.
std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string_view p2p_attempt_failure_name(P2pAttemptFailure failure) {
  switch (failure) {
    case P2pAttemptFailure::invalid_reply: return "InvalidReply";
    case P2pAttemptFailure::invalid_signal: return "InvalidSignal";
    case P2pAttemptFailure::session_ended: return "SessionEnded";
    case P2pAttemptFailure::role_mismatch: return "RoleMismatch";
    case P2pAttemptFailure::unavailable: return "Unavailable";
    case P2pAttemptFailure::timed_out: return "TimedOut";
    case P2pAttemptFailure::connection_lost: return "ConnectionLost";
    case P2pAttemptFailure::channel_mismatch: return "ChannelMismatch";
  }
  return "Unknown";
}

std::optional<IceServerSettings> ice_server_settings(const std::vector<IceServer>& servers) {
  IceServerSettings settings;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      // Splits at the first colon only, so the colons of a port or an IPv6 host stay in `rest`.
      auto colon = url.find(':');
      if (colon == std::string::npos) return std::nullopt;
      std::string scheme = url.substr(0, colon);
      std::string rest = url.substr(colon + 1);
      if (rest.starts_with("//")) rest.erase(0, 2);
      std::string query;
      if (auto q = rest.find('?'); q != std::string::npos) {
        // The query keeps its '?' so that it can be appended unchanged, and it is cut off first so
        // that the host checks below do not see it.
        query = rest.substr(q);
        rest.erase(q);
      }
      // Credentials come only from the server's own fields, so user information inside the URL is
      // refused, as is a path.
      if (rest.empty() || rest.find('@') != std::string::npos || rest.find('/') != std::string::npos)
        return std::nullopt;
      bool secure = scheme == "stuns" || scheme == "turns";
      // A host without a port gets the scheme's default port.
      bool has_port =
          rest.back() != ']' && rest.find(':', rest.front() == '[' ? rest.find(']') : 0) != std::string::npos;
      // For a bracketed host the port search starts at ']': "[a::b]" gets the default port, while
      // "[a::b]:5000" keeps its own.
      std::string host_port = has_port ? rest : rest + (secure ? ":5349" : ":3478");
      if (scheme == "stun" || scheme == "stuns") {
        // This check comes before the first-one-wins test, so a STUN URL that would be dropped can
        // still void the list.
        if (!query.empty()) return std::nullopt;
        if (!settings.stun_server) settings.stun_server = scheme + "://" + host_port;
      } else if (scheme == "turn" || scheme == "turns") {
        settings.turn_servers.push_back(scheme + "://" + percent_encode(server.username.value_or("")) + ":" +
                                        percent_encode(server.credential.value_or("")) + "@" + host_port + query);
      } else {
        return std::nullopt;
      }
    }
  }
  return settings;
}

void set_p2p_layer_options(P2pLayerOptions options) {
  std::lock_guard lock(options_mutex);
  current_options = options;
}

P2pLayerOptions p2p_layer_options() {
  std::lock_guard lock(options_mutex);
  return current_options;
}

std::string write_session_description(const SessionDescription& description) {
  return json::write_compact(description);
}

// The record's traits refuse unknown fields, so a payload with an extra member gives none. The
// type text is not compared with the signal's kind here.
std::optional<SessionDescription> read_session_description_payload(std::string_view payload) {
  auto read = json::read<SessionDescription>(payload);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<IceCandidateInit> read_ice_candidate_payload(std::string_view payload) {
  auto read = json::read<IceCandidateInit>(payload);
  if (!read) return std::nullopt;
  return std::move(*read);
}

bool received_signal_acceptable(const SignalMessage& signal, std::string_view attempt_id) {
  return p2p_transport::signal_message_acceptable(signal, attempt_id);
}

// Recomputes the certificate's digest, writes it in the SDP's own notation and compares the two
// texts. Each step that fails, from a missing attribute to an unreadable certificate, gives false.
bool certificate_matches_fingerprint(std::string_view certificate_pem, std::string_view sdp) {
  // The first a=fingerprint attribute: "a=fingerprint:<algorithm> <hex pairs joined by ':'>".
  std::string algorithm;
  std::string expected;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    auto end = sdp.find('\n', pos);
    std::string_view line = sdp.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Moved on before the line is examined, because the `continue` below would otherwise read the
    // same line forever.
    pos = end == std::string_view::npos ? sdp.size() : end + 1;
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    constexpr std::string_view prefix = "a=fingerprint:";
    if (!line.starts_with(prefix)) continue;
    line.remove_prefix(prefix.size());
    auto space = line.find(' ');
    // A first attribute without a value ends the check; later fingerprint lines are not tried
    // instead.
    if (space == std::string_view::npos) return false;
    algorithm = std::string(line.substr(0, space));
    expected = std::string(line.substr(space + 1));
    break;
  }
  if (algorithm.empty() || expected.empty()) return false;
  std::transform(algorithm.begin(), algorithm.end(), algorithm.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const EVP_MD* md = nullptr;
  if (algorithm == "sha-1")
    md = EVP_sha1();
  else if (algorithm == "sha-224")
    md = EVP_sha224();
  else if (algorithm == "sha-256")
    md = EVP_sha256();
  else if (algorithm == "sha-384")
    md = EVP_sha384();
  else if (algorithm == "sha-512")
    md = EVP_sha512();
  // An algorithm outside the list above counts as no match.
  if (md == nullptr) return false;

  // The BIO reads the caller's memory in place, so the view must stay valid until BIO_free. The
  // explicit length means the text needs no terminating null.
  BIO* bio = BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size()));
  if (bio == nullptr) return false;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The digest covers the certificate's DER form, not the PEM text. The result is kept in a flag
  // so that the certificate is freed on both paths.
  bool hashed = X509_digest(cert, md, digest, &length) == 1;
  X509_free(cert);
  if (!hashed) return false;

  static constexpr char hex[] = "0123456789ABCDEF";
  std::string actual;
  // Two digits a byte with colons between them: a 32-byte SHA-256 digest gives 95 characters.
  for (unsigned int i = 0; i < length; ++i) {
    if (i != 0) actual += ':';
    actual += hex[digest[i] >> 4];
    actual += hex[digest[i] & 15];
  }
  // `actual` is upper case, so a fingerprint sent in lower case has to be raised before the
  // comparison.
  std::transform(expected.begin(), expected.end(), expected.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return actual == expected;
}

}  // namespace brisel::p2p_webrtc
