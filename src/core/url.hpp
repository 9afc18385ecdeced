#pragma once
// A small URL parser after the WHATWG URL Standard's basic parser, for absolute URLs (no base
// URL): scheme folding, special and non-special schemes, user info, domain, IPv4, IPv6 and
// opaque hosts, ports, dot segments, opaque paths, query and fragment, each percent-encoded
// with its own set, and the standard serialisation. What it leaves out: internationalised
// domain names (a special URL whose host is not ASCII after percent-decoding does not parse)
// and input that is not valid UTF-8 (does not parse).
//
// The one reader of URLs from outside: every URL text that comes in (the built-in origin, service
// replies, the browser's return to the sign-in, deep links, update offers) is read here, as a
// browser would read it. libcurl is handed only what href() wrote, and is never asked to take a
// URL apart, so that the two can't read one text two ways.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::url {

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  // Serialised host: a lower-case domain, dotted IPv4, "[v6]", or an opaque host kept as
  // written. Absent for URLs without an authority ("mailto:x", "brisel:/x").
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;    // absent also when it was the scheme's default
  bool opaque_path = false;             // "mailto:x": the path is one text, not segments
  std::string opaque;                   // the opaque path
  std::vector<std::string> path;        // segments, percent-encoded
  std::optional<std::string> query;     // without "?"; present and empty for a bare "?"
  std::optional<std::string> fragment;  // without "#"; present and empty for a bare "#"

  bool special() const;
  // The path as serialised ("/a/b", or the opaque path).
  std::string pathname() const;
  // The whole URL as serialised.
  std::string href() const;
};

// Whether a scheme is one of the standard's special schemes (http, https, ws, wss, ftp, file).
bool is_special_scheme(std::string_view scheme);
// The default port of a special scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL; nothing when the standard's parser would return failure (or in the
// cases left out above).
std::optional<Url> parse(std::string_view input);

// Parses a URL reference against a base URL ("/a/b", "b", "?q", "#f", "//host/x" or an absolute
// URL), as the standard's parser does when given a base; nothing when it would fail.
std::optional<Url> resolve(std::string_view input, const Url& base);

}  // namespace brisel::url
