// The URL parser against Node's built-in URL (the WHATWG parser of a current engine) on one
// table of inputs, plus the parts that the handoff links and origin checks read.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/url.hpp"
#include "platform/process.hpp"

namespace {

using brisel::url::parse;

const std::vector<std::string> cases = {
    // deep links and other non-special schemes
    "brisel://handoff/BH1-ABCD-EFGH-JKLM-NPQR",
    "  BRISEL://handoff/bh1-abcd-efgh-jklm-npqr \t",
    "brisel://HANDOFF/x",
    "brisel://user:pw@handoff:80/x?#",
    "brisel://handoff/a/",
    "brisel://handoff",
    "brisel://handoff/a b",
    "brisel://handoff/%41",
    "brisel:/x",
    "brisel:///x",
    "brisel://h/a%2fb/..",
    "brisel://h/./a/../b",
    "brisel://h\\x",
    "brisel://[::1]/x",
    "brisel://h/p?q='x'#f",
    "brisel:x y?z",
    "bri\nsel://h\t/x",
    "mailto:a b@c",
    "a:",
    // special schemes: hosts, ports, paths
    "https://EXAMPLE.com",
    "https://example.com:443/a/./b/../c",
    "https://example.com/%2e%2E/x",
    "http://ex%41mple.com/",
    "https://a b.com/",
    "https://h\\x\\y",
    "https://example.com/^{}`\"<> ?q='x'#f `",
    "http://a:b@c:@d/",
    "https://@x/",
    "http://x:65536/",
    "http://x:65535",
    "ws://h:80/",
    "wss://h:443",
    "ftp://h:21/",
    "https:example.com/x",
    "https:///x",
    // IPv4 and IPv6
    "http://0x7f.1/",
    "http://%30x7f.1",
    "http://1.2.3.4.5/",
    "http://999999999999/",
    "http://4294967295/",
    "http://192.168.0.1./",
    "http://[::1]:8080/x",
    "http://[1:0:0:0:0:0:0:1]/",
    "http://[::ffff:192.168.0.1]/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[::1::2]/",
    "http://[0:0:1:0:0:0:0:1]/",
    // file URLs
    "file:///C|/x/../..",
    "file://localhost/etc",
    "file:/a/b",
    "file://host/share/x",
    // failures
    "",
    "1a:b",
    "//no-scheme",
    "https://",
};

}  // namespace

TEST(Url, MatchesNodeOnTheTable) {
  const std::filesystem::path node = "/usr/bin/node";
  // GTEST_SKIP returns from the test body, so a machine without Node reports a skip, not a
  // failure.
  if (!std::filesystem::exists(node)) GTEST_SKIP() << "node is not installed";
  // With "-e" there is no script file, so process.argv[1] is the first argument after the script.
  // The catch inside map turns a refused input into one { ok: false } element, which keeps the
  // results in step with the inputs.
  const std::string script = R"(
    const cases = JSON.parse(process.argv[1]);
    const out = cases.map((c) => {
      try {
        const u = new URL(c);
        return { ok: true, href: u.href, protocol: u.protocol, username: u.username, password: u.password,
                 hostname: u.hostname, port: u.port, pathname: u.pathname };
      } catch (e) { return { ok: false }; }
    });
    process.stdout.write(JSON.stringify(out));)";
  // The whole table travels as a single JSON argument, so spaces, quotes, tabs and the newline
  // inside "bri\nsel" arrive unchanged.
  brisel::platform::Command command{
      node, {"-e", script, nlohmann::json(cases).dump()}, brisel::platform::Environment::current(), std::nullopt};
  auto run = brisel::platform::run_process(command);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  ASSERT_EQ(run->exit_code, 0) << run->stderr_bytes;
  auto expected = nlohmann::json::parse(run->stdout_bytes);
  // The loop below pairs results with inputs by index alone, and indexing past the end of a const
  // JSON array is undefined, so the sizes must agree first.
  ASSERT_EQ(expected.size(), cases.size());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("input: " + cases[i]);
    const auto& want = expected[i];
    auto got = parse(cases[i]);
    // Both parsers must agree on accepting or refusing before any part is compared. A refused
    // element has no "href" or other parts to read.
    ASSERT_EQ(got.has_value(), want["ok"].get<bool>());
    if (!got) continue;
    EXPECT_EQ(got->href(), want["href"].get<std::string>());
    // The URL class includes the colon in protocol ("https:"), while scheme is stored without it.
    EXPECT_EQ(got->scheme + ":", want["protocol"].get<std::string>());
    EXPECT_EQ(got->username, want["username"].get<std::string>());
    EXPECT_EQ(got->password, want["password"].get<std::string>());
    // hostname is "" both for a missing host and for an empty one, so the two are folded together
    // here; the next test tells them apart.
    EXPECT_EQ(got->host.value_or(""), want["hostname"].get<std::string>());
    EXPECT_EQ(got->port ? std::to_string(*got->port) : "", want["port"].get<std::string>());
    EXPECT_EQ(got->pathname(), want["pathname"].get<std::string>());
  }
}

TEST(Url, KeepsTheDistinctionsNodeFlattens) {
  // Node reports an empty search or hash as "" whether the "?" or "#" was there or not; the
  // parser keeps them apart, and tells a missing host from an empty one.
  auto bare = parse("brisel://h/x?#");
  ASSERT_TRUE(bare);
  // Comparing with an optional that holds "" checks that the query is present and empty. A plain
  // truth test would pass for a query of any length.
  EXPECT_EQ(bare->query, std::optional<std::string>(""));
  EXPECT_EQ(bare->fragment, std::optional<std::string>(""));
  auto none = parse("brisel://h/x");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->query);
  EXPECT_FALSE(none->fragment);

  // One slash starts a path with no authority, so there is no host. Three slashes give an
  // authority of zero length, so the host is present and empty.
  EXPECT_FALSE(parse("brisel:/x")->host);
  EXPECT_EQ(parse("brisel:///x")->host, std::optional<std::string>(""));
  // Nothing after "mailto:" starts with a slash, so the rest is one opaque string and not a list
  // of segments.
  EXPECT_TRUE(parse("mailto:x")->opaque_path);

  auto segments = parse("brisel://h/a/b/");
  ASSERT_TRUE(segments);
  // A trailing slash is kept as a final empty segment, which is how "/a/b/" stays distinct from
  // "/a/b".
  EXPECT_EQ(segments->path, (std::vector<std::string>{"a", "b", ""}));
}

// The first literal is split in two because a hex escape runs on through every hex digit after it,
// and the "c" of "cher" is one.
TEST(Url, RefusesWhatItDoesNotSupport) {
  // Internationalised domains need IDNA, and input must be UTF-8.
  EXPECT_FALSE(
      parse("https://b\xC3\xBC"
            "cher.example/"));
  // The byte 0xFF cannot occur in UTF-8, so this input fails even though the scheme is
  // non-special.
  EXPECT_FALSE(parse("brisel://h/\xFF"));
  // A non-special host may hold non-ASCII text; it is percent-encoded.
  EXPECT_EQ(parse("brisel://h\xC3\xBC/x")->host, std::optional<std::string>("h%C3%BC"));
}

TEST(Url, ResolvesReferencesAsNodeDoes) {
  const std::filesystem::path node = "/usr/bin/node";
  if (!std::filesystem::exists(node)) GTEST_SKIP() << "node is not installed";
  const std::vector<std::pair<std::string, std::string>> refs = {
      {"/v1/updates/desktop/windows/x86_64/nsis/{{current_version}}", "https://updates.example/"},
      {"/v1/x", "https://u:p@Host.example:8443/a/b?q#f"},
      {"c/../d", "https://h/a/b"},
      {"./c", "https://h/a/b/"},
      {"../../../x", "https://h/a/b"},
      {"?y", "https://h/a/b?x#f"},
      {"#g", "https://h/a/b?x#f"},
      {"", "https://h/a/b?x#f"},
      {"//other:81/p", "https://h/a"},
      {"\\\\other\\p", "https://h/a"},
      {"\\p\\q", "https://h/a"},
      {"https:rel", "https://h/a/b"},
      {"https://abs.example/x", "https://h/a"},
      {"http:x", "https://h/a"},
      {"brisel://handoff/x", "https://h/a"},
      {"x y", "https://h/a"},
      {" \t/a\nb ", "https://h/"},
      {"x", "brisel://h/a/b"},
      {"/x", "brisel:/a/b"},
      {"#f", "mailto:a@b"},
      {"x", "mailto:a@b"},
      {"//", "https://h/"},
  };
  // A pair that Node refuses becomes null, so it keeps its place in the output and can be told
  // from a resolved string.
  const std::string script = R"(
    const refs = JSON.parse(process.argv[1]);
    const out = refs.map(([r, b]) => { try { return new URL(r, b).href; } catch (e) { return null; } });
    process.stdout.write(JSON.stringify(out));)";
  nlohmann::json table = nlohmann::json::array();
  // Each pair is added as a two-element array, the form that the script takes apart as [r, b].
  for (const auto& [r, b] : refs) table.push_back({r, b});
  brisel::platform::Command command{
      node, {"-e", script, table.dump()}, brisel::platform::Environment::current(), std::nullopt};
  auto run = brisel::platform::run_process(command);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  ASSERT_EQ(run->exit_code, 0) << run->stderr_bytes;
  auto expected = nlohmann::json::parse(run->stdout_bytes);
  for (std::size_t i = 0; i < refs.size(); ++i) {
    SCOPED_TRACE(refs[i].first + " against " + refs[i].second);
    auto base = parse(refs[i].second);
    // Bases must parse by themselves, so a mismatch below comes from resolve or from href.
    ASSERT_TRUE(base);
    auto got = brisel::url::resolve(refs[i].first, *base);
    if (expected[i].is_null()) {
      // The message is evaluated only when the expectation fails, that is when got holds a URL, so
      // reading href() there is valid.
      EXPECT_FALSE(got) << got->href();
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->href(), expected[i].get<std::string>());
    }
  }
}
