// Acceptance of the review document (one valid review, broken once per rule) and the mapping of
// the Engine's failure body.

#include <gtest/gtest.h>

#include <functional>

#include "local_freeze/acceptance.hpp"
#include "support.hpp"

namespace brisel::local_freeze {
namespace {

using testing::fixture;
using testing::hex64;

// Reads the fixture anew on each call, so an edit in one row cannot reach another. EXPECT is used
// because ASSERT needs a function returning void; a fixture that cannot be read gives an empty
// review and a recorded failure.
ResolutionReview valid_review() {
  auto read = json::read<ResolutionReview>(fixture("review.json"));
  EXPECT_TRUE(read.has_value());
  return read ? *read : ResolutionReview{};
}

// Must equal the recipient_capability_fingerprint in the fixture's freeze plan, otherwise each
// accepting test here fails on rule 5.
const std::string capability = hex64('d');

TEST(LocalFreezeReviewAcceptance, TheFixtureIsAccepted) {
  EXPECT_TRUE(accept_review(valid_review(), capability, std::nullopt));
  // The third argument is an optional expected fingerprint. Without it nothing is compared, and
  // with it the review has to carry the same value.
  EXPECT_TRUE(accept_review(valid_review(), capability, hex64('a')));
}

// Each row starts from the accepted review and breaks one rule, whose number opens its label.
// Values kept in several places are changed in all of them, unless the disagreement itself is the
// breach.
TEST(LocalFreezeReviewAcceptance, EachRuleRefusesItsBreach) {
  using Edit = std::function<void(ResolutionReview&)>;
  struct Case {
    const char* rule;
    Edit edit;
  };
  // The fixture lists its decisions in reverse: decisions[1] belongs to issues[0], and
  // decisions[0] to issues[1]. Edits that touch an issue and its decision rely on this.
  const Case cases[] = {
      {"1 tag", [](auto& r) { r.schema = "brisel.resolution-reviews"; }},
      {"1 version", [](auto& r) { r.schema_version = 2; }},
      {"2 graph tag", [](auto& r) { r.data.project_graph.schema_version = 2; }},
      {"3 plan tag", [](auto& r) { r.data.freeze_plan.schema = "brisel.project-graph"; }},
      {"4 upper-case fingerprint",
       [](auto& r) {
         // Graph and plan get the same upper-case value, so they still agree under rule 7 and only
         // the spelling is left to refuse.
         r.data.project_graph.data.graph_fingerprint = hex64('A');
         r.data.freeze_plan.data.graph_fingerprint = hex64('A');
       }},
      {"4 63 digits",
       [](auto& r) {
         // Both copies are one digit short and still equal, so the length is the only breach.
         r.data.project_graph.data.source_fingerprint_commitment = std::string(63, 'b');
         r.data.freeze_plan.data.source_fingerprint_commitment = std::string(63, 'b');
       }},
      {"5 capability", [](auto& r) { r.data.freeze_plan.data.recipient_capability_fingerprint = hex64('e'); }},
      {"7 plan graph", [](auto& r) { r.data.freeze_plan.data.graph_fingerprint = hex64('e'); }},
      {"7 plan source", [](auto& r) { r.data.freeze_plan.data.source_fingerprint_commitment = hex64('e'); }},
      {"8 decision count", [](auto& r) { r.data.freeze_plan.data.decisions.pop_back(); }},
      {"8 decision twice", [](auto& r) { r.data.freeze_plan.data.decisions[0].issue_id = "issue-1"; }},
      {"9 summary order",
       [](auto& r) {
         // Only the summary is reordered. Its issues are matched with the plan's by position, so
         // the same set in another order is refused.
         auto& i = r.data.summary.issues;
         std::swap(i[0], i[1]);
       }},
      {"9 kind", [](auto& r) { r.data.summary.issues[0].kind = "other"; }},
      {"9 allowed order",
       [](auto& r) {
         // The plan keeps its own order, so the list of allowed actions is compared as a sequence
         // and not as a set.
         auto& a = r.data.summary.issues[0].allowed_actions;
         std::swap(a[0], a[1]);
       }},
      {"9 reason codes", [](auto& r) { r.data.summary.issues[1].reason_codes.push_back("x"); }},
      {"9 selected vs decision", [](auto& r) { r.data.summary.issues[0].selected_action = "unavailable"; }},
      {"9 source vs decision", [](auto& r) { r.data.summary.issues[0].decision_source = "user_override"; }},
      {"9 decision source case",
       [](auto& r) {
         // Summary and decision agree on the capitalised word, so the refusal must come from the
         // word itself.
         r.data.summary.issues[0].decision_source = "Recommended";
         r.data.freeze_plan.data.decisions[1].source = "Recommended";
       }},
      {"9 identifier with a slash",
       [](auto& r) {
         // The identifier is renamed in the summary, the plan's issue and its decision, so that
         // all three still match and only the slash is wrong.
         r.data.summary.issues[0].issue_id = "issue/1";
         r.data.freeze_plan.data.issues[0].issue_id = "issue/1";
         r.data.freeze_plan.data.decisions[1].issue_id = "issue/1";
         // Requirements may name the old identifier, which would then be unknown and break rule 11
         // as well.
         r.data.summary.review_requirements.clear();
       }},
      {"9 selected not allowed",
       [](auto& r) {
         // Both lists are narrowed alike. They still match each other, but the action selected for
         // this issue is no longer among them.
         r.data.summary.issues[1].allowed_actions = {"full_render"};
         r.data.freeze_plan.data.issues[1].allowed_actions = {"full_render"};
       }},
      {"10 ready_live with a subset",
       [](auto& r) {
         r.data.execution = {"ready_live", false, true, "full_render_companion", std::nullopt};
       }},
      {"10 unavailable without a reason",
       [](auto& r) {
         // Differs from the accepted unavailable execution in BorderCasesThatPass only in its last
         // member, the reason, which is absent here.
         r.data.execution = {"unavailable", false, false, std::nullopt, std::nullopt};
       }},
      {"10 requires_execution false", [](auto& r) { r.data.execution.requires_execution = false; }},
      {"10 mixer stems without exports",
       [](auto& r) {
         r.data.execution = {"executable_mixer_stems", true, true, "mixer_stem_companion", std::nullopt};
       }},
      {"10 unknown disposition", [](auto& r) { r.data.execution.disposition = "executable_other"; }},
      {"11 requirement code", [](auto& r) { r.data.summary.review_requirements[0].code = "a b"; }},
      {"11 requirement issue", [](auto& r) { r.data.summary.review_requirements[0].issue_ids = {"issue-9"}; }},
      {"11 requirement unit", [](auto& r) { r.data.summary.review_requirements[0].unit_ids = {"unit-9"}; }},
      {"12 recommended counts", [](auto& r) { r.data.summary.recommended_counts.issues_total = 3; }},
      {"12 selected counts", [](auto& r) { r.data.summary.selected_counts.keep_live = 0; }},
      {"12 action outside the five",
       [](auto& r) {
         // Makes "keep" consistent everywhere: allowed in summary and plan, selected in the
         // summary and taken by the decision. Only the closed set of actions is then left to
         // refuse it.
         for (auto* list :
              {&r.data.summary.issues[1].allowed_actions, &r.data.freeze_plan.data.issues[1].allowed_actions})
           list->push_back("keep");
         r.data.summary.issues[1].selected_action = "keep";
         r.data.freeze_plan.data.decisions[0].action = "keep";
         // The issue no longer selects its former action, so the count for that action is lowered
         // to match.
         r.data.summary.selected_counts.keep_live = 0;
       }},
  };
  for (const auto& c : cases) {
    auto review = valid_review();
    c.edit(review);
    // The label is printed on failure, since the loop gives no other hint which row was accepted
    // by mistake.
    EXPECT_FALSE(accept_review(review, capability, std::nullopt)) << c.rule;
  }
  // 5 and 6: the expected fingerprints.
  EXPECT_FALSE(accept_review(valid_review(), hex64('e'), std::nullopt));
  EXPECT_FALSE(accept_review(valid_review(), capability, hex64('e')));
  // An expected value of the wrong length is refused like any other that does not match.
  EXPECT_FALSE(accept_review(valid_review(), capability, std::string("aaa")));
}

// Covers values at the edge of a rule, most of them paired with the nearest value that is refused.
TEST(LocalFreezeReviewAcceptance, BorderCasesThatPass) {
  // Decisions in another order than the issues (the fixture has them reversed) already pass.
  auto empty = valid_review();
  // A reference into the review, so clearing its lists changes the document that is passed on
  // below.
  auto& plan = empty.data.freeze_plan.data;
  plan.issues.clear();
  plan.decisions.clear();
  empty.data.summary.issues.clear();
  // With no issues the counts must be zero too, because they are compared with what the lists
  // hold.
  empty.data.summary.recommended_counts = {};
  empty.data.summary.selected_counts = {};
  // The members are code, issue ids and unit ids. Units are looked up apart from the issues, so
  // unit-1 is still known after the issues were cleared.
  empty.data.summary.review_requirements = {{"code", {}, {"unit-1"}}};
  EXPECT_TRUE(accept_review(empty, capability, std::nullopt));
  // issue-1 went with the cleared lists, so a requirement naming it now points at nothing.
  empty.data.summary.review_requirements = {{"code", {"issue-1"}, {}}};
  EXPECT_FALSE(accept_review(empty, capability, std::nullopt));

  auto unavailable = valid_review();
  // A review with nothing to execute is still acceptable as long as it gives its reason.
  unavailable.data.execution = {"unavailable", false, false, std::nullopt, "selected_resolution_unavailable"};
  EXPECT_TRUE(accept_review(unavailable, capability, std::nullopt));

  auto long_id = valid_review();
  // 128 characters is the longest identifier accepted. It is written to the summary, the plan's
  // issue, its decision and the requirement, so that no cross-reference breaks.
  const std::string id(128, 'x');
  long_id.data.summary.issues[0].issue_id = id;
  long_id.data.freeze_plan.data.issues[0].issue_id = id;
  long_id.data.freeze_plan.data.decisions[1].issue_id = id;
  long_id.data.summary.review_requirements[0].issue_ids = {id};
  EXPECT_TRUE(accept_review(long_id, capability, std::nullopt));
  // One character more, in the same four places, so the length alone explains the refusal.
  const std::string longer(129, 'x');
  long_id.data.summary.issues[0].issue_id = longer;
  long_id.data.freeze_plan.data.issues[0].issue_id = longer;
  long_id.data.freeze_plan.data.decisions[1].issue_id = longer;
  long_id.data.summary.review_requirements[0].issue_ids = {longer};
  EXPECT_FALSE(accept_review(long_id, capability, std::nullopt));
}

// The body must first be readable, then trusted, and only then does its code choose the failure.
// The first step decides whether there is a detail, the second whether the code is mapped.
TEST(ResolutionFailureMapping, TurnsTheBodyIntoTheFailure) {
  using C = LocalFreezeFailureCode;
  struct Case {
    std::string standard_error;
    C code;
    std::optional<std::string> detail;
  };
  // Joins the text without escaping, so code and message must not hold quotes or backslashes. The
  // defaults make a trusted body, and a row spoils it with a false error or an empty message.
  auto body = [](std::string code, bool error = true, std::string message = "m") {
    return std::string(R"({"error":)") + (error ? "true" : "false") + R"(,"code":")" + code + R"(","message":")" +
           message + R"("})";
  };
  // RESOLUTION_RENDER_INVALID has the render prefix but is an output mismatch, since exact codes
  // are looked up first. RESOLUTION_RENDER_TIMEOUT has it too and is a timeout;
  // RESOLUTION_RENDER_CRASHED is left to the prefix rule. Matching is case-sensitive, so the
  // lower-case spelling is a plain engine failure. An extra member or text after the body makes it
  // unreadable.
  const Case cases[] = {
      {body("RESOLUTION_CANCELLED"), C::cancelled, "RESOLUTION_CANCELLED"},
      {body("RESOLUTION_PLAN_UNSAFE"), C::unsupported_plan, "RESOLUTION_PLAN_UNSAFE"},
      {body("RESOLUTION_PLAN_UNSUPPORTED"), C::unsupported_plan, "RESOLUTION_PLAN_UNSUPPORTED"},
      {body("RESOLUTION_INPUT_INVALID"), C::invalid_input, "RESOLUTION_INPUT_INVALID"},
      {body("RESOLUTION_SOURCE_INVALID"), C::invalid_input, "RESOLUTION_SOURCE_INVALID"},
      {body("RESOLUTION_SOURCE_CHANGED"), C::source_changed, "RESOLUTION_SOURCE_CHANGED"},
      {body("RESOLUTION_RENDER_INVALID"), C::output_mismatch, "RESOLUTION_RENDER_INVALID"},
      {body("RESOLUTION_ARTIFACT_INVALID"), C::output_mismatch, "RESOLUTION_ARTIFACT_INVALID"},
      {body("PORTABLE_BUILD_VERIFICATION_FAILED"), C::output_mismatch, "PORTABLE_BUILD_VERIFICATION_FAILED"},
      {body("RESOLUTION_PLAN_UNAVAILABLE"), C::plan_unavailable, "RESOLUTION_PLAN_UNAVAILABLE"},
      {body("RESOLUTION_CONTRACT_INVALID"), C::contract_mismatch, "RESOLUTION_CONTRACT_INVALID"},
      {body("RESOLUTION_PLAN_OR_ARTIFACT_INVALID"), C::contract_mismatch, "RESOLUTION_PLAN_OR_ARTIFACT_INVALID"},
      // The table wins over the rules after it, then TIMEOUT/STALL over the modal code and the prefix.
      {body("RESOLUTION_RENDER_TIMEOUT"), C::render_timed_out, "RESOLUTION_RENDER_TIMEOUT"},
      {body("ENGINE_INSTALLED_STALLED"), C::render_timed_out, "ENGINE_INSTALLED_STALLED"},
      {body("RESOLUTION_RENDER_FL_MODAL_BLOCKED"), C::render_blocked, "RESOLUTION_RENDER_FL_MODAL_BLOCKED"},
      {body("RESOLUTION_RENDER_CRASHED"), C::render_failed, "RESOLUTION_RENDER_CRASHED"},
      {body("resolution_render_crashed"), C::engine_failure, "resolution_render_crashed"},
      {body("SOMETHING_ELSE"), C::engine_failure, "SOMETHING_ELSE"},
      // Not trusted: the code is still the detail.
      {body("RESOLUTION_RENDER_TIMEOUT", false), C::engine_failure, "RESOLUTION_RENDER_TIMEOUT"},
      {body("RESOLUTION_CANCELLED", true, ""), C::engine_failure, "RESOLUTION_CANCELLED"},
      // Not read: no detail.
      {R"({"error":true,"code":null,"message":"m"})", C::engine_failure, std::nullopt},
      {R"({"error":true,"message":"m"})", C::engine_failure, std::nullopt},
      {R"({"error":true,"code":"RESOLUTION_CANCELLED","message":"m","extra":1})", C::engine_failure, std::nullopt},
      {body("RESOLUTION_CANCELLED") + "\ntraceback", C::engine_failure, std::nullopt},
      {"", C::engine_failure, std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = failure_from_engine(c.standard_error, "plan");
    // The expected value is built without a message, so it is dropped before comparing. The
    // message has its own checks below.
    f.message.reset();
    // Compares the whole failure, so the stage "plan" has to come through unchanged along with
    // code and detail.
    EXPECT_EQ(f, failure(c.code, "plan", c.detail)) << c.standard_error;
  }
  // A refusal the Engine made carries its sentence for the page; an untrusted one does not.
  EXPECT_EQ(
      failure_from_engine(
          R"({"error":true,"code":"RESOLUTION_SOURCE_INVALID","message":"The project could not be read."})", "review")
          .message,
      "The project could not be read.");
  // The same code with error set to false: the body can be read, but its sentence is held back.
  EXPECT_EQ(
      failure_from_engine(R"({"error":false,"code":"RESOLUTION_SOURCE_INVALID","message":"m"})", "review").message,
      std::nullopt);
}

}  // namespace
}  // namespace brisel::local_freeze
