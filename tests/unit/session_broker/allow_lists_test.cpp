// The allow-lists of the native entries and the page facade, and the facade's secret filter.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session_broker/requests.hpp"

namespace {

using namespace brisel::session_broker;

// Serves the two tables whose checks give a plain yes or no. The facade table needs three outcomes
// and uses tuples instead.
struct Row {
  const char* method;
  const char* path;
  bool allowed;
};

// Method and path are judged together: DELETE passes for session s1 but not for "pending", which
// can only be read here.
TEST(NativeTransferAllowList, Table) {
  const std::string long_id(129, 'a');
  // The message query must be generation then after, each with a value and nothing added, so
  // swapping the two is refused. Artifact paths are open below their prefix, but the prefix must
  // end at a segment boundary, which is why /v1/artifactsX fails. They accept an escaped space,
  // while a render job id does not. Dot segments are refused raw, escaped once as %2E%2E and
  // escaped twice as %252e%252e.
  const Row rows[] = {
      {"GET", "/v1/p2p/sessions/s1/messages?generation=3&after=0", true},
      {"GET", "/v1/p2p/sessions/s1/messages?after=0&generation=3", false},
      {"GET", "/v1/p2p/sessions/s1/messages?generation=3&after=0&limit=5", false},
      {"GET", "/v1/p2p/sessions/s1/messages?generation=&after=1", false},
      {"POST", "/v1/p2p/sessions/s1/messages?generation=3&after=0", false},
      {"GET", "/v1/p2p/sessions/s1?generation=1&after=2", false},
      {"DELETE", "/v1/p2p/sessions/s1", true},
      {"DELETE", "/v1/p2p/sessions/pending", false},
      {"GET", "/v1/p2p/sessions/pending", true},
      {"POST", "/v1/p2p/sessions", true},
      {"POST", "/v1/p2p/sessions/s1/turn-credentials", true},
      {"GET", "/v1/render-jobs/job_01-A", true},
      {"GET", "/v1/render-jobs/job.1", false},
      {"POST", "/v1/render-jobs/j1/approve", false},
      {"GET", "/v1/render-jobs", false},
      {"PATCH", "/v1/execution-nodes/current", false},
      {"DELETE", "/v1/execution-nodes/current", true},
      {"POST", "/v1/execution-nodes/current/heartbeat", true},
      {"PUT", "/v1/artifacts", true},
      {"PUT", "/v1/artifacts/a1/parts/0", true},
      {"GET", "/v1/artifactsX", false},
      {"GET", "/v1/artifacts/../x", false},
      {"GET", "/v1/artifacts/%2E%2E/x", false},
      {"GET", "/v1/artifacts//x", false},
      {"GET", "/V1/artifacts", false},
      {"GET", "//v1/render-jobs", false},
      {"GET", "/v1/artifacts/a%20b", true},
      {"GET", "/v1/render-jobs/a%20b", false},
      {"POST", "/v1/handoffs", true},
      {"GET", "/v1/artifacts/..;/x", false},
      {"GET", "/v1/artifacts/%252e%252e/x", false},
      {"GET", "/v1/artifacts/a%00", false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(bool(authorize_native_transfer_request(r.method, r.path)), r.allowed) << r.method << " " << r.path;
  // The id is 129 letters, all of a kind that job ids accept, so its length is what gets it
  // refused.
  const std::string too_long = "/v1/render-jobs/" + long_id;
  EXPECT_FALSE(authorize_native_transfer_request("GET", too_long));
  EXPECT_EQ(authorize_native_transfer_request("GET", "/x").error(),
            SessionBrokerFailure("request_not_allowed", "This native transfer endpoint is not allowed."));
}

TEST(NodeOwnerAllowList, Table) {
  // This list differs from the native one in both directions: approving a job and listing all jobs
  // pass here and are refused there. Approve and reject need POST, and a query or an escaped
  // character in the job id is refused.
  const Row rows[] = {
      {"GET", "/v1/execution-nodes", true},         {"POST", "/v1/execution-nodes", false},
      {"GET", "/v1/execution-nodes/current", true}, {"GET", "/v1/render-jobs", true},
      {"POST", "/v1/render-jobs/j1/approve", true}, {"POST", "/v1/render-jobs/j1/reject", true},
      {"GET", "/v1/render-jobs/j1/approve", false}, {"POST", "/v1/render-jobs/j%201/approve", false},
      {"GET", "/v1/render-jobs?x=1", false},        {"POST", "/v1/render-jobs/j1/claim", false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(bool(check_node_owner_request(r.method, r.path)), r.allowed) << r.method << " " << r.path;
  // The message names the owner endpoint, which tells this refusal apart from the native transfer
  // one.
  EXPECT_EQ(check_node_owner_request("PUT", "/v1/render-jobs").error().message,
            "This Render Node owner endpoint is not allowed.");
}

// Two checks run in order. The path check looks at the path alone, and the matrix then decides
// whether the method fits that path. Lower-case "get" shows the split: it gets past the path check
// both times, then the matrix refuses it on /v1/account but not on /v1/people.
TEST(FacadeAllowList, PathsAndMethodMatrix) {
  // A device id of 128 characters passes and one of 129 does not. The longer one is refused by the
  // matrix, not the path check, so the length limit belongs to the matrix's own pattern.
  const std::string cap = "/v1/devices/" + std::string(128, 'd') + "/capability";
  const std::string cap_too_long = "/v1/devices/" + std::string(129, 'd') + "/capability";
  // A name may start with a dot, as in .hidden, but a ".." segment is refused. The escape %20
  // passes, while an escaped dot, backslash, percent sign, NUL or semicolon does not, and neither
  // does the cut-off escape %2.
  const std::vector<std::tuple<std::string, std::string, std::string>> rows{
      // method, path, expected: "" allowed, "path" refused by the path check, "matrix" by the matrix
      {"GET", "", "path"},
      {"GET", "v1/people", "path"},
      {"GET", "/v1/people", ""},
      {"GET", "/v1/people/", ""},
      {"GET", "/v1/peoplex", "path"},
      {"GET", "/V1/people", "path"},
      {"GET", "/v1/people/%2e%2e", "path"},
      {"GET", "/v1/people/%5C", "path"},
      {"GET", "/v1/people/a%20b", ""},
      {"GET", "/v1/people/../account", "path"},
      {"GET", "/v1/people/.hidden", ""},
      {"GET", "/v1/people?x", "path"},
      {"GET", "/v1/people#x", "path"},
      {"GET", "/v1/people\\x", "path"},
      {"PATCH", "/v1/people/requests/r1", ""},
      {"get", "/v1/people", ""},
      {"get", "/v1/account", "matrix"},
      {"PATCH", "/v1/devices/d1", "matrix"},
      {"GET", "/v1/devices/d1", "matrix"},
      {"GET", cap, ""},
      {"PUT", cap, ""},
      {"DELETE", cap, "matrix"},
      {"GET", cap_too_long, "matrix"},
      {"POST", "/v1/devices/d1/revoke", ""},
      {"POST", "/v1/auth/sessions/revoke-all", ""},
      {"DELETE", "/v1/auth/sessions/s1", ""},
      {"GET", "/v1/auth/sessions/s1", "matrix"},
      {"DELETE", "/v1/account/identity-links/i1", ""},
      {"GET", "/v1/handoff-preview", "matrix"},
      {"POST", "/v1/handoff-preview", ""},
      {"POST", "/v1/account/deletion", ""},
      {"GET", "/v1/auth/token", "path"},
      // Forms that other servers route elsewhere: a path parameter, a second decoding, a NUL,
      // full-width dots, a raw or escaped ";".
      {"PATCH", "/v1/people/..;/auth/token", "path"},
      {"PATCH", "/v1/people/%252e%252e/auth/token", "path"},
      {"PATCH", "/v1/people/%00", "path"},
      {"PATCH", "/v1/people/\xef\xbc\x8e\xef\xbc\x8e/auth/token", "path"},
      {"PATCH", "/v1/people/a%3bb", "path"},
      {"PATCH", "/v1/people/a%2", "path"},
      {"PATCH", "/v1/people/a~b_c-d.e", ""},
  };
  for (const auto& [method, path, expected] : rows) {
    auto result = check_facade_method(method, path);
    // The two refusals are told apart by message text, and any message other than this one counts
    // as "matrix". Rewording the path refusal in the facade would make every "path" row fail here
    // until this string is changed too.
    const std::string got = result ? ""
                            : result.error().message == "This endpoint is not available through the production facade."
                                ? "path"
                                : "matrix";
    EXPECT_EQ(got, expected) << method << " " << path;
  }
}

TEST(FacadeMethods, TokensOnly) {
  // The result is compared with the input as typed: the method keeps its case and is not turned
  // into GET.
  EXPECT_EQ(parse_method("get"), "get");
  EXPECT_EQ(parse_method("M-SEARCH"), "M-SEARCH");
  EXPECT_FALSE(parse_method(""));
  EXPECT_FALSE(parse_method("GE T"));
  // The two escaped bytes are one accented letter in UTF-8, so a letter outside ASCII is not
  // accepted in a method.
  EXPECT_FALSE(parse_method("G\xc3\x89T"));
}

TEST(FacadeSecrets, AnySpellingOfASecretNameAtAnyDepth) {
  using nlohmann::json;
  // The name alone decides, whatever the value: a null "key" and a numeric "codeVerifier" are both
  // refused. Both snake case and camel case are covered, and the search goes through arrays as
  // well as objects.
  const char* refused[] = {R"([{"a":[{"b":{"key":null}}]}])", R"({"data":{"refresh_token":"x"}})",
                           R"({"data":{"accessToken":"x"}})", R"({"x":[{"codeVerifier":1}]})",
                           R"({"providerSubject":"s"})"};
  for (const char* body : refused)
    EXPECT_EQ(reject_secret_response(brisel::json::Value(json::parse(body))).error().code, "unsafe_response_rejected")
        << body;
  // Names are compared whole, so "keys" and "token_type" pass although they contain a refused
  // word. Case counts too: "Key" and "accesstoken" pass where "key" and "accessToken" do not. The
  // last body is a bare string, which is a value and not a member name.
  const char* passed[] = {R"({"data":{"keys":[1],"Key":2,"token_type":"bearer","accesstoken":3}})", "null", R"("key")"};
  for (const char* body : passed) EXPECT_TRUE(reject_secret_response(brisel::json::Value(json::parse(body)))) << body;
}

}  // namespace
