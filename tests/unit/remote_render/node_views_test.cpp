/*
 * Checks what a render node is shown about a job and which registrations it accepts. One fixed
 * registration serves both tests: the first derives a job summary against it and then spoils one
 * job field at a time, the second alters the registration itself, checks the verdict and finally
 * its JSON round trip. The job comes from the shared test support, so the expected summary text
 * depends on that fixture.
 */
#include <gtest/gtest.h>

#include <functional>

#include "remote_render/node_views.hpp"
#include "support.hpp"

namespace rr = brisel::remote_render;
namespace nr = brisel::node_runtime;
namespace json = brisel::json;
using namespace rr::testing;

namespace {

nr::ExecutionNodeRegistration registration() {
  return {"node-1",    "device-b", "user-b", "available", 1, hex('c'), "project-snapshot-v1", "2026-01-01T00:00:00Z",
          std::nullopt};
}

TEST(NodeJobSummaryView, OnlyJobsOfThisNodeAndContract) {
  auto summary = rr::node_job_summary_from_job(job(rr::RenderJobState::running), registration());
  ASSERT_TRUE(summary);
  EXPECT_EQ(
      json::write_compact(*summary),
      R"({"job_id":"job-1","requester_user_id":"user-a","project_id":"project-1","operation":"full_project_render",)"
      R"("state":"running","attempt":1,"requested_at":"2026-01-01T00:00:00Z","approval_expires_at":"2026-01-01T01:00:00Z",)"
      R"("lease_expires_at":"2026-01-01T00:20:00Z","terminal_at":null,"safe_failure_code":null,)"
      R"("input_artifact_id":"artifact-in"})");
  // The first three changes break the match with registration() on owner, node or contract
  // version. The last two keep that match and make a user id or a time malformed instead.
  const std::vector<std::function<void(rr::RemoteRenderJob&)>> refused = {
      [](auto& j) { j.owner_user_id = "user-x"; },
      [](auto& j) { j.execution_node_id = "node-x"; },
      [](auto& j) { j.engine_contract_version = "project-snapshot-v2"; },
      [](auto& j) { j.requester_user_id = "a b"; },
      [](auto& j) { j.approval_expires_at = "later"; },
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    rr::RemoteRenderJob j = job();
    refused[i](j);
    EXPECT_FALSE(rr::node_job_summary_from_job(j, registration())) << i;
  }
}

TEST(NodeRegistrationCheck, Table) {
  struct Case {
    const char* name;
    std::function<void(nr::ExecutionNodeRegistration&)> change;
    bool valid;
  };
  // State and lease go together: busy needs a lease, available must have none.
  const std::vector<Case> cases = {
      {"available", [](auto&) {}, true},
      {"busy with lease",
       [](auto& r) {
         r.state = "busy";
         r.lease_expires_at = "2026-01-01T00:10:00Z";
       },
       true},
      {"busy without lease", [](auto& r) { r.state = "busy"; }, false},
      {"available with lease", [](auto& r) { r.lease_expires_at = "2026-01-01T00:10:00Z"; }, false},
      {"state in other case", [](auto& r) { r.state = "Available"; }, false},
      {"other commitment", [](auto& r) { r.capability_commitment.back() = 'd'; }, false},
      {"opt-in 2", [](auto& r) { r.opt_in_version = 2; }, false},
  };
  for (const Case& c : cases) {
    nr::ExecutionNodeRegistration r = registration();
    c.change(r);
    EXPECT_EQ(rr::validate_node_registration(r, hex('c')), c.valid) << c.name;
  }
  const std::string text = json::write_compact(registration());
  EXPECT_EQ(json::read<nr::ExecutionNodeRegistration>(text), registration());
  // Cutting the closing brace and appending the extra member leaves well-formed JSON, so the
  // refusal is about the unknown field and not the syntax.
  EXPECT_FALSE(json::read<nr::ExecutionNodeRegistration>(text.substr(0, text.size() - 1) + R"(,"x":1})"));
}

}  // namespace
