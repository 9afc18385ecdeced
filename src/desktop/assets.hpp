#pragma once
// The embedded front end: a read-only table of brotli-compressed files with the
// content-security-policy hashes that travel with it, and the rules by which the app scheme
// answers a page request from it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisel::desktop {

struct CspHash {
  enum class Kind { script, style };
  Kind kind = Kind::script;
  std::string source;  // "'sha256-<base64>'"
  friend bool operator==(const CspHash&, const CspHash&) = default;
};

struct EmbeddedAsset {
  std::string_view key;                  // "/assets/client-XXXXXXXX.js"
  std::span<const std::uint8_t> brotli;  // the file as one brotli stream
};

class EmbeddedAssetSource {
 public:
  EmbeddedAssetSource() = default;
  // `assets` need not be sorted; lookups use a sorted copy of the index.
  EmbeddedAssetSource(std::vector<EmbeddedAsset> assets, std::vector<CspHash> script_hashes,
                      std::vector<std::pair<std::string, std::vector<CspHash>>> page_script_hashes);

  // The decoded bytes of an asset. A key without its leading "/" is looked up with it. The
  // stream is decoded on every call; a stream that fails to decode counts as absent.
  std::optional<std::string> get(std::string_view key) const;
  bool contains(std::string_view key) const;

  // Hashes that apply to an HTML page: every global script hash, then the page's own.
  std::vector<CspHash> csp_hashes(std::string_view html_key) const;

  std::vector<std::string_view> keys() const;
  const std::vector<CspHash>& script_hashes() const { return script_hashes_; }

 private:
  const EmbeddedAsset* find(std::string_view key) const;

  std::vector<EmbeddedAsset> assets_;  // sorted by key
  std::vector<CspHash> script_hashes_;
  std::vector<std::pair<std::string, std::vector<CspHash>>> page_script_hashes_;
};

// Decodes one complete brotli stream; nothing on a damaged or truncated stream.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stream);

// The answer of the app scheme to one request path.
struct AssetReply {
  std::string key;   // the asset that answered, with its leading "/"
  std::string body;  // decoded bytes
  std::string content_type;
  bool is_html = false;
};

// Resolves a request path (query and fragment already removed or not; both are ignored) by
// the fallbacks: the path, the path + ".html", the path + "/index.html", then "index.html".
// Nothing only when all four are absent.
std::optional<AssetReply> resolve_asset_request(const EmbeddedAssetSource& source, std::string_view path);

// Content type from the bytes' signature, otherwise from the file extension.
std::string content_type_for(std::string_view key, std::string_view bytes);

// Adds the hashes of a page to a configured policy: "script-src" (or "style-src") is created
// when missing, gains "'self'" when it lacks it, then the hashes in order. Directives keep
// their order and are joined with "; ".
std::string merge_csp(std::string_view configured, const std::vector<CspHash>& hashes);

// Percent-decodes a URL path; nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace brisel::desktop
