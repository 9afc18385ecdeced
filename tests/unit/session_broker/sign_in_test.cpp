// The pure parts of browser sign-in and of the broker's set-up: the callback, its page, the
// re-authentication actions, credential names, the origin check and random tokens.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "session_broker/sign_in.hpp"

namespace {

using namespace brisel::session_broker;

TEST(DeviceLabel, NamesThePlatformAndTheMachineWithinItsBounds) {
  const std::string long_name(100, 'h');
  // 64 two-byte characters: the cut must fall between two of them.
  std::string wide;
  // Each character takes two bytes, 128 in all, so the label expected below keeps 64 bytes, which
  // is 32 whole characters.
  for (int i = 0; i < 64; ++i) wide += "\xc3\xa9";
  struct Case {
    std::string host;
    std::string label;
  };
  // A host that is empty or blank drops the parentheses too. Control characters, here the line
  // feed and 0x7f, are removed and the rest of the name is kept.
  const Case cases[] = {
      {"studio-pc", "Linux desktop (studio-pc)"},
      {"", "Linux desktop"},
      {"  ", "Linux desktop"},
      {"bad\nname\x7f", "Linux desktop (badname)"},
      {long_name, "Linux desktop (" + std::string(64, 'h') + ")"},
      {wide, "Linux desktop (" + wide.substr(0, 64) + ")"},
  };
  for (const auto& c : cases) {
    const std::string label = desktop_device_label(c.host);
    EXPECT_EQ(label, c.label) << c.host;
    // The bound is met exactly by the long name: 15 bytes of "Linux desktop (", 64 of host and the
    // closing parenthesis make 80.
    EXPECT_LE(label.size(), 80u) << c.host;
  }
  EXPECT_NE(desktop_device_label("a"), desktop_device_label("b")) << "two machines read apart";
}

TEST(LoopbackCallback, Table) {
  const std::string s = "st4te";
  struct Case {
    std::string target;
    const char* result;  // the code, or the failure code after "!"
    bool reports_error;
  };
  // The order of checks shows in the codes. A wrong path fails as invalid before the state is
  // looked at, as /favicon.ico has none and is still not a mismatch. The state comes before the
  // error parameter, so an error without a state is a mismatch. Repeated parameters are refused
  // even when their values agree. In the decoded code, %2B becomes a plus and a bare plus becomes
  // a space.
  const Case cases[] = {
      {"/oauth/callback?code=abc&state=st4te", "abc", false},
      {"/oauth/callback?state=st4te&code=a%2Bb+c", "a+b c", false},
      {"/oauth/callback?error=access_denied&state=st4te", "!invalid_loopback_callback", true},
      {"/oauth/callback?error=access_denied", "!state_mismatch", true},
      {"/oauth/callback?code=abc&state=other", "!state_mismatch", false},
      {"/oauth/callback?code=abc&code=abc&state=st4te", "!invalid_loopback_callback", false},
      {"/oauth/callback?code=abc&state=st4te&state=st4te", "!invalid_loopback_callback", false},
      {"/oauth/callback?code=&state=st4te", "!invalid_loopback_callback", false},
      {"/oauth/callback/?code=abc&state=st4te", "!invalid_loopback_callback", false},
      {"/oauth/callback?code=abc&state=st4te#x", "!invalid_loopback_callback", false},
      {"/favicon.ico", "!invalid_loopback_callback", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto code = parse_loopback_callback(c.target, s);
    // The mark only tells failures from codes in the table; adding 1 to the pointer skips it
    // before the comparison.
    if (c.result[0] == '!') {
      ASSERT_FALSE(code);
      EXPECT_EQ(code.error().code, c.result + 1);
    } else {
      ASSERT_TRUE(code);
      EXPECT_EQ(*code, c.result);
    }
    // This check sees the target alone and not the expected state, so it is true even where the
    // parse reports a mismatch. It must not be read as proof that the state matched.
    EXPECT_EQ(callback_reports_error(c.target), c.reports_error);
  }
}

TEST(LoopbackCallback, ReplyHeadersAndPages) {
  const std::string ok = render_callback_response(CallbackPage::completed);
  // The head stops before the blank line, so its last header has no line end here. The
  // Content-Length search below includes one and therefore fails if that header comes last.
  const std::string head = ok.substr(0, ok.find("\r\n\r\n"));
  const std::string doc = ok.substr(ok.find("\r\n\r\n") + 4);
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 200 OK");
  // The length must count bytes, not characters: the title's middle dot alone takes two.
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(doc.size()) + "\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nContent-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; img-src data:; "
                      "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"),
            std::string::npos);
  EXPECT_NE(doc.find("<title>Signed in \xc2\xb7 Brisel</title>"), std::string::npos);
  EXPECT_NE(doc.find("data-tone=\"success\""), std::string::npos);
  const std::string cancelled = render_callback_response(CallbackPage::cancelled);
  EXPECT_EQ(cancelled.substr(0, cancelled.find("\r\n")), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(cancelled.find("<h1>Sign-in cancelled or expired</h1>"), std::string::npos);
  EXPECT_NE(render_callback_response(CallbackPage::unverified).find("The secure return could not be verified."),
            std::string::npos);
}

TEST(ReauthenticationActions, Table) {
  // An action is either a fixed word or a prefix with an identifier after the colon. Underscores
  // and hyphens are allowed in the identifier.
  for (const std::string action :
       {"revoke_all", "request_deletion", "link:alpha", "unlink:beta_2", "revoke_device:dev-01"})
    EXPECT_TRUE(validate_reauthentication_action(action)) << action;
  // Case and trailing blanks count, the identifier may not be empty or hold a dot, and one of 129
  // characters is too long.
  for (const std::string& action : std::vector<std::string>{"REVOKE_ALL", "revoke_all ", "link:", "unlink:a.b", "",
                                                            "Link:alpha", "revoke_device:" + std::string(129, 'x')})
    EXPECT_EQ(validate_reauthentication_action(action).error().code, "invalid_reauthentication_action") << action;
}

TEST(CredentialNames, NoEmptyPartsOrSeparators) {
  // The parts are joined with slashes, so a separator inside an id would shift the parts that
  // follow it. The backslash is refused as well.
  EXPECT_EQ(*refresh_credential_target("production", "d1", "s1"), "brisel/production/refresh/d1/s1");
  for (auto [device, session] : {std::pair{"", "s"}, std::pair{"d/x", "s"}, std::pair{"d", "s\\x"}})
    EXPECT_EQ(refresh_credential_target("production", device, session).error().code, "identity_protocol_failure");
}

TEST(BuiltInOrigin, OnlyAnHttpsOrigin) {
  struct Case {
    const char* text;
    const char* origin;  // nullptr: refused
  };
  // Accepted text is normalised: the host becomes lower case, the default port 443 disappears,
  // 8443 stays, and a lone trailing slash is dropped. A longer path, a query, a fragment or user
  // information is refused, not trimmed off.
  for (const Case& c :
       {Case{"https://svc.example", "https://svc.example"},
        Case{"https://svc.example:8443/", "https://svc.example:8443"},
        Case{"https://SVC.example:443", "https://svc.example"}, Case{"https://svc.example/api", nullptr},
        Case{"http://svc.example", nullptr}, Case{"https://u:p@svc.example", nullptr},
        Case{"https://svc.example/?q", nullptr}, Case{"https://svc.example/#f", nullptr}, Case{"not a url", nullptr}}) {
    SCOPED_TRACE(c.text);
    auto origin = validate_origin(c.text);
    if (!c.origin) {
      EXPECT_EQ(origin.error(), failures::production_configuration_required());
    } else {
      ASSERT_TRUE(origin);
      EXPECT_EQ(origin->origin(), c.origin);
    }
  }
}

TEST(RandomTokens, FortyThreeUrlSafeCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string t = random_url_token(32);
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding, and
    // an "=" would also fail the alphabet check.
    EXPECT_EQ(t.size(), 43u);
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(t);
  }
  // The set merges equal tokens, so a single repeat among the eight would lower its size.
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
