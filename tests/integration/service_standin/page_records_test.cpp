// Every reply of the production-service stand-in that the page reads, checked field by field
// against the record the page expects, so a field the stand-in leaves out fails here first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/production_service/production_service.hpp"

namespace {

using nlohmann::json;

// What check accepts for a field. A number must be an integer, an optional_time may be null but
// its key must still be present, and a claim_limit is an integer or the exact string "unlimited".
enum class Kind { text, number, boolean, time, optional_time, claim_limit, object, list };

// One expected field, nested through its own vector to describe whole replies. An object with no
// fields listed is checked for its kind alone.
struct Field {
  const char* name;
  Kind kind;
  std::vector<Field> fields = {};  // of an object, or of each element of a list
};
using Record = std::vector<Field>;

// Copied into the records below while they are initialised, so it has to stay above them: globals
// of one source file are initialised in the order they are defined.
const Record person{{"id", Kind::text}, {"display_name", Kind::text}};
// The "claims" entry must stay last. The first test cuts off the final element to check a fresh
// invite, whose list is still empty.
const Record invite{{"id", Kind::text},
                    {"ttl", Kind::text},
                    {"max_claims", Kind::claim_limit},
                    {"successful_claims", Kind::number},
                    {"status", Kind::text},
                    {"expires_at", Kind::time},
                    {"revoked_at", Kind::optional_time},
                    {"claims",
                     Kind::list,
                     {{"claim_id", Kind::text}, {"recipient", Kind::object, person}, {"claimed_at", Kind::time}}}};
const Record preview{{"owner", Kind::object, {{"display_name", Kind::text}}}, {"expires_at", Kind::time}};
// Fields a reply has beyond its record are not reported. The claim reply also carries a
// "claim_id", which the second test reads, and it still passes against this record.
const Record claim_receipt{
    {"owner", Kind::object, {{"display_name", Kind::text}}}, {"expires_at", Kind::time}, {"claimed_at", Kind::time}};
// All three lists must hold an element when this record is checked, because check fails the test
// on an empty list. The test therefore sets up one relationship for each before asking for the
// directory.
const Record people_directory{
    {"accepted",
     Kind::list,
     {{"relationship_id", Kind::text},
      {"person", Kind::object, person},
      {"availability", Kind::text},
      {"connected_at", Kind::time},
      {"device_count", Kind::number},
      {"capability_count", Kind::number},
      {"status", Kind::text}}},
    {"incoming",
     Kind::list,
     {{"relationship_id", Kind::text}, {"person", Kind::object, person}, {"created_at", Kind::time}}},
    {"outgoing",
     Kind::list,
     {{"relationship_id", Kind::text}, {"person", Kind::object, person}, {"created_at", Kind::time}}}};
const Record account{
    {"display_name", Kind::text}, {"people_code", Kind::text}, {"deletion_due_at", Kind::optional_time}};
const Record sessions{{"sessions",
                       Kind::list,
                       {{"id", Kind::text},
                        {"device_label", Kind::text},
                        {"current", Kind::boolean},
                        {"status", Kind::text},
                        {"last_seen_at", Kind::time}}}};
const Record devices{
    {"devices",
     Kind::list,
     {{"id", Kind::text}, {"label", Kind::text}, {"status", Kind::text}, {"session_count", Kind::number}}}};
// The snapshot's contents are not described, so any object passes there, even an empty one.
const Record published_capability{{"device", Kind::object, {{"id", Kind::text}, {"label", Kind::text}}},
                                  {"snapshot", Kind::object}};

// A check of shape, not of a valid date: "2026-03-01T10:00:00Z" has exactly 20 characters with the
// T at index 10. The length is tested first, so the index is in range, and longer forms with
// fractional seconds pass too.
bool is_time(const json& v) {
  return v.is_string() && v.get<std::string>().size() >= 20 && v.get<std::string>()[10] == 'T';
}

// Every fault of the value against the record, each named by its path.
void check(const json& value, const Record& record, const std::string& at, std::vector<std::string>& faults) {
  // Without an object there is nothing to look fields up in, so this gives one fault and stops
  // instead of reporting every field as missing.
  if (!value.is_object()) {
    faults.push_back(at + " is not an object: " + value.dump());
    return;
  }
  for (const Field& f : record) {
    const std::string path = at + "." + f.name;
    // This must come before the lookup below: operator[] on a const json object has no defined
    // result for a missing key. The loop goes on afterwards, so one run reports all the faults at
    // this level.
    if (!value.contains(f.name)) {
      faults.push_back(path + " is missing");
      continue;
    }
    const json& v = value[f.name];
    bool ok = false;
    switch (f.kind) {
      case Kind::text: ok = v.is_string(); break;
      case Kind::number: ok = v.is_number_integer(); break;
      case Kind::boolean: ok = v.is_boolean(); break;
      case Kind::time: ok = is_time(v); break;
      case Kind::optional_time: ok = v.is_null() || is_time(v); break;
      case Kind::claim_limit: ok = v.is_number_integer() || v == "unlimited"; break;
      case Kind::object: ok = v.is_object(); break;
      case Kind::list: ok = v.is_array(); break;
    }
    if (!ok) {
      faults.push_back(path + " has the wrong kind: " + v.dump());
      continue;
    }
    // Only values of the right kind get this far, so the recursion is never handed a text in place
    // of an object. The path grows on the way down, for example "people.incoming[0].person.id".
    if (f.kind == Kind::object && !f.fields.empty()) check(v, f.fields, path, faults);
    if (f.kind == Kind::list) {
      // An empty list is reported to the test framework directly and not added to the faults. The
      // caller's comparison with "" can then succeed while the test still fails here.
      EXPECT_FALSE(v.empty()) << path << " is empty, so its elements went unchecked";
      for (std::size_t i = 0; i < v.size(); ++i) check(v[i], f.fields, path + "[" + std::to_string(i) + "]", faults);
    }
  }
}

// Joins the faults one per line, so that comparing the result with "" prints the complete list on
// failure. The name is the root of every path in it.
std::string faults_of(const json& value, const Record& record, const std::string& name) {
  std::vector<std::string> faults;
  check(value, record, name, faults);
  std::string out;
  for (auto& f : faults) out += f + "\n";
  return out;
}

// One service runs through the whole test and the steps build on each other: the claim exhausts
// the invite that is then revoked, and the guest who claimed it later publishes the capability.
// Moving a step changes what the later ones find.
TEST(ServiceStandInRecords, EveryReplyThePageReadsHoldsItsRecord) {
  auto service = brisel::fakes::ProductionService::start();
  auto session = [&](const char* user, const char* device) {
    return service->control("/__control/sessions", {{"user_id", user}, {"device_id", device}})["access_token"]
        .get<std::string>();
  };
  const std::string owner = session("usr_owner", "dev_owner");
  const std::string guest = session("usr_guest", "dev_guest");
  const std::string third = session("usr_third", "dev_third");
  int status = 0;
  // For calls that must succeed. A status of 300 or more fails the test but does not stop it, and
  // a reply without "data" becomes null, which check then reports as not an object. Refusals are
  // tested with service->call instead, which shares the same status variable, so the status must
  // be read before the next call.
  auto data = [&](const std::string& method, const std::string& path, const std::string& bearer,
                  const json& body = nullptr) {
    json reply = service->call(method, path, bearer, body, &status);
    EXPECT_LT(status, 300) << method << " " << path << ": " << reply;
    return reply.value("data", json());
  };

  // The link route: create, preview, claim, list, revoke.
  json created = data("POST", "/v1/handoff-invites", owner, {{"ttl", "10m"}, {"max_claims", 1}});
  // The code sits beside the invite, not in it. It has to be a string here, because the conversion
  // to std::string below would otherwise throw.
  ASSERT_TRUE(created["code"].is_string()) << created;
  {
    // A fresh invite has no claims yet: check it without its list, then the list's kind.
    json fresh = created["invite"];
    ASSERT_TRUE(fresh["claims"].is_array()) << fresh;
    EXPECT_TRUE(fresh["claims"].empty());
    fresh.erase("claims");
    // Everything but the last entry, "claims": the full record would fail on the empty list.
    Record without_claims(invite.begin(), invite.end() - 1);
    EXPECT_EQ(faults_of(fresh, without_claims, "created.invite"), "");
    EXPECT_EQ(fresh["ttl"], "10m");
    EXPECT_EQ(fresh["successful_claims"], 0);
    EXPECT_TRUE(fresh["revoked_at"].is_null());
  }
  const std::string code = created["code"];
  const std::string invite_id = created["invite"]["id"];
  EXPECT_EQ(faults_of(data("POST", "/v1/handoff-preview", guest, {{"code", code}}), preview, "preview"), "");
  json receipt = data("POST", "/v1/handoff-claims", guest, {{"code", code}});
  EXPECT_EQ(faults_of(receipt, claim_receipt, "claim"), "");
  EXPECT_EQ(receipt["expires_at"], created["invite"]["expires_at"]) << "the claim lasts as long as its invite";

  json invites = data("GET", "/v1/handoff-invites", owner)["invites"];
  // Stops the test before invites[0] is used on an empty list.
  ASSERT_EQ(invites.size(), 1u) << invites;
  // The full record can be used now: the guest's claim gives the list an element, so the claim's
  // own fields and its recipient are checked as well.
  EXPECT_EQ(faults_of(invites[0], invite, "invites[0]"), "");
  EXPECT_EQ(invites[0]["successful_claims"], 1);
  EXPECT_EQ(invites[0]["status"], "exhausted") << "its one claim was taken";
  EXPECT_EQ(invites[0]["claims"][0]["recipient"]["id"], "usr_guest");
  // An exhausted code is refused to the next one, as the real service does.
  service->call("POST", "/v1/handoff-claims", third, {{"code", code}}, &status);
  // Exhausted and revoked are told apart by status: a claim on the used-up code gets 409 here, and
  // a preview of the same code after the revoke gets 410.
  EXPECT_EQ(status, 409);

  json revoked = data("POST", "/v1/handoff-invites/" + invite_id + "/revoke", owner)["invite"];
  EXPECT_EQ(faults_of(revoked, invite, "revoked"), "");
  // The record also accepts null for this field, so the revoke needs its own check that a time was
  // filled in.
  EXPECT_TRUE(is_time(revoked["revoked_at"])) << revoked;
  EXPECT_EQ(revoked["claims"].size(), 1u) << "a revoke keeps the claims it ends";
  service->call("POST", "/v1/handoff-preview", third, {{"code", code}}, &status);
  EXPECT_EQ(status, 410) << "a revoked code previews no more";

  // People: one request of each direction and one accepted relationship.
  service->control("/__control/relationships",
                   {{"requester_id", "usr_owner"}, {"addressee_id", "usr_guest"}, {"status", "accepted"}});
  // The owner asks and the third user has not answered, which gives the owner's "outgoing" list
  // its element. The accepted relationship with the guest fills "accepted".
  service->control("/__control/relationships",
                   {{"requester_id", "usr_owner"}, {"addressee_id", "usr_third"}, {"status", "pending"}});
  json third_account = data("GET", "/v1/account", third)["account"];
  const std::string fourth = session("usr_fourth", "dev_fourth");
  // The fourth user asks by the owner's people code, which fills the owner's "incoming" list. The
  // code is read from the owner's account first, since it is not known in advance.
  data("POST", "/v1/people", fourth, {{"people_code", data("GET", "/v1/account", owner)["account"]["people_code"]}});
  EXPECT_EQ(faults_of(data("GET", "/v1/people", owner), people_directory, "people"), "");

  EXPECT_EQ(faults_of(third_account, account, "account"), "");
  EXPECT_EQ(faults_of(data("GET", "/v1/auth/sessions", owner), sessions, "sessions"), "");
  EXPECT_EQ(faults_of(data("GET", "/v1/devices", owner), devices, "devices"), "");

  // A published capability, through People and through a temporary claim.
  const json snapshot = {{"schema_version", 2},
                         {"device", {{"device_id", "dev_guest"}, {"owner_user_id", "usr_guest"}, {"label", "Studio"}}},
                         {"os", {{"name", "Linux"}, {"version", "6"}, {"architecture", "x86_64"}}},
                         {"daws", json::array({{{"name", "FL Studio"}, {"version", "21.2"}}})},
                         {"plugins", json::array()},
                         {"plugin_inventory_scanned", true},
                         {"captured_at", "2026-03-01T10:00:00Z"}};
  // Published with the guest's token for the guest's device, then read twice with the owner's
  // token, by two different routes that must return the same record.
  data("PUT", "/v1/devices/dev_guest/capability", guest, {{"snapshot", snapshot}});
  EXPECT_EQ(faults_of(data("GET", "/v1/people/usr_guest/capabilities/latest", owner), published_capability,
                      "people capability"),
            "");
  // The invite was revoked earlier in this test, and reading the claimant's capability through it
  // is still expected to answer.
  EXPECT_EQ(
      faults_of(data("GET", "/v1/handoff-invites/" + invite_id + "/recipients/usr_guest/capabilities/latest", owner),
                published_capability, "claim capability"),
      "");
}

// A claim is sent to for as long as its invite is neither revoked nor expired: a link made with
// the default limit of one claim is exhausted by that claim, and the claimant stays a recipient.
TEST(ServiceStandInRecords, AClaimIsSentToUntilItsInviteIsRevokedOrExpires) {
  auto service = brisel::fakes::ProductionService::start();
  auto session = [&](const char* user, const char* device) {
    return service->control("/__control/sessions", {{"user_id", user}, {"device_id", device}})["access_token"]
        .get<std::string>();
  };
  // Not const, unlike the guest's token: it is replaced once the clock has been moved.
  std::string owner = session("usr_owner", "dev_owner");
  const std::string guest = session("usr_guest", "dev_guest");
  int status = 0;
  service->call("PUT", "/v1/devices/dev_guest/transport-key", guest,
                {{"algorithm", "age-x25519"},
                 {"envelope_version", "brisel-age-x25519-v1"},
                 {"key_version", 1},
                 {"public_recipient", "age1022qrhe0zvykuqwdpp9wva5g7z7kexnfncw7x8p34rsj2ugepv5qssf56q"}},
                &status);
  // The key is in place before any preflight names dev_guest as the receiving device, and the test
  // stops here if it was not accepted.
  ASSERT_EQ(status, 200);
  // One invite per limit, each claimed once by the guest.
  struct Link {
    // The limit is set at the start and the two ids are filled in by the loop. As a plain
    // aggregate it can also be built on the spot with ids that do not belong together, as one
    // check below does.
    json max_claims;
    std::string invite_id, claim_id;
  };
  // After one claim each, the first is exhausted, the second has two of its three claims left, and
  // the third is exhausted like the first but is kept for the revoke.
  std::vector<Link> links{{1}, {3}, {1}};
  for (auto& link : links) {
    json created = service->call("POST", "/v1/handoff-invites", owner,
                                 {{"ttl", "10m"}, {"max_claims", link.max_claims}}, &status)["data"];
    // The status belongs to the call just made, so it is checked before the next call overwrites
    // it and before the ids are read.
    ASSERT_EQ(status, 201) << created;
    json claim = service->call("POST", "/v1/handoff-claims", guest, {{"code", created["code"]}}, &status)["data"];
    ASSERT_EQ(status, 201) << claim;
    link.invite_id = created["invite"]["id"];
    link.claim_id = claim["claim_id"];
  }
  // Asks, as the owner, to send to a claimant and returns the status with the error code, which is
  // empty when the reply has no error. Success is therefore 201 with "". The device stays
  // dev_guest even when another recipient is passed.
  auto preflight = [&](const Link& link, const std::string& recipient = "usr_guest") {
    json reply = service->call("POST", "/v1/transfer-preflights", owner,
                               {{"authorization",
                                 {{"kind", "quick_handoff"},
                                  {"invite_id", link.invite_id},
                                  {"claim_id", link.claim_id},
                                  {"recipient_user_id", recipient},
                                  {"recipient_device_id", "dev_guest"}}}},
                               &status);
    return std::pair{status, reply.contains("error") ? reply["error"].value("code", "") : std::string()};
  };
  using Seen = std::pair<int, std::string>;
  EXPECT_EQ(preflight(links[0]), (Seen{201, ""})) << "the claim that exhausted its invite";
  EXPECT_EQ(preflight(links[1]), (Seen{201, ""})) << "a claim of an invite with claims left";
  EXPECT_EQ(preflight(links[0], "usr_other"), (Seen{403, "handoff_claim_required"})) << "another recipient";
  // Both ids are real and each passed with its own partner just above, so the pairing is the only
  // thing wrong. The limit of 1 fills the first member and is not sent.
  EXPECT_EQ(preflight({1, links[0].invite_id, links[1].claim_id}), (Seen{403, "handoff_claim_required"}))
      << "a claim of another invite";

  service->call("POST", "/v1/handoff-invites/" + links[2].invite_id + "/revoke", owner, nullptr, &status);
  ASSERT_EQ(status, 200);
  // This link was set up exactly like links[0], which was accepted above while exhausted, so the
  // revoke is what makes the difference.
  EXPECT_EQ(preflight(links[2]), (Seen{403, "handoff_claim_required"})) << "a revoked invite";

  // Ten minutes on, both links have expired.
  service->control("/__control/config", {{"advance_seconds", 601}});
  // The clock has moved 601 seconds, one more than the 10 minutes of the invites. A new owner
  // token keeps the refusals below from being caused by a token that aged along with them.
  owner = session("usr_owner", "dev_owner");
  // Both of these links were accepted before the clock moved, so time alone turns them down. The
  // revoked one is left out, as it was refused already.
  EXPECT_EQ(preflight(links[0]), (Seen{403, "handoff_claim_required"})) << "an expired exhausted invite";
  EXPECT_EQ(preflight(links[1]), (Seen{403, "handoff_claim_required"})) << "an expired active invite";
}

}  // namespace
