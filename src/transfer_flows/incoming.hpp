#pragma once
// The receiving side: the list of incoming handoffs, the download of one handoff into a new
// folder, and the received workspaces that the open commands accept. Every step blocks the
// calling thread: run it on the blocking pool.
//
// The folder is built under a staging name beside the destination, recorded in the
// operation's private folder before it is made, completed there (portable copies included) and
// renamed into place without replacing anything; the finished result is recorded before the
// rename, so that a run cut off after it completes from the record. The record counts only for
// the folder it describes: a run cut off between its claim of the name and the rename over it
// puts its folder in place before it reports it, and a folder that did not take the name takes
// its record back before it goes. A name the destination's file system cannot hold is recorded
// too: a Restart into the same folder fails the same way before it downloads anything while
// that file system still refuses the name.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "transfer_flows/outgoing.hpp"

namespace brisel::p2p_handoff {
class HandoffP2pRuntime;
}

namespace brisel::encrypted_transfer {

inline constexpr std::string_view incoming_staging_record_name = "incoming-staging.json";
inline constexpr std::string_view incoming_result_record_name = "incoming-result.json";

TResult<std::vector<IncomingHandoff>> list_incoming_handoffs(const FlowContext& ctx);
// The incoming list as the page receives it: a JSON array of handoffs.
std::string incoming_handoffs_to_json(const std::vector<IncomingHandoff>& handoffs);

json::Value incoming_handoff_to_json(const IncomingHandoff& handoff);
// {"destination", "handoff"}: the journal payload of an incoming operation.
json::Value build_incoming_journal_payload(const IncomingHandoff& handoff, const std::string& destination);

TResult<IncomingTransferResult> run_incoming_download(const FlowContext& ctx, p2p_handoff::HandoffP2pRuntime& runtime,
                                                      const IncomingHandoff& handoff, const std::string& destination,
                                                      std::string_view operation_id);

// Removes the staging folder recorded for the operation, if it still exists, and the result
// recorded for it before it (restart, cancel and completion call it).
void remove_recorded_staging(const JournalContext& ctx, std::string_view operation_id);

// Workspaces materialised by this run of the client; only these may be opened.
void remember_received_workspace(const std::string& workspace_path);
bool is_received_workspace(const std::filesystem::path& workspace_path);

}  // namespace brisel::encrypted_transfer
