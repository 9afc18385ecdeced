#pragma once
// The download's look at retained custody: the retained entry of the artifact being opened,
// checked against the signed-in device and the service's download metadata, its ciphertext
// verified on disk, and its authority brought up to the receipt its binding records.

#include <optional>
#include <string>

#include "p2p_handoff/custody.hpp"

namespace brisel::p2p_handoff {

// What the download knows of the artifact: the service's metadata and the signed-in device.
struct CustodyOpening {
  std::string artifact_id;
  std::uint64_t ciphertext_bytes = 0;
  std::string ciphertext_sha256;
  std::string envelope_version;
  std::optional<P2pTransport> committed;  // none: committed through the relay
  std::string user_id;
  std::string device_id;
};

// None when nothing is retained under the artifact id; otherwise the entry once every check
// passed ("package_integrity_mismatch" for each that fails; a poisoned table
// "transfer_outcome_unknown"). For a committed peer-to-peer artifact whose entry is not yet
// finalised, the authority is rewritten from the receipt-ready binding and the entry marked.
TResult<std::optional<RetainedP2pCustody>> checked_retained_custody(CustodyTables& tables, fs_seam::FileSystem& fs,
                                                                    const CustodyOpening& opening);

// Whether a checked entry is the ciphertext the service committed: over the committed
// peer-to-peer transport, or (for the relay) the same declaration.
bool retained_matches_commit(const RetainedP2pCustody& entry, const CustodyOpening& opening);

}  // namespace brisel::p2p_handoff
