/*
 * Checks the rules for job records and the JSON forms they are read from, without files or a
 * running node. The tables start from a valid sample built by the support helpers, change one
 * detail per case and compare the yes or no of the check, so a refusal points to that detail.
 * Reading is tested apart from checking: json::read refuses wrong shapes, while the check
 * functions judge the values of a record that already has the right shape. Fixed digests tie the
 * request digest to an outside computation.
 */
#include <gtest/gtest.h>

#include <functional>

#include "node_records/records.hpp"
#include "unit/node_runtime/support.hpp"

namespace brisel::node_runtime {
namespace {

using namespace testing;

TEST(NodeRecords, OutputRule) {
  struct Case {
    const char* name;
    std::function<void(NodeJobOutput&)> change;
    bool ok;
  };
  // Ids may have 128 characters but not 129, and may be neither empty nor contain a dot. The hash
  // must be exactly 64 lower-case hex digits: 63, 65 and a single upper-case letter are refused.
  const Case cases[] = {
      {"valid", [](NodeJobOutput&) {}, true},
      {"schema 2", [](NodeJobOutput& o) { o.schema_version = 2; }, false},
      {"zero bytes", [](NodeJobOutput& o) { o.artifact_bytes = 0; }, false},
      {"id of 128", [](NodeJobOutput& o) { o.job_id = std::string(128, 'j'); }, true},
      {"id of 129", [](NodeJobOutput& o) { o.job_id = std::string(129, 'j'); }, false},
      {"empty id", [](NodeJobOutput& o) { o.request_id = ""; }, false},
      {"dot in id", [](NodeJobOutput& o) { o.source_revision_id = "rev.1"; }, false},
      {"upper hex", [](NodeJobOutput& o) { o.artifact_sha256[5] = 'A'; }, false},
      {"63 hex", [](NodeJobOutput& o) { o.artifact_sha256.pop_back(); }, false},
      {"65 hex", [](NodeJobOutput& o) { o.artifact_sha256.push_back('b'); }, false},
  };
  for (const auto& c : cases) {
    NodeJobOutput o = output();
    c.change(o);
    EXPECT_EQ(check_node_job_output(o).has_value(), c.ok) << c.name;
  }
}

TEST(NodeRecords, OutputReadsBothFormsAndRoundTrips) {
  const NodeJobOutput o = output();
  // The object form is compared as text, since key order and spacing are part of what is written.
  // The array form further down holds the same eight values in the same order, without names.
  const std::string text = json::write_compact(o);
  EXPECT_EQ(text,
            R"({"schema_version":1,"job_id":"job-1","request_id":"req-1","source_revision_id":"rev-1",)"
            R"("output_kind":"full_project_render","artifact_id":"art-1","artifact_bytes":10,"artifact_sha256":")" +
                hex('b') + "\"}");
  EXPECT_EQ(json::read<NodeJobOutput>(text).value(), o);
  auto array =
      json::read<NodeJobOutput>(R"([1,"job-1","req-1","rev-1","full_project_render","art-1",10,")" + hex('b') + "\"]");
  EXPECT_EQ(array.value(), o);
  auto short_array = json::read<NodeJobOutput>(R"([1,"job-1"])");
  ASSERT_FALSE(short_array);
  // The wording of the error is part of the contract here: it names the type and the number of
  // elements it needs.
  EXPECT_NE(short_array.error().message.find("struct NodeJobOutput with 8 elements"), std::string::npos);
  std::string ninth = text;
  // Inserting one place before the end puts the extra key inside the closing brace, so the text
  // stays valid JSON and the unknown key alone causes the refusal.
  ninth.insert(ninth.size() - 1, R"(,"extra":1)");
  EXPECT_FALSE(json::read<NodeJobOutput>(ninth));
}

TEST(NodeRecords, ClaimReadingRefusesForeignShapes) {
  // The claim has four parts in this order: lease token, request, an authority that carries the
  // request's digest, and the execution.
  NodeJobClaim claim{std::string(43, 't'),
                     request(),
                     {"job-1", node_job_request_digest(request()), "user-b", "device-b"},
                     execution()};
  const std::string text = json::write_compact(claim);
  EXPECT_EQ(json::read<NodeJobClaim>(text).value(), claim);
  struct Case {
    const char* name;
    std::string from, to;
  };
  // Each case swaps the first match of one piece of the valid text. Unknown keys are refused even
  // in a nested object, and enum names must match exactly, including their case.
  const Case cases[] = {
      {"extra execution field", R"("lease_expires_at":")", R"("extra":1,"lease_expires_at":")"},
      {"mp3", R"("output_format":"wav")", R"("output_format":"mp3")"},
      {"operation case", R"("render_full_project")", R"("Render_full_project")"},
  };
  for (const auto& c : cases) {
    std::string changed = text;
    auto at = changed.find(c.from);
    // Without this guard a pattern missing from the text would make replace throw, and the failure
    // would not name the case.
    ASSERT_NE(at, std::string::npos) << c.name;
    changed.replace(at, c.from.size(), c.to);
    EXPECT_FALSE(json::read<NodeJobClaim>(changed)) << c.name;
  }
  std::string object_form = text;
  // Five is the length of the word with its two quotes. An enum value may also arrive as an object
  // with the name as key and null as value, and it reads as the same claim.
  object_form.replace(object_form.find(R"("wav")"), 5, R"({"wav":null})");
  EXPECT_EQ(json::read<NodeJobClaim>(object_form).value(), claim);
  auto short_claim = json::read<NodeJobClaim>(R"(["t"])");
  ASSERT_FALSE(short_claim);
  EXPECT_NE(short_claim.error().message.find("struct NodeJobClaim with 4 elements"), std::string::npos);
}

TEST(NodeRecords, ExecutionCheck) {
  struct Case {
    const char* name;
    std::function<void(NodeExecutionAuthority&)> change;
    bool ok;
  };
  // The two expiry fields must agree as text: 00:10:00+00:00 is the same instant as the sample's
  // lease end and is still refused. The cases for a bad or ended lease set both fields together,
  // so that a mismatch between them is not what fails.
  const Case cases[] = {
      {"valid", [](NodeExecutionAuthority&) {}, true},
      {"same instant other spelling", [](NodeExecutionAuthority& e) { e.expires_at = "2026-01-01T00:10:00+00:00"; },
       false},
      {"bad lease time", [](NodeExecutionAuthority& e) { e.lease_expires_at = e.expires_at = "soon"; }, false},
      {"attempt 0", [](NodeExecutionAuthority& e) { e.attempt = 0; }, false},
      {"lease ends now", [](NodeExecutionAuthority& e) { e.lease_expires_at = e.expires_at = "2026-01-01T00:05:00Z"; },
       false},
      {"approved at lease end", [](NodeExecutionAuthority& e) { e.approved_at = e.lease_expires_at; }, false},
      {"other input artifact", [](NodeExecutionAuthority& e) { e.input_artifact.artifact_id = "art-2"; }, false},
      {"key version 0", [](NodeExecutionAuthority& e) { e.input_artifact.recipient_key_version = 0; }, false},
      {"upper-case hex", [](NodeExecutionAuthority& e) { e.input_artifact.ciphertext_sha256[0] = 'A'; }, false},
      {"contract case", [](NodeExecutionAuthority& e) { e.engine_contract_version = "Project-snapshot-v1"; }, false},
      {"intent", [](NodeExecutionAuthority& e) { e.output_reservation.artifact_intent = "other"; }, false},
      {"reservation of another job",
       [](NodeExecutionAuthority& e) {
         // The path is well formed but names job-2, while the request is for job-1. The
         // reservation has to belong to the job being run.
         e.output_reservation.reservation_path = "/v1/render-jobs/job-2/output-artifact";
       },
       false},
  };
  for (const auto& c : cases) {
    NodeExecutionAuthority e = execution();
    c.change(e);
    EXPECT_EQ(check_node_execution(request(), e, before_lease()).has_value(), c.ok) << c.name;
  }
}

TEST(NodeRecords, LeaseTokenForm) {
  // Lengths 32 and 256 are both allowed, 31 and 257 are not. The token with a dot has 41
  // characters, well within the range, so the character itself is refused; dash, underscore,
  // digits and upper-case letters pass.
  const std::pair<std::string, bool> cases[] = {
      {std::string(31, 'a'), false},  {std::string(32, 'a'), true},        {std::string(256, 'a'), true},
      {std::string(257, 'a'), false}, {std::string(40, 'a') + ".", false}, {std::string(40, 'a') + "-_Z9", true}};
  for (const auto& [token, ok] : cases) {
    // The third part stays empty, and tokens of good form still pass, so this check does not hold
    // that part against the request.
    NodeJobClaim claim{token, request(), {}, execution()};
    // The label is the token's length, which tells most of these cases apart and keeps long tokens
    // out of the output.
    EXPECT_EQ(check_node_job_claim(claim, before_lease()).has_value(), ok) << token.size();
  }
}

// Digests computed with Python's hashlib over json.dumps(..., separators=(",", ":"),
// ensure_ascii=False) of the nine keys in order.
TEST(NodeRecords, RequestDigestMatchesIndependentVectors) {
  EXPECT_EQ(node_job_request_digest(request()), "74d259fe11798595f692cb5ef2a8a9183e50e70de8fc773721d12ca254ae9bc7");
  NodeJobRequest other = request();
  other.job_id = "job-2";
  EXPECT_EQ(node_job_request_digest(other), "4c86b92736ee43c217a161b55c581fd0feaa06ef88c3c2eb7db1ea128b68d711");
  NodeJobRequest escaped = request();
  escaped.requested_by_user_id = "us\"er\\\xc3\xa9";
  EXPECT_EQ(node_job_request_digest(escaped), "1288759e908e71bb1271941ff644219c21b30b9243c1dceb61408af2939d171b");
  // Key order of the incoming text does not matter.
  auto reordered = json::read<NodeJobRequest>(
      R"({"target_device_id":"device-b","operation":"render_full_project","schema_version":1,"job_id":"job-1",)"
      R"("request_id":"req-1","project_id":"proj-1","revision_id":"rev-1","artifact_id":"art-1","requested_by_user_id":"user-a"})");
  // The digest is taken from the parsed struct and not from the received text, so a sender's key
  // order cannot change it.
  EXPECT_EQ(node_job_request_digest(reordered.value()), node_job_request_digest(request()));
}

TEST(NodeRecords, OutputAgainstRequest) {
  EXPECT_TRUE(check_output_matches_request(request(), output()));
  NodeJobOutput other_revision = output();
  // The output's source_revision_id has to equal the request's revision_id, which is rev-1 in the
  // samples.
  other_revision.source_revision_id = "rev-2";
  EXPECT_FALSE(check_output_matches_request(request(), other_revision));
  NodeJobOutput verified = output();
  // A known output kind, but not the one that belongs to a full project render, so a well-formed
  // output can still fail against its request.
  verified.output_kind = NodeOutputKind::verified_render;
  EXPECT_FALSE(check_output_matches_request(request(), verified));
}

TEST(NodeRecords, ContractSlug) {
  // A slug has 1 to 64 characters and no upper-case letters. Dot, underscore and dash are fine
  // inside it, but a dash may not come first.
  const std::pair<std::string, bool> cases[] = {{"project-snapshot-v1", true},
                                                {"", false},
                                                {"-a", false},
                                                {"a.b_c-d", true},
                                                {"aB", false},
                                                {std::string(64, 'a'), true},
                                                {std::string(65, 'a'), false}};
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_contract_slug(text), ok) << text;
}

TEST(NodeRecords, JobRecordRule) {
  struct Case {
    const char* name;
    std::function<void(NodeJobRecord&)> change;
    bool ok;
  };
  // The digest commitment takes upper-case hex, unlike the artifact hash of an output, but still
  // needs 64 digits. A failure code may be 64 letters long and may not hold a digit.
  const Case cases[] = {
      {"valid", [](NodeJobRecord&) {}, true},
      {"other job's reservation",
       [](NodeJobRecord& r) { r.reservation_path = "/v1/render-jobs/job-2/output-artifact"; }, false},
      {"attempt 0", [](NodeJobRecord& r) { r.attempt = 0; }, false},
      {"approved_at not a time", [](NodeJobRecord& r) { r.approved_at = "2026-01-01"; }, false},
      {"upper-case digest commitment", [](NodeJobRecord& r) { r.digest_commitment = std::string(64, 'F'); }, true},
      {"short digest commitment", [](NodeJobRecord& r) { r.digest_commitment = std::string(63, 'f'); }, false},
      {"failure code with digit", [](NodeJobRecord& r) { r.safe_failure_code = "code1"; }, false},
      {"failure code of 64", [](NodeJobRecord& r) { r.safe_failure_code = std::string(64, 'x'); }, true},
      {"pending on approved", [](NodeJobRecord& r) { r.pending_terminal = pending(r); }, false},
      {"pending on succeeded",
       [](NodeJobRecord& r) {
         // The state is set first because a pending result is accepted on a succeeded record and
         // refused on an approved one.
         r.state = NodeJobState::succeeded;
         r.pending_terminal = pending(r);
       },
       true},
      {"pending naming another request",
       [](NodeJobRecord& r) {
         r.state = NodeJobState::succeeded;
         r.pending_terminal = pending(r);
         // Built from the record and then changed in one field, so the mismatch of request ids is
         // the sole reason for the refusal.
         r.pending_terminal->node_job_output.request_id = "req-2";
       },
       false},
  };
  for (const auto& c : cases) {
    NodeJobRecord r = record();
    c.change(r);
    EXPECT_EQ(check_node_job_record(r), c.ok) << c.name;
  }
}

TEST(NodeRecords, RunRequestIsStrict) {
  // Both keys are required and no others are allowed. A negative attempt fails while reading,
  // before any later check could see it.
  EXPECT_EQ(json::read<NodeRunCommandRequest>(R"({"job_id":"job-1","attempt":2})").value(),
            (NodeRunCommandRequest{"job-1", 2}));
  EXPECT_FALSE(json::read<NodeRunCommandRequest>(R"({"job_id":"job-1"})"));
  EXPECT_FALSE(json::read<NodeRunCommandRequest>(R"({"job_id":"job-1","attempt":2,"x":0})"));
  EXPECT_FALSE(json::read<NodeRunCommandRequest>(R"({"job_id":"job-1","attempt":-1})"));
}

}  // namespace
}  // namespace brisel::node_runtime
