// Short texts that come from outside: URLs (absolute, and references against a fixed base; the
// service client's own URLs and form bodies), handoff deep links, the sign-in callback's request
// target, semantic versions, RFC 3339 times, and any text a log line may carry (the redactor).
// The first byte chooses the reader; each accepted value is written back and must read back the
// same.

#include <cctype>
#include <string>

#include "desktop_runtime/handoff_deep_link.hpp"
#include "core/log.hpp"
#include "core/semver.hpp"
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

}  // namespace

BRISEL_FUZZ_TARGET(text_values) {
  if (size == 0) {
    return 0;
  }
  const std::string_view text = brisel::fuzz::text(data + 1, size - 1);
  switch (data[0] % 9) {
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
    case 8: {
      // The log's redactor: no age secret key, in any letter case, survives it.
      std::string redacted = brisel::log::redact_secrets(text);
      for (char& c : redacted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      require(redacted.find("age-secret-key-1") == std::string::npos, "no age secret key survives the redactor");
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
