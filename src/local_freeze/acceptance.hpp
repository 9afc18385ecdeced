#pragma once
// Acceptance of the Engine's review document and the turning of an Engine failure body into a
// local freeze failure. Pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "local_freeze/records.hpp"

namespace brisel::local_freeze {

// Whether a read review document may be used: its tags, fingerprints, the agreement of the
// summary with the plan, the execution verdict and the counts. `expected_graph_fingerprint` is
// the one the review request named, if any.
bool accept_review(const ResolutionReview& review, std::string_view expected_capability_fingerprint,
                   const std::optional<std::string>& expected_graph_fingerprint);

// Counts the issues by their recommended (or selected) action; nothing when an action is not
// one of the five.
std::optional<ResolutionActionCounts> count_actions(const ResolutionReviewSummary& summary, bool selected);

// The local freeze code of an Engine failure code (the body's `code`, the body already trusted).
LocalFreezeFailureCode code_for_engine_code(std::string_view engine_code);

// The failure of an Engine step that ended unsuccessfully, from its whole standard error.
LocalFreezeFailure failure_from_engine(std::string_view standard_error, std::string_view phase);

}  // namespace brisel::local_freeze
