/*
 * Checks how embedded, Brotli-compressed front-end files are served: finding the file for a
 * request path, choosing its content type, and merging script and style hashes into a content
 * security policy. The fixture compresses small texts into a table of its own, so the lookup tests
 * run through real decompression without the built front end. Content types and policy merging are
 * tested directly on strings.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/assets.hpp"

namespace brisel::desktop {
namespace {

// Compresses text into the form the asset table stores. The size variable is both input and
// output: it holds the buffer's capacity before the call and the number of bytes written after it,
// which is why the buffer is shrunk to it at the end.
std::vector<std::uint8_t> brotli(const std::string& text) {
  size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<std::uint8_t> out(size);
  // EXPECT rather than ASSERT, because a fatal gtest assertion can be used only in a function that
  // returns void. 5 is the quality and 22 the window size in bits.
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A small table: a page, a script, a page reached without ".html", a folder index, and a
// script whose stream is damaged.
class AssetTable : public ::testing::Test {
 protected:
  // Appends to both vectors together, since a key and its compressed body are matched by index.
  void add(std::string key, const std::string& body) {
    blobs_.push_back(brotli(body));
    keys_.push_back(std::move(key));
  }
  // Meant to be called once per test: a second call would append the same keys again.
  EmbeddedAssetSource make(bool with_index = true) {
    if (with_index) add("/index.html", "<!doctype html><title>home</title>");
    add("/app.js", "console.log(1)");
    add("/docs.html", "<!doctype html><title>docs</title>");
    add("/guide/index.html", "<!doctype html><title>guide</title>");
    keys_.push_back("/broken.js");
    // Pushed as raw bytes past brotli(), so the entry exists in the table but cannot be decoded.
    blobs_.push_back({0x1b, 0xff, 0x00, 0x12});
    std::vector<EmbeddedAsset> assets;
    // Runs after the last push, so neither vector reallocates once entries have been built from
    // its elements.
    for (size_t i = 0; i < keys_.size(); ++i) assets.push_back({keys_[i], blobs_[i]});
    // The first hash list applies to all pages, the second adds hashes for one page by its key.
    return EmbeddedAssetSource(std::move(assets), {{CspHash::Kind::script, "'sha256-A='"}},
                               {{"/docs.html", {{CspHash::Kind::script, "'sha256-D='"}}}});
  }
  std::vector<std::string> keys_;
  std::vector<std::vector<std::uint8_t>> blobs_;
};

TEST_F(AssetTable, RequestPathsResolveThroughTheFallbacks) {
  auto source = make();
  // Query, fragment and a trailing slash are dropped and escapes decoded (%61 is "a"). The path is
  // then tried as it stands, with ".html", and with "/index.html"; if none of these exists, the
  // root page answers.
  struct Case {
    std::string path;
    std::string key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html?frontend-build=3B4F", "/index.html"},
      {"/app.js#top", "/app.js"},
      {"/%61pp.js", "/app.js"},
      {"/docs", "/docs.html"},
      {"/docs/", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/no/such/file.png", "/index.html"},
      {"/broken.js", "/index.html"},  // a damaged stream counts as absent
      {"/APP.JS", "/index.html"},     // exact, case-sensitive keys
  };
  for (const auto& c : cases) {
    auto reply = resolve_asset_request(source, c.path);
    // The reply must exist before its key is read.
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->key, c.key) << c.path;
  }
  auto script = resolve_asset_request(source, "/app.js");
  EXPECT_EQ(script->body, "console.log(1)");
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_FALSE(script->is_html);
  EXPECT_TRUE(resolve_asset_request(source, "/")->is_html);
  // Unlike an unknown path, this gets no reply at all, even though the table has a root page to
  // fall back on.
  EXPECT_FALSE(resolve_asset_request(source, "/bad%2")) << "a malformed escape is not a path";
}

TEST_F(AssetTable, WithoutAnIndexPageAMissingPathFails) {
  auto source = make(false);
  EXPECT_FALSE(resolve_asset_request(source, "/missing"));
  // The ".html" fallback still works, so it does not depend on the root page.
  EXPECT_TRUE(resolve_asset_request(source, "/docs"));
}

TEST_F(AssetTable, LookupAddsTheLeadingSlashAndPagesGetGlobalThenOwnHashes) {
  auto source = make();
  EXPECT_EQ(source.get("app.js"), source.get("/app.js"));
  EXPECT_FALSE(source.get("/broken.js"));
  EXPECT_EQ(source.csp_hashes("/docs.html"),
            (std::vector<CspHash>{{CspHash::Kind::script, "'sha256-A='"}, {CspHash::Kind::script, "'sha256-D='"}}));
  // Without an entry of its own, a page gets just the global hash.
  EXPECT_EQ(source.csp_hashes("/index.html").size(), 1u);
}

TEST(AssetContentType, SignatureFirstThenExtension) {
  // The WAV row passes its length of 16 because its bytes contain NULs, where a string built from
  // a plain literal would stop. The WOFF2 and Ogg rows do stop there, leaving their four-letter
  // signatures. A fragment without a doctype is typed by its extension, and unknown bytes with no
  // extension become application/octet-stream.
  struct Case {
    std::string key;
    std::string bytes;
    std::string type;
  } cases[] = {
      {"/brisel-icon.png", "\x89PNG\r\n\x1a\n....", "image/png"},
      {"/fonts/PretendardVariable.woff2", "wOF2\x00\x01", "application/font-woff"},
      {"/asset.js", "\x89PNG\r\n\x1a\nxx", "image/png"},  // the bytes win over the name
      {"/page.txt", "<!DOCTYPE html><html>", "text/html"},
      {"/index.html", "<div>fragment</div>", "text/html"},
      {"/assets/client-AbCdEf12.js", "export{}", "text/javascript"},
      {"/assets/client-AbCdEf12.css", "body{}", "text/css"},
      {"/song.wav", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "audio/wav"},
      {"/song.ogg", "OggS\0", "audio/ogg"},
      {"/fonts/README.md", "# notice", "text/markdown"},
      {"/blob", "\x01\x02", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.key, c.bytes), c.type) << c.key;
}

TEST(CspMerge, AddsOneScriptDirectiveWithSelfAndTheHashesInOrder) {
  const std::string configured =
      "default-src 'self' ipc: http://ipc.localhost; style-src 'self' 'unsafe-inline'; img-src 'self' asset: "
      "http://asset.localhost; media-src 'self' asset: http://asset.localhost";
  std::vector<CspHash> hashes{{CspHash::Kind::script, "'sha256-C='"},
                              {CspHash::Kind::script, "'sha256-L='"},
                              {CspHash::Kind::script, "'sha256-W='"}};
  // The configured policy has no script-src, so a new directive is appended and the existing text
  // stays unchanged.
  EXPECT_EQ(merge_csp(configured, hashes), configured + "; script-src 'self' 'sha256-C=' 'sha256-L=' 'sha256-W='");
  EXPECT_EQ(merge_csp(configured, {}), configured) << "no hash, no script directive";

  // An existing directive is extended in place: 'self' is added when missing and not repeated when
  // present, and the spacing around ";" is normalised. A style hash goes to style-src instead.
  struct Case {
    std::string configured;
    std::vector<CspHash> hashes;
    std::string expected;
  } cases[] = {
      {"script-src https://cdn", {{CspHash::Kind::script, "'sha256-X='"}}, "script-src https://cdn 'self' 'sha256-X='"},
      {"default-src 'none';script-src 'self'  ",
       {{CspHash::Kind::script, "'sha256-X='"}},
       "default-src 'none'; script-src 'self' 'sha256-X='"},
      {"style-src 'self'", {{CspHash::Kind::style, "'sha256-S='"}}, "style-src 'self' 'sha256-S='"},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_csp(c.configured, c.hashes), c.expected) << c.configured;
}

}  // namespace
}  // namespace brisel::desktop
