// The client's context and the front end embedded in this build.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <set>

#include "brisel/frontend_assets.hpp"
#include "client_context.hpp"
#include "desktop/context_thread.hpp"

namespace brisel::client {
namespace {

// Builds a CSP source expression, the Base64 form of the SHA-256 digest inside single quotes. The
// 32 digest bytes become 44 characters plus a terminating NUL, which fits the 64-byte buffer; the
// returned count leaves out the NUL.
std::string csp_hash_of(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

// The value of the attribute that follows `prefix` in `html` when it is a tagged build file
// name ("<name>-" + 8 characters + extension), else empty.
std::string tagged_reference(const std::string& html, const std::string& prefix, const std::string& name,
                             const std::string& extension) {
  auto at = html.find(prefix);
  if (at == std::string::npos) return {};
  // The prefix has to include the opening quote of the attribute, so that the value starts right
  // after it and ends at the next quote.
  auto start = at + prefix.size();
  auto end = html.find('"', start);
  std::string value = html.substr(start, end - start);
  std::string head = "/assets/" + name + "-";
  // The exact length forces a tag of eight characters: "/assets/client-" has 15, so a ".js" name
  // must have 15 + 8 + 3 = 26. It also makes the substr below stay within the value.
  if (!value.starts_with(head) || !value.ends_with(extension) || value.size() != head.size() + 8 + extension.size())
    return {};
  std::string tag = value.substr(head.size(), 8);
  // The cast is needed because std::isalnum is undefined for negative char values.
  bool ok = std::all_of(tag.begin(), tag.end(),
                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
  return ok ? value : std::string();
}

TEST(EmbeddedFrontEnd, HoldsThePageItsScriptsFontAndIconWithOneHashPerScript) {
  auto assets = frontend::embedded_assets();
  std::vector<std::string> scripts;
  for (auto key : assets.keys()) {
    EXPECT_TRUE(assets.get(key)) << key << " must decode";
    // Scripts are collected in the order of keys(), which the comparison by index below relies on.
    if (key.ends_with(".js")) scripts.emplace_back(key);
  }
  // Fatal, because the loop indexes both lists with the same i.
  ASSERT_EQ(assets.script_hashes().size(), scripts.size());
  // The hash is taken over the decoded script, so hash i must belong to the i-th ".js" key. A
  // different order in either list fails here even when the hashes themselves are right.
  for (size_t i = 0; i < scripts.size(); ++i)
    EXPECT_EQ(assets.script_hashes()[i].source, csp_hash_of(*assets.get(scripts[i]))) << scripts[i];
  EXPECT_EQ(assets.csp_hashes("/index.html"), assets.script_hashes()) << "the page has no inline script";

  auto index = assets.get("/index.html");
  ASSERT_TRUE(index);
  auto script = tagged_reference(*index, "<script type=\"module\" crossorigin src=\"", "client", ".js");
  ASSERT_FALSE(script.empty()) << *index;
  EXPECT_TRUE(assets.contains(script));
  auto shared = tagged_reference(*index, "rel=\"modulepreload\" crossorigin href=\"", "window", ".js");
  EXPECT_TRUE(assets.contains(shared)) << *index;
  auto style = tagged_reference(*index, "rel=\"stylesheet\" crossorigin href=\"", "client", ".css");
  EXPECT_TRUE(assets.contains(style)) << *index;
  // The font comes as the interface face (Latin text and the pages' own texts) and the published
  // subsets, each declared with its characters by a style sheet of the page; what the first
  // script's texts need is asked for while the head is read, in the CORS mode of the style
  // sheet's request: the interface face, and no subset for plain text.
  auto links_of = [](const std::string& text, const std::string& lead, char end = '"') {
    std::vector<std::string> found;
    for (auto at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
      auto start = at + lead.size();
      found.push_back(text.substr(start, text.find(end, start) - start));
    }
    return found;
  };
  auto preloaded = links_of(*index, "<link rel=\"preload\" href=\"");
  ASSERT_FALSE(preloaded.empty()) << *index;
  // Looks for the complete tag ending, since a preload whose type or CORS mode differs from the
  // later font request would not be reused.
  for (const auto& font : preloaded)
    EXPECT_NE(index->find("href=\"" + font + "\" as=\"font\" type=\"font/woff2\" crossorigin>"), std::string::npos)
        << font;
  // Sets, because a font may be named by more than one rule or sheet, and so that the comparison
  // ignores order.
  std::set<std::string> declared;
  for (const auto& sheet : links_of(*index, "<link rel=\"stylesheet\" crossorigin href=\""))
    for (const auto& font : links_of(*assets.get(sheet), "src:url(", ')')) declared.insert(font);
  std::set<std::string> embedded;
  for (auto key : assets.keys())
    if (key.ends_with(".woff2")) embedded.emplace(key);
  EXPECT_GT(embedded.size(), 1u);
  EXPECT_EQ(declared, embedded) << "every subset is declared, and every declared one is there";
  for (const auto& font : embedded) EXPECT_TRUE(assets.get(font)->starts_with("wOF2")) << font;
  for (const auto& font : preloaded) EXPECT_TRUE(embedded.contains(font)) << font;
  // Together with the containment check above, this means that at least one embedded font is not
  // preloaded.
  EXPECT_LT(preloaded.size(), embedded.size()) << "Korean text's subsets wait until a page shows it";
  EXPECT_EQ(preloaded, std::vector<std::string>{"/fonts/BriselInterface.woff2"}) << *index;

  EXPECT_TRUE(assets.contains("/fonts/OFL.txt"));
  EXPECT_TRUE(assets.contains("/fonts/README.md"));
  EXPECT_TRUE(assets.get("/brisel-icon.png")->starts_with("\x89PNG"));
  auto identity = frontend::build_identity();
  // 64 uppercase hexadecimal digits; the window address carries the same text as its query value.
  EXPECT_EQ(identity.size(), 64u);
  EXPECT_TRUE(std::all_of(identity.begin(), identity.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F');
  }));
}

TEST(ClientContext, DescribesTheHiddenFramelessMainWindowOnTheEmbeddedPage) {
  auto built = create_client_context();
  // Fatal, with the reason in the message, because the rest of the test reads the built context.
  ASSERT_TRUE(built) << built.error().message;
  const auto& ctx = *built;
  EXPECT_EQ(ctx.version, "0.1.7");
  EXPECT_EQ(ctx.package.version, "0.1.7");
  EXPECT_EQ(ctx.identifier, "app.brisel.client");
  // Exactly one window, checked before element 0 is used.
  ASSERT_EQ(ctx.windows.size(), 1u);
  const auto& w = ctx.windows[0];
  EXPECT_EQ(w.label, "main");
  // "index.html?frontend-build=" has 26 characters and the build identity 64, which makes 90.
  EXPECT_EQ(w.url.size(), 90u);
  EXPECT_EQ(w.url, "index.html?frontend-build=" + std::string(frontend::build_identity()));
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 900);
  EXPECT_EQ(w.min_height, 600);
  // No upper limit is set, unlike the minimum size.
  EXPECT_FALSE(w.max_width);
  // Pins the length of the policy, so an edit to its text that changes the length has to be
  // repeated here.
  EXPECT_EQ(ctx.csp.size(), 172u);
  EXPECT_FALSE(ctx.dev_url);
  // Looking up a label that was not configured gives a null pointer, so callers have to check it.
  EXPECT_EQ(ctx.window("launcher"), nullptr);
  EXPECT_EQ(ctx.sidecars, std::vector<std::string>{"binaries/brisel-engine"});
  // Fatal, since both entries are read by index, which also fixes their order.
  ASSERT_EQ(ctx.plugin_config.size(), 2u);
  EXPECT_EQ(ctx.plugin_config[0].first, "deep-link");
  EXPECT_EQ(ctx.plugin_config[1].first, "updater");
  // The version placeholder is still in the address at this point; it has not been replaced by the
  // client's version.
  EXPECT_NE(ctx.plugin_config[1].second.find("/v1/updates/desktop/windows/x86_64/nsis/{{current_version}}"),
            std::string::npos);
  ASSERT_TRUE(ctx.default_window_icon);
  // Four bytes per pixel, so 4096 bytes are 1024 pixels, as in a 32 by 32 icon.
  EXPECT_EQ(ctx.default_window_icon->rgba.size(), 4096u);
  // Adding or removing a permission changes this count, so the number has to be updated with the
  // set.
  EXPECT_EQ(ctx.permissions.allowed.size(), 99u);
}

TEST(ContextThread, RunsOnAnEightMebibyteStack) {
  // The callable runs on the new thread and its return value is handed back, so the stack size
  // measured is that of this thread and not of the test's own.
  auto size = desktop::run_on_large_stack<size_t>(
      [] {
        pthread_attr_t attr;
        // A GNU extension that fills attr with the actual attributes of a running thread. It may
        // allocate memory, hence the destroy call before returning.
        pthread_getattr_np(pthread_self(), &attr);
        size_t bytes = 0;
        pthread_attr_getstacksize(&attr, &bytes);
        pthread_attr_destroy(&attr);
        return bytes;
      },
      "stack-probe");
  ASSERT_TRUE(size);
  // At least the requested size, since the system may round a stack up.
  EXPECT_GE(*size, desktop::context_stack_bytes);
}

}  // namespace
}  // namespace brisel::client
