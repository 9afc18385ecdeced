// Short texts that come from outside: URLs (absolute, and references against a fixed base; the
// service client's own URLs and form bodies), handoff deep links, the sign-in callback's request
// target and the connection that brings it, semantic versions, RFC 3339 times, and any text a log
// line may carry (the redactor).
// The first byte chooses the reader; each accepted value is written back and must read back the
// same.

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <string>

#include "desktop_runtime/handoff_deep_link.hpp"
#include "core/log.hpp"
#include "core/semver.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/url.hpp"
#include "session_broker/sign_in.hpp"
#include "session_broker/web.hpp"
#include "fuzz_target.hpp"

namespace {

using brisel::fuzz::require;

void check_url(const std::optional<brisel::url::Url>& parsed) {
  if (!parsed) {
    return;
  }
  const std::string href = parsed->href();
  const auto again = brisel::url::parse(href);
  require(again.has_value(), "a serialised URL parses");
  require(again->href() == href, "a serialised URL serialises the same");
}

bool valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();)
    if (brisel::text::decode_utf8_at(bytes, i) < 0) return false;
  return true;
}

// The sign-in callback's connection, fed the input and then ended: the code comes only from a
// GET request line (the input up to its first line break, within the bound, valid UTF-8 since a
// browser percent-encodes the rest) whose target is a callback for the flow's state; a request
// line gets a whole page, anything else none.
void callback_connection(std::string_view bytes) {
  namespace sb = brisel::session_broker;
  int pair[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "a socket pair is made");
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(pair[0], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    require(n > 0, "the request is sent");
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(pair[0], SHUT_WR);
  bool timed_out = false;
  const auto code = sb::answer_loopback_callback(pair[1], "state-1",
                                                 std::chrono::steady_clock::now() + std::chrono::minutes(1), timed_out);
  ::close(pair[1]);
  std::string reply;
  char block[4096];
  for (ssize_t n; (n = ::recv(pair[0], block, sizeof block, 0)) > 0;) reply.append(block, static_cast<std::size_t>(n));
  ::close(pair[0]);
  require(!timed_out, "an ended connection is no time-out");
  std::string line(bytes.substr(0, bytes.find('\n')));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::optional<std::string> expected;
  if (line.size() < 8192 && valid_utf8(line) && line.starts_with("GET ")) {
    const std::string rest = line.substr(4);
    if (auto parsed = sb::parse_loopback_callback(rest.substr(0, rest.find(' ')), "state-1")) expected = *parsed;
  }
  require(code.has_value() == expected.has_value() && (!code || *code == *expected),
          "a callback's code comes from its request line");
  require(reply.empty() || reply == sb::render_callback_response(sb::CallbackPage::completed) ||
              reply == sb::render_callback_response(sb::CallbackPage::cancelled) ||
              reply == sb::render_callback_response(sb::CallbackPage::unverified),
          "the browser gets a whole page or none");
  require(!code || reply == sb::render_callback_response(sb::CallbackPage::completed),
          "a callback with its code is answered as completed");
}

}  // namespace

BRISEL_FUZZ_TARGET(text_values) {
  if (size == 0) {
    return 0;
  }
  const std::string_view text = brisel::fuzz::text(data + 1, size - 1);
  switch (data[0] % 10) {
    case 0: check_url(brisel::url::parse(text)); break;
    case 1: {
      static const auto base = brisel::url::parse("https://user@relay.example:8443/a/b/c?q=1#f");
      check_url(brisel::url::resolve(text, *base));
      break;
    }
    case 2:
      if (const auto version = brisel::semver::parse(text)) {
        require(version->to_string() == text, "a version writes back as read");
        require(brisel::semver::parse(version->to_string()) == version, "a written version reads back");
      }
      break;
    case 3:
      if (const auto link = brisel::handoff_deep_link::parse_handoff_link(text)) {
        namespace hdl = brisel::handoff_deep_link;
        require(hdl::is_canonical_handoff_code(link->code), "a link carries a canonical code");
        require(hdl::parse_handoff_link("brisel://handoff/" + link->code) == link, "a written link reads back");
        require(brisel::json::read<hdl::HandoffLink>(hdl::handoff_link_json(*link)).value() == *link,
                "the link record reads back");
      }
      break;
    case 5:
      // The service client speaks HTTP(S) only; URLs of other schemes never reach it.
      if (const auto parsed = brisel::session_broker::web::parse_url(text);
          parsed && (parsed->scheme == "https" || parsed->scheme == "http")) {
        const auto again = brisel::session_broker::web::parse_url(parsed->text);
        require(again.has_value() && again->text == parsed->text, "a serialised service URL reads back the same");
      }
      break;
    case 6: {
      const auto pairs = brisel::session_broker::web::form_decode(text);
      require(brisel::session_broker::web::form_decode(brisel::session_broker::web::form_encode(pairs)) == pairs,
              "decoded form fields encode and decode back");
      break;
    }
    case 7:
      if (const auto code = brisel::session_broker::parse_loopback_callback(text, "state-1")) {
        require(!code->empty(), "an accepted callback carries a code");
      }
      (void)brisel::session_broker::callback_reports_error(text);
      break;
    case 9: callback_connection(text); break;
    case 8: {
      // The log's redactor: no age secret key, in any letter case, survives it, neither its
      // prefix nor any part of its body (the letters and digits after the prefix, up to the
      // next key): the line it writes is the same whatever the bodies hold.
      constexpr std::string_view prefix = "age-secret-key-1";
      const auto lower = [](std::string_view in) {
        std::string out(in);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
      };
      const std::string redacted = brisel::log::redact_secrets(text);
      require(lower(redacted).find(prefix) == std::string::npos, "no age secret key survives the redactor");
      const std::string input_lower = lower(text);
      std::string blanked(text);
      for (std::size_t at = input_lower.find(prefix); at != std::string::npos; at = input_lower.find(prefix, at)) {
        at += prefix.size();
        for (; at < blanked.size() && std::isalnum(static_cast<unsigned char>(blanked[at])) &&
               input_lower.compare(at, prefix.size(), prefix) != 0;
             ++at)
          blanked[at] = '0';
      }
      require(brisel::log::redact_secrets(blanked) == redacted, "no key's body survives the redactor");
      break;
    }
    default:
      if (const auto t = brisel::time::parse_rfc3339(text)) {
        const std::string written = brisel::time::format_rfc3339(
            *t, {.offset = brisel::time::Offset::z, .fraction = brisel::time::Fraction::nanos});
        require(brisel::time::parse_rfc3339(written) == t, "a written time reads back");
        require(brisel::time::parse_rfc3339(brisel::time::format_rfc3339(*t)) == t, "the shortest form reads back");
      }
      break;
  }
  return 0;
}
