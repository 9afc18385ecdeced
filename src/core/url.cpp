/*
 * Parses absolute URLs into components, writes them back as text and resolves references against a
 * base, with a state machine in the style of the WHATWG URL Standard. parse checks the UTF-8,
 * cleans the text and gives it to Parser, which reads it byte by byte and fills a Url with the
 * help of the host and percent-encoding functions. The states share buffer_ and the position p_,
 * and hand a byte on by stepping p_ back. resolve builds absolute text from the base's parts and
 * the input and parses that, so normalisation stays in one place.
 */
#include "core/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace brisel::url {

namespace {

// ---- percent-encode sets ---------------------------------------------------------------

enum class Set { c0, fragment, query, special_query, path, userinfo };

// The percent sign is in none of the sets, so escapes already present in the input stay as they
// are and encoding the same text twice does not change it further.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;  // C0 controls, DEL and every byte of a non-ASCII character
  switch (set) {
    case Set::c0: return false;
    case Set::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    // Differs from the query set by the single quote alone, which becomes %27.
    case Set::special_query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case Set::path:  // "^" stays as written, as current browsers and Node do
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::userinfo:
      // Covers the delimiters of an authority as well, so a slash, colon or at sign inside a user
      // name or password cannot end that part when the written URL is read again.
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
             c == ']' || c == '|';
  }
  return false;
}

void append_encoded(std::string& out, unsigned char c, Set set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    // High half first, then the low half: a slash is 0x2F and becomes %2F.
    out += hex[c >> 4];
    out += hex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

std::string encode(std::string_view text, Set set) {
  std::string out;
  for (unsigned char c : text) append_encoded(out, c, set);
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex has accepted; the last line takes whatever is left to be A to F.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// Changes ASCII letters only and does not depend on the locale, unlike std::tolower.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A percent sign without two hex digits after it is copied as it stands. Decoded output is not
    // scanned again, so %2541 gives %41 and not A.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The lead byte tells how many continuation bytes follow (n) and supplies the top bits of cp; each
// continuation byte adds six more. Empty text is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence is cut off by the end of the text; this also keeps the reads below in bounds.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF. The bytes C0 AF, for example,
    // decode to 0x2F, which is below the 0x80 that a two-byte form must reach.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// ---- hosts -----------------------------------------------------------------------------

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// The percent sign is refused because the domain is already decoded when this is asked; one that
// remains comes from a broken or doubled escape.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// An IPv4 number ("0x" hexadecimal, leading "0" octal, else decimal); nothing on failure.
std::optional<std::uint64_t> ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  // A bare "0x" has no digits left and counts as zero.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : input) {
    int d = 0;
    if (radix == 16 && is_hex(c))
      d = hex_value(c);
    else if (radix == 10 && is_digit(c))
      d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      d = c - '0';
    else
      return std::nullopt;
    // Any value past 2^32 fails later; keep it from wrapping.
    if (value < (std::uint64_t{1} << 40))
      value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
  }
  return value;
}

// Gives at least one part even for empty text, so callers may use back() unchecked. Neighbouring
// dots give an empty part between them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes that the others leave over: with one number the limit is
  // 2^32, with three it is 2^16, with four 2^8.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  // For 1.2.3 the sum is 1 << 24 plus 2 << 16 plus 3, which is written as 1.2.0.3.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

using Ipv6Address = std::array<std::uint16_t, 8>;

// Reads the dotted IPv4 form that ends an IPv6 address, from `p` to the end, into the two pieces
// from `piece` on. False unless it is four decimal numbers up to 255 without leading zeros.
bool read_ipv4_tail(std::string_view input, std::size_t& p, Ipv6Address& address, std::size_t& piece) {
  auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
  auto eof = [&](std::size_t i) { return i >= input.size(); };
  int numbers_seen = 0;
  while (!eof(p)) {
    std::optional<std::uint32_t> ipv4_piece;
    if (numbers_seen > 0) {
      if (at(p) == '.' && numbers_seen < 4)
        ++p;
      else
        return false;
    }
    if (eof(p) || !is_digit(at(p))) return false;
    while (!eof(p) && is_digit(at(p))) {
      auto n = static_cast<std::uint32_t>(at(p) - '0');
      if (!ipv4_piece)
        ipv4_piece = n;
      else if (*ipv4_piece == 0)
        return false;
      else
        ipv4_piece = *ipv4_piece * 10 + n;
      if (*ipv4_piece > 255) return false;
      ++p;
    }
    // Two numbers share one piece: 192 and then 168 give 192 * 256 + 168 = 0xC0A8. The index
    // therefore moves on after the second and the fourth number.
    address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece;
  }
  return numbers_seen == 4;
}

// The eight pieces of an IPv6 address written without its brackets, "::" expanded.
std::optional<Ipv6Address> read_ipv6(std::string_view input) {
  Ipv6Address address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
  auto eof = [&](std::size_t i) { return i >= input.size(); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The gap takes up a piece of its own, so "::" stands for at least one zero piece. compress
    // holds the index just after it.
    compress = ++piece;
  }
  while (!eof(p)) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // With a second "::" the length of each gap would be ambiguous.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && !eof(p) && is_hex(at(p))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.' && !eof(p)) {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal belong to a decimal number, so the position goes back
      // for the tail reader to read them again. The tail fills two pieces, hence the limit of 6 on
      // the next line.
      p -= length;
      if (piece > 6) return std::nullopt;
      if (!read_ipv4_tail(input, p, address, piece)) return std::nullopt;
      break;
    } else if (at(p) == ':' && !eof(p)) {
      ++p;
      // A single colon at the end promises a piece that never comes.
      if (eof(p)) return std::nullopt;
    } else if (!eof(p)) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after the gap to the end, last one first. For "::1" the 1 sits at
    // index 1 with compress 1 and piece 2, so a single swap puts it at index 7 and leaves zeros
    // before it.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// The address in brackets, lower-case hex without leading zeros; the first longest run of two or
// more zero pieces becomes "::".
std::string serialise_ipv6(const Ipv6Address& address) {
  std::optional<std::size_t> best;
  // Starting at 1 keeps a lone zero piece written as 0, and the strict comparison below keeps the
  // earlier of two equally long runs.
  std::size_t best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best && *best == i) {
      // A piece before the gap has already written its own colon, so one more completes the "::";
      // at index 0 both are still to be written.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece_text;
    std::uint16_t v = address[i];
    // Runs at least once, so a zero piece outside the gap is written as 0.
    do {
      piece_text.insert(piece_text.begin(), hex[v & 0xF]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += piece_text;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::optional<std::string> parse_ipv6(std::string_view input) {
  auto address = read_ipv6(input);
  if (!address) return std::nullopt;
  return serialise_ipv6(*address);
}

// Returns the host in its written form. Brackets lead to IPv6; a non-special scheme keeps the text
// apart from C0 encoding; a special scheme gets decoding, lower case and the IPv4 check. Empty
// input fails for a special scheme and gives an empty host for the others.
std::optional<std::string> parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (not_special) {
    for (unsigned char c : input) {
      if (forbidden_host(c)) return std::nullopt;
    }
    return encode(input, Set::c0);
  }
  std::string domain = percent_decode(input);
  std::string ascii;
  for (unsigned char c : domain) {
    // Tested after decoding, so an escaped form such as %C3%A9 is refused as well.
    if (c >= 0x80) return std::nullopt;  // internationalised names are not supported
    ascii += lower(static_cast<char>(c));
  }
  if (ascii.empty()) return std::nullopt;
  for (unsigned char c : ascii) {
    if (forbidden_domain(c)) return std::nullopt;
  }
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// ---- paths -----------------------------------------------------------------------------

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The path state keeps escapes undecoded, so the escaped spellings of a dot have to be matched
// here, in either letter case.
bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool normalized_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && normalized_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::pathname() const {
  if (opaque_path) return opaque;
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // A password without a user name is written as ":password@", which the authority state reads
    // back as the same pair.
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Without a host, a path such as //x would be read back as an authority. Writing web:/.//x
    // avoids that, and the dot segment disappears again in parsing.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

namespace {

// The basic URL parser's state machine over the cleaned input, without a base URL. Each state's
// step reads the code point at `p_` (or the end, `eof`) and returns false when the input is not a
// URL. `p_` may step back one place before the start or re-read the end: a state hands a code point
// (or the end) on to the next state that way.
class Parser {
 public:
  explicit Parser(std::string input) : input_(std::move(input)), end_(static_cast<std::ptrdiff_t>(input_.size())) {}

  std::optional<Url> run() {
    // The end of the input is a step of its own (eof), in which states finish what they have
    // buffered. The exit test follows the step, so a state that steps back from the end makes the
    // next state see eof too.
    for (p_ = 0;; ++p_) {
      const int c = p_ < end_ ? static_cast<unsigned char>(input_[static_cast<std::size_t>(p_)]) : eof;
      if (!step(c)) return std::nullopt;
      if (p_ >= end_) break;
    }
    return std::move(url_);
  }

 private:
  static constexpr int eof = -1;

  bool step(int c) {
    switch (state_) {
      case State::scheme_start: return scheme_start(c);
      case State::scheme: return scheme(c);
      case State::special_authority_slashes: return special_authority_slashes(c);
      case State::special_authority_ignore_slashes: return special_authority_ignore_slashes(c);
      case State::path_or_authority: return path_or_authority(c);
      case State::authority: return authority(c);
      case State::host: return host(c);
      case State::port: return port(c);
      case State::file: return file(c);
      case State::file_slash: return file_slash(c);
      case State::file_host: return file_host(c);
      case State::path_start: return path_start(c);
      case State::path: return path(c);
      case State::opaque_path: return opaque_path(c);
      case State::query: return query(c);
      case State::fragment: return fragment(c);
    }
    return true;
  }

  std::string_view rest() const {
    // The text after the current byte. The min keeps the start within the string at the end of
    // input, where substr would throw.
    return std::string_view(input_).substr(static_cast<std::size_t>(std::min(p_ + 1, end_)));
  }

  // The code points that end an authority, a host or a port.
  bool ends_authority(int c) const {
    return c == eof || c == '/' || c == '?' || c == '#' || (url_.special() && c == '\\');
  }

  void begin_query() {
    // Present but empty differs from absent: a bare "?" at the end is kept by href.
    url_.query = "";
    state_ = State::query;
  }
  void begin_fragment() {
    url_.fragment = "";
    state_ = State::fragment;
  }

  // ---- scheme ----

  bool scheme_start(int c) {
    if (c != eof && is_alpha(static_cast<char>(c))) {
      buffer_ += lower(static_cast<char>(c));
      state_ = State::scheme;
      return true;
    }
    return false;  // no scheme, and there is no base URL
  }

  bool scheme(int c) {
    if (c != eof &&
        (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '+' || c == '-' || c == '.')) {
      buffer_ += lower(static_cast<char>(c));
    } else if (c == ':') {
      url_.scheme = buffer_;
      buffer_.clear();
      if (url_.scheme == "file") {
        state_ = State::file;
      } else if (url_.special()) {
        state_ = State::special_authority_slashes;
      } else if (rest().starts_with("/")) {
        state_ = State::path_or_authority;
        ++p_;
      } else {
        // No slash follows, as in mailto:a@b, so the remainder is kept as one string without
        // segments or dot handling.
        url_.opaque_path = true;
        state_ = State::opaque_path;
      }
    } else {
      return false;
    }
    return true;
  }

  // ---- authority, host and port ----

  bool special_authority_slashes(int c) {
    state_ = State::special_authority_ignore_slashes;
    if (c == '/' && rest().starts_with("/"))
      ++p_;
    else
      --p_;
    return true;
  }

  bool special_authority_ignore_slashes(int c) {
    // Surplus slashes and backslashes are skipped; the first other byte, or the end, is handed to
    // the authority state.
    if (c != '/' && c != '\\') {
      state_ = State::authority;
      --p_;
    }
    return true;
  }

  bool path_or_authority(int c) {
    if (c == '/') {
      state_ = State::authority;
    } else {
      state_ = State::path;
      --p_;
    }
    return true;
  }

  // Collects the user information up to the last "@"; at the authority's end, steps back to its
  // start (past the user information) so that the host state reads it again.
  bool authority(int c) {
    if (c == '@') {
      // Another "@" shows that the previous one belonged to the user information, so it is put
      // back in escaped form: a@b@h gives the user name a%40b and the host h.
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (unsigned char b : buffer_) {
        // The first colon separates name and password and is dropped. Later ones belong to the
        // password and become %3A.
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        append_encoded(password_token_seen_ ? url_.password : url_.username, b, Set::userinfo);
      }
      buffer_.clear();
    } else if (ends_authority(c)) {
      if (at_sign_seen_ && buffer_.empty()) return false;
      // buffer_ holds the bytes since the last "@", or since the start of the authority. The extra
      // 1 makes up for the ++p_ in run, and the subtraction has to come before the buffer is
      // cleared.
      p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::host;
    } else {
      buffer_ += static_cast<char>(c);
    }
    return true;
  }

  bool host(int c) {
    // Colons inside brackets are part of an IPv6 address and do not start a port.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return false;
      auto parsed = parse_host(buffer_, !url_.special());
      if (!parsed) return false;
      url_.host = std::move(*parsed);
      buffer_.clear();
      state_ = State::port;
    } else if (ends_authority(c)) {
      // Leaves the ending byte to path_start, which needs it to tell a path from a query or
      // fragment.
      --p_;
      if (url_.special() && buffer_.empty()) return false;
      auto parsed = parse_host(buffer_, !url_.special());
      if (!parsed) return false;
      url_.host = std::move(*parsed);
      buffer_.clear();
      state_ = State::path_start;
    } else {
      if (c == '[') inside_brackets_ = true;
      if (c == ']') inside_brackets_ = false;
      buffer_ += static_cast<char>(c);
    }
    return true;
  }

  bool port(int c) {
    if (c != eof && is_digit(static_cast<char>(c))) {
      buffer_ += static_cast<char>(c);
      return true;
    }
    if (!ends_authority(c)) return false;
    if (!buffer_.empty()) {
      std::uint32_t value = 0;
      for (char d : buffer_) {
        value = value * 10 + static_cast<std::uint32_t>(d - '0');
        // Tested after each digit, so a long run of digits cannot wrap the value.
        if (value > 65535) return false;
      }
      auto def = default_port(url_.scheme);
      if (def && *def == value)
        url_.port.reset();
      else
        url_.port = static_cast<std::uint16_t>(value);
      buffer_.clear();
    }
    state_ = State::path_start;
    --p_;
    return true;
  }

  // ---- file URLs ----

  bool file(int c) {
    url_.scheme = "file";
    url_.host = "";
    if (c == '/' || c == '\\') {
      state_ = State::file_slash;
    } else {
      state_ = State::path;
      --p_;
    }
    return true;
  }

  bool file_slash(int c) {
    if (c == '/' || c == '\\') {
      state_ = State::file_host;
    } else {
      state_ = State::path;
      --p_;
    }
    return true;
  }

  bool file_host(int c) {
    if (!(c == eof || c == '/' || c == '\\' || c == '?' || c == '#')) {
      buffer_ += static_cast<char>(c);
      return true;
    }
    --p_;
    if (windows_drive_letter(buffer_)) {
      // The drive letter is the first path segment; the buffer goes on to the path state.
      state_ = State::path;
    } else if (buffer_.empty()) {
      url_.host = "";
      state_ = State::path_start;
    } else {
      auto parsed = parse_host(buffer_, false);
      if (!parsed) return false;
      // For file URLs localhost is stored as the empty host, so both spellings are written alike.
      url_.host = (*parsed == "localhost") ? std::string() : std::move(*parsed);
      buffer_.clear();
      state_ = State::path_start;
    }
    return true;
  }

  // ---- path, query and fragment ----

  bool path_start(int c) {
    if (url_.special()) {
      state_ = State::path;
      if (c != '/' && c != '\\') --p_;
    } else if (c == '?') {
      begin_query();
    } else if (c == '#') {
      begin_fragment();
    } else if (c != eof) {
      state_ = State::path;
      if (c != '/') --p_;
    }
    return true;
  }

  bool path(int c) {
    const bool slash = c == '/' || (url_.special() && c == '\\');
    if (!(c == eof || slash || c == '?' || c == '#')) {
      // Encoding happens as the bytes arrive, but percent signs pass unchanged, so the dot tests
      // below still see %2e.
      append_encoded(buffer_, static_cast<unsigned char>(c), Set::path);
      return true;
    }
    if (double_dot(buffer_)) {
      shorten_path(url_);
      // With no slash after it, ".." leaves an empty segment that stands for the folder's closing
      // slash: /a/b/.. gives /a/.
      if (!slash) url_.path.emplace_back();
    } else if (single_dot(buffer_) && !slash) {
      url_.path.emplace_back();
    } else if (!single_dot(buffer_)) {
      // Turns C| into C:, but only in the first segment of a file URL; elsewhere the bar stays.
      if (url_.scheme == "file" && url_.path.empty() && windows_drive_letter(buffer_)) buffer_[1] = ':';
      url_.path.push_back(buffer_);
    }
    buffer_.clear();
    if (c == '?')
      begin_query();
    else if (c == '#')
      begin_fragment();
    return true;
  }

  bool opaque_path(int c) {
    if (c == '?')
      begin_query();
    else if (c == '#')
      begin_fragment();
    else if (c != eof)
      append_encoded(url_.opaque, static_cast<unsigned char>(c), Set::c0);
    return true;
  }

  bool query(int c) {
    // The raw bytes are collected and encoded once the query is complete, with the set that fits
    // the scheme.
    if (c == '#' || c == eof) {
      *url_.query += encode(buffer_, url_.special() ? Set::special_query : Set::query);
      buffer_.clear();
      if (c == '#') begin_fragment();
    } else {
      buffer_ += static_cast<char>(c);
    }
    return true;
  }

  bool fragment(int c) {
    if (c != eof) append_encoded(*url_.fragment, static_cast<unsigned char>(c), Set::fragment);
    return true;
  }

  const std::string input_;
  const std::ptrdiff_t end_;
  // Signed, since states step it back and run compares it with end_ after each step.
  std::ptrdiff_t p_ = 0;
  Url url_;
  State state_ = State::scheme_start;
  // Text of the component being read. A state empties it before handing over, unless the next
  // state is meant to continue it, as after scheme_start or a drive letter in file_host.
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

}  // namespace

std::optional<Url> parse(std::string_view raw) {
  // Checked before any splitting, so the parser can work on single bytes and escape a non-ASCII
  // character byte by byte.
  if (!valid_utf8(raw)) return std::nullopt;
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  return Parser(std::move(input)).run();
}

namespace {

// Looks for a scheme by the parser's own rules and stores it in lower case; scheme is left alone
// on failure. In a/b:c the slash comes first, so that text has none.
bool is_scheme_start(std::string_view s, std::string& scheme) {
  if (s.empty() || !is_alpha(s[0])) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') {
      scheme.clear();
      for (char d : s.substr(0, i)) scheme += lower(d);
      return true;
    }
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  return false;
}

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

// scheme "://" userinfo host port, or scheme ":" for a base without a host.
std::string authority_prefix(const Url& base) {
  std::string out = base.scheme + ":";
  if (!base.host) return out;
  out += "//";
  if (!base.username.empty() || !base.password.empty()) {
    out += base.username;
    if (!base.password.empty()) out += ":" + base.password;
    out += "@";
  }
  out += *base.host;
  if (base.port) out += ":" + std::to_string(*base.port);
  return out;
}

}  // namespace

std::optional<Url> resolve(std::string_view raw, const Url& base) {
  // The parser's own clean-up: leading and trailing C0 controls and spaces, tabs and newlines.
  std::string input;
  std::size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  for (char c : raw.substr(begin, end - begin))
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  const bool special = base.special();
  std::string scheme;
  if (is_scheme_start(input, scheme)) {
    // "https:x" against an https base is relative; any other scheme makes the input absolute.
    const std::string_view rest = std::string_view(input).substr(scheme.size() + 1);
    if (!(scheme == base.scheme && special && (rest.empty() || !is_slash(rest[0], true)))) return parse(input);
    input = std::string(rest);
  }

  std::string with_query = authority_prefix(base) + base.pathname();
  if (base.query) with_query += "?" + *base.query;
  if (base.opaque_path) {
    // An opaque path has no folders to resolve against, so a fragment is the one reference that
    // works; empty input fails too.
    if (!input.starts_with('#')) return std::nullopt;
    return parse(with_query + input);
  }
  // with_query leaves out the base's fragment, so an empty reference gives the base without it.
  if (input.empty()) return parse(with_query);
  if (input[0] == '#') return parse(with_query + input);
  // Keeps the base's path and replaces its query.
  if (input[0] == '?') return parse(authority_prefix(base) + base.pathname() + input);
  // The input brings its own host here, so only the scheme comes from the base.
  if (input.size() >= 2 && is_slash(input[0], special) && is_slash(input[1], special))
    return parse(base.scheme + ":" + input);
  if (is_slash(input[0], special)) {
    if (!base.host) return parse(base.scheme + ":" + input);
    return parse(authority_prefix(base) + input);
  }
  // A path relative to the base's folder.
  std::string folder;
  if (!base.path.empty()) {
    // Leaves out the last segment: against /a/b the input c gives /a/c. Any dot segments in the
    // input are resolved by the final parse.
    for (std::size_t i = 0; i + 1 < base.path.size(); ++i) folder += "/" + base.path[i];
  }
  return parse(authority_prefix(base) + folder + "/" + input);
}

}  // namespace brisel::url
