// Failure mapping and the session records' readers and writers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session_broker/records.hpp"

namespace {

using namespace brisel::session_broker;
using brisel::json::Value;
using nlohmann::json;

// A null pointer gives a default Value, the case of a reply without a usable JSON body. Any other
// text must be valid JSON, because json::parse throws on bad input and would end the test there.
Value body(const char* text) { return text ? Value(json::parse(text)) : Value(); }

TEST(MapServiceError, CodesSentencesAndCorrelation) {
  struct Case {
    int status;
    const char* body;
    const char* code;
    const char* message;
    std::optional<std::string> correlation;
  };
  // The code decides first and the status fills in. A missing or general code becomes
  // server_unavailable at 503 and 429, but 429 with slow_down keeps its own code. A known code
  // brings its own sentence even at 500, while the unknown "odd" at 502 gets the sentence for
  // server errors. A code that is not a string (7) counts as absent, and so does a numeric
  // correlation_id (42). The service's own message, "anything", never reaches the result.
  const Case cases[] = {
      {503, nullptr, "server_unavailable", "The production service is temporarily unavailable.", std::nullopt},
      {429, R"({"error":{"code":"identity_request_failed","correlation_id":"c-1"}})", "server_unavailable",
       "The production service is temporarily unavailable.", "c-1"},
      {429, R"({"error":{"code":"slow_down"}})", "slow_down", "The identity request could not be completed.",
       std::nullopt},
      {500, R"({"error":{"code":"session_revoked"}})", "session_revoked",
       "This session is no longer active. Sign in again.", std::nullopt},
      {502, R"({"error":{"code":"odd"}})", "odd", "The identity service could not complete the request.", std::nullopt},
      {404, nullptr, "identity_request_failed", "The identity request could not be completed.", std::nullopt},
      {401, R"({"code":"access_expired","message":"anything"})", "access_expired", "The access session expired.",
       std::nullopt},
      {400, R"({"error":"bad"})", "identity_request_failed", "The identity request could not be completed.",
       std::nullopt},
      {409, R"({"error":{"code":7}})", "identity_request_failed", "The identity request could not be completed.",
       std::nullopt},
      {404, R"({"error":{"code":"device_not_found","correlation_id":42}})", "device_not_found",
       "This production device is not registered. Sign in again to reconcile it.", std::nullopt},
      {400, R"({"error":{"code":"refresh_token_reuse_detected"}})", "refresh_token_reuse_detected",
       "The session was safely ended. Sign in again.", std::nullopt},
  };
  for (const auto& c : cases) {
    // The null check matters here: appending a null char pointer to a std::string is undefined.
    SCOPED_TRACE(std::to_string(c.status) + " " + (c.body ? c.body : "null"));
    EXPECT_EQ(map_service_error(static_cast<std::uint16_t>(c.status), body(c.body)),
              SessionBrokerFailure(c.code, c.message, c.correlation));
  }
}

TEST(MapServiceError, FailureJsonLeavesAnAbsentCorrelationOut) {
  // An absent correlation leaves the member out altogether, unlike reauthenticated_until in the
  // stored session, which is written as null.
  EXPECT_EQ(write_failure({"a", "B."}), R"({"code":"a","message":"B."})");
  EXPECT_EQ(write_failure({"a", "B.", "c"}), R"({"code":"a","message":"B.","correlation_id":"c"})");
}

TEST(SessionEndingCodes, ExactTextsOnly) {
  for (const char* code : {"invalid_grant", "device_revoked", "session_revoked", "account_pending_deletion",
                           "refresh_token_reuse_detected"})
    EXPECT_TRUE(is_session_ending_code(code)) << code;
  // The match is byte for byte, so a capital letter or a trailing space is enough to miss.
  // access_expired has its own sentence in the mapper, yet it does not end the session.
  for (const char* code : {"Session_revoked", "session_revoked ", "access_expired", ""})
    EXPECT_FALSE(is_session_ending_code(code)) << code;
}

// The device status, people_code and reauthenticated_until are left out on purpose, so the reader
// has to supply them. The pieces join into one line without spaces, and the replacements in
// StoredTextRefusals search for this exact spelling.
constexpr const char* kStored =
    R"({"credential_target":"brisel/production/refresh/d1/s1","summary":{"session_id":"s1",)"
    R"("user":{"id":"u1","display_name":"Ana"},"device":{"id":"d1","label":"Windows desktop"},)"
    R"("access_expires_at":"2030-01-01T00:00:00+00:00","session_absolute_expires_at":"2030-02-01T00:00:00Z",)"
    R"("account_status":"active"}})";

TEST(SessionRecords, StoredTextDefaultsAndExactRewrite) {
  // Blanks and line ends around the record are accepted; other trailing text is not, as the " x"
  // case below shows.
  auto record = read_persisted_session(std::string("  \n") + kStored + "\r\n ");
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_EQ(record->summary.device.status, "active");
  EXPECT_FALSE(record->summary.user.people_code);
  EXPECT_FALSE(record->summary.reauthenticated_until);
  // The rewrite is compared as bytes, so member order counts too. The defaults become visible:
  // status is written as "active" and reauthenticated_until as null, while the absent people_code
  // stays out.
  EXPECT_EQ(
      write_persisted_session(*record),
      R"({"credential_target":"brisel/production/refresh/d1/s1","summary":{"session_id":"s1",)"
      R"("user":{"id":"u1","display_name":"Ana"},"device":{"id":"d1","label":"Windows desktop","status":"active"},)"
      R"("access_expires_at":"2030-01-01T00:00:00+00:00","session_absolute_expires_at":"2030-02-01T00:00:00Z",)"
      R"("reauthenticated_until":null,"account_status":"active"}})");
  // The page's reply and the stored summary are the same bytes.
  const std::string stored = write_persisted_session(*record);
  EXPECT_NE(stored.find(write_summary(record->summary)), std::string::npos);
}

TEST(SessionRecords, StoredTextRefusals) {
  const std::string good = kStored;
  // Changes the first match only. If the text is not found, find gives npos and
  // std::string::replace throws, so a changed kStored cannot quietly turn a case into the
  // unmodified record.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // A missing device status is defaulted, but an explicit null is refused. A number is not
  // converted to a string id, and a repeated member is refused instead of the last one winning.
  const std::string refused[] = {
      replace(R"("session_id":"s1",)", R"("session_id":"s1","session_id":"s2",)"),  // repeated member
      replace(R"("label":"Windows desktop")", R"("label":"Windows desktop","status":null)"),
      replace(R"("id":"u1")", R"("id":42)"),
      replace(R"("session_id":"s1")", R"("Session_id":"s1")"),  // case differs: missing field
      good + " x",
      "[]",
  };
  for (const auto& text : refused) EXPECT_FALSE(read_persisted_session(text)) << text;
  // The reader checks types and presence, not content: an empty user id passes, and an unknown
  // member is ignored whatever it nests.
  EXPECT_TRUE(read_persisted_session(replace(R"("id":"u1")", R"("id":"","extra":{"a":[null,{}]})")));
}

TEST(SessionRecords, TokenAnswersAreLenientAboutRepeatsButStrictAboutIntegers) {
  // access_token appears twice, which a stored record would not survive. Here the second value,
  // "b", must be the one that is read.
  const std::string head = R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_in":)";
  const std::string tail =
      R"(,"session":{"id":"s","absolute_expires_at":"t"},"device":{"id":"d","label":"l"},"user":{"id":"u","display_name":"n"},"x":[1]})";
  struct Case {
    const char* expires_in;
    bool ok;
  };
  // The text is spliced in as raw JSON. 3600.0 and 3.6e3 equal 3600 but are floating-point
  // literals, so they are refused, and 9223372036854775808 is one more than a signed 64-bit
  // integer holds. Zero and negative values pass, so the reader sets no lower bound at 1.
  for (const Case& c : {Case{"3600", true}, Case{"-5", true}, Case{"0", true}, Case{"3600.0", false},
                        Case{"3.6e3", false}, Case{"9223372036854775808", false}, Case{"\"3600\"", false}}) {
    SCOPED_TRACE(c.expires_in);
    auto parsed = parse_body(head + c.expires_in + tail);
    // Every variant is well-formed JSON, so a refusal has to come from read_token_payload and not
    // from the parser.
    ASSERT_TRUE(parsed);
    auto token = read_token_payload(*parsed);
    ASSERT_EQ(token.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(token->access_token, "b") << "the last of a repeated member wins";
      EXPECT_EQ(token->device.status, "active");
    }
  }
}

TEST(SessionRecords, ProviderListsAndPayloads) {
  // A null icon reads as absent, and the writer then drops the member.
  auto list = read_providers(body(R"([{"provider_key":"google","display_name":"Google","icon":null}])"));
  ASSERT_TRUE(list);
  EXPECT_EQ(write_providers(*list), R"([{"provider_key":"google","display_name":"Google"}])");
  EXPECT_EQ(write_providers({}), "[]");
  EXPECT_FALSE(read_providers(body(R"({"provider_key":"google","display_name":"Google"})")));
  // One bad entry refuses the whole list; the good Google entry before it is not returned alone.
  EXPECT_FALSE(read_providers(body(R"([{"provider_key":"google","display_name":"Google"},{"provider_key":1}])")));
  // The payload is the "data" member when the body has one, otherwise the body itself, so both
  // reply shapes read alike.
  EXPECT_EQ(payload_of(body(R"({"data":{"a":1}})")).tree(), json::parse(R"({"a":1})"));
  EXPECT_EQ(payload_of(body(R"({"a":1})")).tree(), json::parse(R"({"a":1})"));
  EXPECT_FALSE(parse_body("<html></html>"));
  EXPECT_FALSE(parse_body(""));
}

}  // namespace
