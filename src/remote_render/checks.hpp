#pragma once
// The checks every remote render record passes before it is stored or acted on: identifiers and
// digests, the input authority, a job from the service against the operation that asked for it,
// a job's progress against the copy already recorded, the local intent, and the whole journal.

#include <string>
#include <string_view>

#include "remote_render/records.hpp"

namespace brisel::remote_render {

// The session's identity as the checks use it (compared byte for byte).
struct SessionIds {
  std::string user_id;
  std::string device_id;
};

// 1 to 128 ASCII letters, digits, "_" and "-".
bool is_safe_id(std::string_view text);
// Exactly 64 lower-case hexadecimal digits.
bool is_digest(std::string_view text);
// 1 to 64 characters: the first "a"-"z" or "_", the others "a"-"z", "0"-"9" or "_".
bool is_safe_failure_code(std::string_view text);
// Any of the four text forms of a UUID.
bool is_operation_id(std::string_view text);

// Failure `invalid_request`, phase "input_authority".
RenderStatus validate_input_authority(const RemoteRenderInputAuthority& input);
bool validate_render_output_authority(const RemoteRenderOutputAuthority& output);
// What a job of each state must and must not carry.
bool check_job_state_fields(const RemoteRenderJob& job);
// Whether `to` follows `from` through the job's transition table in one or more steps.
bool job_state_reachable(RenderJobState from, RenderJobState to);

// A job from the service (or the journal) against the operation's input and the session.
// Failures: the input authority's, else `authority_mismatch`, phase "job".
RenderStatus validate_remote_render_job(const RemoteRenderJob& job, const RemoteRenderInputAuthority& input,
                                        const SessionIds& session);
// The received job against the recorded one. Failure `authority_mismatch`, phase "job_progress".
RenderStatus check_job_progress(const RemoteRenderJob& recorded, const RemoteRenderJob& received);

RemoteRenderSummary remote_render_summary(const PrivateRemoteRenderAuthority& operation);

// Failure `invalid_request`, phase "local_intent".
RenderStatus validate_local_intent(const RemoteRenderLocalIntent& intent);
bool validate_output_custody(const PrivateOutputCustody& custody);
bool custody_matches_committed_output(const RemoteRenderJob& job, const PrivateOutputCustody& custody);
bool local_failure_code_refused(RemoteRenderLocalState state, std::string_view code);
bool validate_completion_authority(const PrivateRemoteRenderAuthority& operation);
// The destination joined with a relative path, as text.
std::string destination_child_text(std::string_view destination, std::string_view relative);

// Failure `contract_mismatch`, phase "journal", for any broken rule.
RenderStatus validate_remote_render_journal(const PrivateRemoteRenderJournal& journal);

}  // namespace brisel::remote_render
