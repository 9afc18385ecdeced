/*
 * These tests pin how service replies become failures or decoded records, and how a create request
 * is written. Failures are compared as a code and phase pair, since the phase varies independently
 * of the code. The reply tests start from a valid record and break one property at a time, so a
 * refusal can be traced to that property. The decoders work on a status and a body string, so no
 * connection is needed.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "remote_render/service.hpp"
#include "support.hpp"

namespace rr = brisel::remote_render;
namespace json = brisel::json;
using namespace rr::testing;
using Code = rr::RemoteRenderFailureCode;

namespace {

TEST(RenderServiceCodes, MapTable) {
  struct Row {
    const char* code;
    Code failure;
    const char* phase;
  };
  // Codes that share a failure may still differ in phase: execution_node_offline gives "server"
  // while execution_node_unavailable gives "server_no_job". Matching is exact, so the upper-case
  // spelling, the empty string and render_job_not_found all end in the server_rejected fallback.
  const std::vector<Row> rows = {
      {"server_unavailable", Code::server_unavailable, "server"},
      {"device_revoked", Code::authorization_unavailable, "server"},
      {"artifact_not_found", Code::authorization_unavailable, "server"},
      {"render_job_forbidden", Code::authorization_unavailable, "server_no_job"},
      {"render_input_forbidden", Code::authorization_unavailable, "server_no_job"},
      {"execution_node_offline", Code::execution_node_offline, "server"},
      {"execution_node_unavailable", Code::execution_node_offline, "server_no_job"},
      {"engine_contract_mismatch", Code::contract_mismatch, "server_no_job"},
      {"render_idempotency_conflict", Code::state_conflict, "server"},
      {"stale_render_lease", Code::state_conflict, "server"},
      {"render_terminal_conflict", Code::state_conflict, "server"},
      {"render_job_not_found", Code::server_rejected, "server"},
      {"EXECUTION_NODE_OFFLINE", Code::server_rejected, "server"},
      {"", Code::server_rejected, "server"},
  };
  for (const Row& r : rows) EXPECT_EQ(rr::map_render_service_code(r.code), rr::failure(r.failure, r.phase)) << r.code;
}

// A body that fails its checks loses its code completely: a known code beside an empty or
// 513-character message maps to the generic rejection instead of its own failure. Text that is not
// JSON, or no text, ends the same way without throwing.
TEST(RenderServiceCodes, ErrorBodyLimits) {
  auto body = [](const std::string& code, const std::string& message) {
    return nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump();
  };
  EXPECT_EQ(rr::map_render_error_body(body("execution_node_offline", "m")).code, Code::execution_node_offline);
  for (const std::string& bad :
       {body("Execution_node_offline", "m"), body("execution_node_offline", ""), body(std::string(65, 'a'), "m"),
        body("execution_node_offline", std::string(513, 'm')), std::string(), std::string("<html>busy</html>")})
    EXPECT_EQ(rr::map_render_error_body(bad), rr::failure(Code::server_rejected, "server")) << bad;
  // 512 characters is the longest message accepted, one below the refused 513. The code used here
  // also maps to state_conflict, although the table above does not list it.
  EXPECT_EQ(rr::map_render_error_body(body("render_state_conflict", std::string(512, 'm'))).code, Code::state_conflict);
}

TEST(RenderServiceReplies, JobReplyTable) {
  const std::string ok = R"({"data":)" + json::write_compact(job()) + "}";
  struct Case {
    int status;
    std::string body;
    std::optional<rr::RemoteRenderFailure> failure;
  };
  // With an accepted status, the body must be one object holding only "data". A trailing newline
  // is tolerated, a trailing "x" or an extra key is not. The padded row adds only spaces,
  // service_reply_limit of them on top of the reply itself, so its size is what gets it refused. A
  // status outside the accepted list gives server_rejected rather than contract_mismatch.
  const std::vector<Case> cases = {
      {201, ok, std::nullopt},
      {200, ok + "\n", std::nullopt},
      {200, ok + "x", rr::failure(Code::contract_mismatch, "server")},
      {200, R"({"data":)" + json::write_compact(job()) + R"(,"extra":1})",
       rr::failure(Code::contract_mismatch, "server")},
      {200, "<html></html>", rr::failure(Code::contract_mismatch, "server")},
      {200, ok + std::string(rr::service_reply_limit, ' '), rr::failure(Code::contract_mismatch, "server")},
      {204, "", rr::failure(Code::server_rejected, "server")},
  };
  for (const Case& c : cases) {
    // The last argument lists the statuses this call takes as success.
    auto got = rr::decode_render_job_reply(c.status, c.body, {200, 201});
    if (!c.failure) {
      ASSERT_TRUE(got) << c.status;
      EXPECT_EQ(*got, job());
    } else {
      ASSERT_FALSE(got) << c.status << " " << c.body.substr(0, 40);
      EXPECT_EQ(got.error(), *c.failure);
    }
  }
  // The 201 that passed in the first row is refused once the caller lists only 200. The empty body
  // would be a contract mismatch if it were read first, so server_rejected shows that the status
  // decides.
  auto get_201 = rr::decode_render_job_reply(201, "", {200});
  ASSERT_FALSE(get_201);
  EXPECT_EQ(get_201.error(), rr::failure(Code::server_rejected, "server"));
}

// Builds a node that passes every list check. Only the node and device ids depend on i, so nodes
// with different i never collide.
rr::VisibleExecutionNode node(int i) {
  return {"node-" + std::to_string(i),
          "device-" + std::to_string(i),
          "owner",
          rr::ExecutionNodeAvailability::available,
          1,
          hex('a'),
          "project-snapshot-v1",
          "2026-01-01T00:00:00Z",
          std::nullopt};
}

TEST(RenderServiceReplies, NodeListChecks) {
  auto reply = [](const std::vector<rr::VisibleExecutionNode>& nodes) {
    return R"({"data":{"nodes":)" + rr::write_visible_execution_nodes(nodes) + "}}";
  };
  // One hundred nodes is the largest list accepted, and it doubles as the valid baseline for the
  // cases below.
  std::vector<rr::VisibleExecutionNode> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(node(i));
  auto accepted = rr::decode_visible_nodes_reply(200, reply(hundred));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->size(), 100u);

  struct Case {
    const char* name;
    std::function<void(std::vector<rr::VisibleExecutionNode>&)> change;
  };
  // One bad node refuses the whole list; it is not dropped while the others are kept. Opt-in
  // version 1 passes, with 0 and 2 refused on either side of it. In the duplicate case n[4] keeps
  // its own device id, so a repeated node id is enough for refusal.
  const std::vector<Case> cases = {
      {"101 nodes", [](auto& n) { n.push_back(node(100)); }},
      {"opt-in version 2", [](auto& n) { n[3].opt_in_version = 2; }},
      {"opt-in version 0", [](auto& n) { n[3].opt_in_version = 0; }},
      {"upper-case commitment", [](auto& n) { n[3].capability_commitment = std::string(64, 'A'); }},
      {"same node twice", [](auto& n) { n[4].node_id = n[3].node_id; }},
      {"other contract", [](auto& n) { n[0].engine_contract_version = "project-snapshot-v2"; }},
      {"bad lease time", [](auto& n) { n[0].lease_expires_at = "soon"; }},
  };
  for (const Case& c : cases) {
    // Each case changes a fresh copy, so one case's damage cannot cause the next one's refusal.
    auto nodes = hundred;
    c.change(nodes);
    auto got = rr::decode_visible_nodes_reply(200, reply(nodes));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), rr::failure(Code::contract_mismatch, "node_list")) << c.name;
  }
}

// The comparison is on the written text, so a reordered key fails even though the JSON would mean
// the same. Quick handoff replaces the friend ground from input() to bring the invite and claim
// ids into the body. The owner's user and device ids in input() do not appear in it.
TEST(RenderServiceRequests, CreateBodyInDeclaredOrder) {
  rr::RemoteRenderInputAuthority in = input();
  in.authorization = rr::RemoteRenderAuthorization::quick_handoff_ground("inv", "clm");
  EXPECT_EQ(
      json::write_compact(rr::build_render_job_create_request(in)),
      R"({"execution_node_id":"node-1","authorization":{"kind":"quick_handoff","invite_id":"inv","claim_id":"clm"},)"
      R"("project_id":"project-1","input_revision_id":"rev-1","input_artifact_id":"artifact-in",)"
      R"("operation":"full_project_render","engine_contract_version":"project-snapshot-v1",)"
      R"("render_spec":{"output_format":"wav","settings_authority":"source_project"},)"
      R"("expected_input_ciphertext_sha256":")" +
          hex('a') +
          R"(","expected_envelope_version":"brisel-age-x25519-v1","output_artifact_intent":"project_snapshot_age"})");
  // The key is the operation id behind a fixed prefix, so sending the same operation again repeats
  // the key.
  EXPECT_EQ(rr::render_job_idempotency_key("op-1"), "remote-render-op-1");
}

}  // namespace
