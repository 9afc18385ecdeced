/*
 * Finds brotli-compressed files in a sorted table, chooses the one that answers a page request,
 * names its content type and builds a security policy from script and style hashes. A request
 * enters at resolve_asset_request, which cuts and percent-decodes the path and tries its
 * candidates through EmbeddedAssetSource::get; that searches the table and decodes the stream
 * afresh. The decoded bytes then decide the content type before the key does. merge_csp stands
 * apart from this path and takes a list of hashes such as csp_hashes returns. The table's methods
 * are const and cache nothing between requests.
 */
#include "desktop/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace brisel::desktop {

// Each asset holds only views of its key and stream, so the bytes behind them must outlive this
// object.
EmbeddedAssetSource::EmbeddedAssetSource(std::vector<EmbeddedAsset> assets, std::vector<CspHash> script_hashes,
                                         std::vector<std::pair<std::string, std::vector<CspHash>>> page_script_hashes)
    : assets_(std::move(assets)),
      script_hashes_(std::move(script_hashes)),
      page_script_hashes_(std::move(page_script_hashes)) {
  // The binary search in find depends on this order. std::sort is not stable, so when a key is
  // listed twice it is unspecified which entry answers.
  std::sort(assets_.begin(), assets_.end(),
            [](const EmbeddedAsset& a, const EmbeddedAsset& b) { return a.key < b.key; });
}

const EmbeddedAsset* EmbeddedAssetSource::find(std::string_view key) const {
  // Declared outside the branch because key becomes a view of it and is read until the search
  // ends.
  std::string with_slash;
  if (!key.starts_with('/')) {
    with_slash.reserve(key.size() + 1);
    with_slash.push_back('/');
    with_slash.append(key);
    key = with_slash;
  }
  auto it = std::lower_bound(assets_.begin(), assets_.end(), key,
                             [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  // lower_bound gives the first key not below the wanted one, which may be a different key, hence
  // the equality test.
  if (it == assets_.end() || it->key != key) return nullptr;
  return &*it;
}

// Tests the index alone without decoding, so get can still return nothing for a key reported here.
bool EmbeddedAssetSource::contains(std::string_view key) const { return find(key) != nullptr; }

std::optional<std::string> EmbeddedAssetSource::get(std::string_view key) const {
  const EmbeddedAsset* asset = find(key);
  if (asset == nullptr) return std::nullopt;
  return brotli_decode(asset->brotli);
}

std::vector<CspHash> EmbeddedAssetSource::csp_hashes(std::string_view html_key) const {
  std::vector<CspHash> out = script_hashes_;
  for (const auto& [page, hashes] : page_script_hashes_) {
    // Pages match by exact text: unlike find, nothing adds a leading "/", so html_key must be
    // spelled as in the list. An unlisted page gets just the global hashes.
    if (page == html_key) out.insert(out.end(), hashes.begin(), hashes.end());
  }
  return out;
}

// In sorted order; the views point at the embedded key text, not at copies.
std::vector<std::string_view> EmbeddedAssetSource::keys() const {
  std::vector<std::string_view> out;
  out.reserve(assets_.size());
  for (const auto& a : assets_) out.push_back(a.key);
  return out;
}

std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  const std::uint8_t* next_in = stream.data();
  size_t avail_in = stream.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // All input is offered at once, so only a full chunk calls for another pass: 150 KiB comes out
  // as 64 + 64 + 22. A truncated stream leaves the loop asking for more input and is refused
  // below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = chunk.data();
    size_t avail_out = chunk.size();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
  }
  // Released before the result is judged, so both returns below leave no decoder state behind.
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after the end of the stream make it damaged as well.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds ASCII capitals in text only; the suffix must be given in lower case or it cannot match a
// letter.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  auto tail = text.substr(text.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    size_t start = i;
    while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    // Trailing blanks bring start to the end of s; without this test they would add an empty word.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text. "%4" has size 2 and i + 2 is 2, so it is refused;
    // "%41" has size 3 and gives 4 * 16 + 1 = 65, "A".
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string content_type_for(std::string_view key, std::string_view bytes) {
  struct Signature {
    std::string_view magic;
    std::string_view type;
  };
  static constexpr std::array<Signature, 8> signatures{{
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"wOF2", "application/font-woff"},
      {"wOFF", "application/font-woff"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\xff\xd8\xff", "image/jpeg"},
      {"OggS", "audio/ogg"},
      {"ID3", "audio/mpeg"},
  }};
  for (const auto& s : signatures) {
    if (bytes.starts_with(s.magic)) return std::string(s.type);
  }
  // RIFF is a container for several formats: bytes 4 to 7 hold a size and bytes 8 to 11 name the
  // form, so both tags are needed.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WAVE") return "audio/wav";
  // An MPEG audio frame starts with eleven set bits: 0xff, then a byte such as 0xfb, where 0xfb &
  // 0xe0 is 0xe0. The casts matter because a signed char would hold 0xff as -1.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xff &&
      (static_cast<unsigned char>(bytes[1]) & 0xe0) == 0xe0)
    return "audio/mpeg";
  std::string_view head = trim(bytes.substr(0, 512));
  // A UTF-8 byte order mark is not blank, so trim stops at it; blanks after the mark need a second
  // trim.
  if (head.starts_with("\xef\xbb\xbf")) head = trim(head.substr(3));
  if (starts_with_ci(head, "<!doctype html") || starts_with_ci(head, "<html")) return "text/html";

  struct Extension {
    std::string_view suffix;
    std::string_view type;
  };
  static constexpr std::array<Extension, 16> extensions{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".txt", "text/plain"},
      {".md", "text/markdown"},
  }};
  for (const auto& e : extensions) {
    if (ends_with_ci(key, e.suffix)) return std::string(e.type);
  }
  return "application/octet-stream";
}

std::optional<AssetReply> resolve_asset_request(const EmbeddedAssetSource& source, std::string_view path) {
  // Cut before decoding, so that an escaped "%3F" or "%23" stays part of the file name.
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.ends_with('/')) path.remove_suffix(1);
  auto decoded = percent_decode(path);
  // A malformed escape ends the request here, without the fallback to index.html.
  if (!decoded) return std::nullopt;
  std::string name = std::move(*decoded);
  if (name.starts_with('/')) name.erase(0, 1);
  if (name.empty()) name = "index.html";

  // Tried in this order, so "/about/" becomes "about", then "about.html", "about/index.html" and
  // finally the root page. A stream that fails to decode also moves on to the next candidate.
  const std::array<std::string, 4> candidates{name, name + ".html", name + "/index.html", "index.html"};
  for (const auto& candidate : candidates) {
    auto bytes = source.get(candidate);
    if (!bytes) continue;
    AssetReply reply;
    reply.key = "/" + candidate;
    reply.content_type = content_type_for(reply.key, *bytes);
    reply.is_html = ends_with_ci(reply.key, ".html") || ends_with_ci(reply.key, ".htm");
    // Moved last, since content_type_for still reads the bytes above.
    reply.body = std::move(*bytes);
    return reply;
  }
  return std::nullopt;
}

std::string merge_csp(std::string_view configured, const std::vector<CspHash>& hashes) {
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> directives;
  size_t start = 0;
  // The bound includes the size itself: a policy that is empty or ends in ";" yields one last
  // empty piece, which has no tokens and is dropped.
  while (start <= configured.size()) {
    size_t end = configured.find(';', start);
    if (end == std::string_view::npos) end = configured.size();
    auto tokens = split_ws(configured.substr(start, end - start));
    if (!tokens.empty()) {
      Directive d{tokens.front(), {tokens.begin() + 1, tokens.end()}};
      directives.push_back(std::move(d));
    }
    start = end + 1;
  }

  auto add = [&](std::string_view directive_name, CspHash::Kind kind) {
    std::vector<std::string> wanted;
    for (const auto& h : hashes) {
      if (h.kind == kind) wanted.push_back(h.source);
    }
    // Without hashes of this kind the directive stays as configured: neither it nor 'self' is
    // added.
    if (wanted.empty()) return;
    // Extends the first directive of that name, the one browsers honour when a policy repeats a
    // name.
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const Directive& d) { return d.name == directive_name; });
    if (it == directives.end()) {
      directives.push_back({std::string(directive_name), {}});
      // push_back may move the vector's storage, so the iterator is taken anew.
      it = directives.end() - 1;
    }
    if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
      it->sources.push_back("'self'");
    it->sources.insert(it->sources.end(), wanted.begin(), wanted.end());
  };
  // With "default-src 'self'" and one script hash H, the result is "default-src 'self'; script-src
  // 'self' H".
  add("script-src", CspHash::Kind::script);
  add("style-src", CspHash::Kind::style);

  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

}  // namespace brisel::desktop
