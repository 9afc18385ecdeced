/*
 * Lets a retained handoff answer a download only when its user, device, declaration, transport and
 * ciphertext on disk agree with what the download knows. The entry is copied out of the shared
 * table under its lock and checked without it. For a committed peer-to-peer artifact the stored
 * authority is then brought up to the binding's receipt before the table is marked.
 */
#include "p2p_handoff/opening.hpp"

#include "p2p_transport/file_steps.hpp"

namespace brisel::p2p_handoff {

namespace {

bool declaration_is_metadata(const CiphertextDeclaration& d, const CustodyOpening& o) {
  return d.transfer_id == o.artifact_id && d.ciphertext_bytes == o.ciphertext_bytes &&
         d.ciphertext_sha256 == o.ciphertext_sha256 && d.envelope_version == o.envelope_version;
}

// The authority rewritten from the binding's receipt, then the entry marked while it is still
// in the table.
TStatus finalise_authority(CustodyTables& tables, fs_seam::FileSystem& fs, const RetainedP2pCustody& entry) {
  const std::filesystem::path folder = entry.ciphertext_path.parent_path();
  if (folder.empty()) return fail(p2p_integrity_mismatch());
  auto binding = load_p2p_workspace_binding(fs, folder / binding_file_name);
  if (!binding || !validate_p2p_workspace_binding(*binding)) return fail(p2p_integrity_mismatch());
  auto authority = load_handoff_authority(fs, folder / authority_file_name);
  if (!authority) return fail(p2p_integrity_mismatch());
  if (binding->session_id != authority->session_id || binding->artifact_id != authority->artifact_id ||
      ciphertext_declarations_differ(binding->declaration, authority->declaration) || !binding->receipt_ready ||
      !binding->selected_transport)
    return fail(p2p_integrity_mismatch());
  // Starting from the stored authority keeps its other fields; only the generation, transport and
  // receipt flag change.
  HandoffCustodyBinding final_record = *authority;
  final_record.generation = binding->generation;
  final_record.selected_transport = binding->selected_transport;
  final_record.receipt_ready = true;
  BRISEL_TRY_VOID(store_handoff_authority(fs, folder / authority_file_name, final_record));
  // Locked only after the record is stored, so a failed write never marks the entry. The entry may
  // have left the table during the file work; then nothing is marked and the call still succeeds.
  auto retained = tables.retained_custody.lock();
  if (retained.poisoned()) return fail(p2p_outcome_unknown());
  if (auto it = retained->find(entry.artifact_id); it != retained->end()) it->second.authority_receipt_ready = true;
  return {};
}

}  // namespace

TResult<std::optional<RetainedP2pCustody>> checked_retained_custody(CustodyTables& tables, fs_seam::FileSystem& fs,
                                                                    const CustodyOpening& opening) {
  std::optional<RetainedP2pCustody> entry;
  {
    // The lock ends with this block, because finalise_authority takes the same lock itself.
    auto retained = tables.retained_custody.lock();
    if (retained.poisoned()) return fail(p2p_outcome_unknown());
    if (auto it = retained->find(opening.artifact_id); it != retained->end()) entry = it->second;
  }
  if (!entry) return entry;
  if (entry->recipient_user_id != opening.user_id || entry->recipient_device_id != opening.device_id ||
      entry->render_job)
    return fail(p2p_integrity_mismatch());
  if (entry->artifact_id != opening.artifact_id || !declaration_is_metadata(entry->declaration, opening))
    return fail(p2p_integrity_mismatch());
  if (opening.committed && entry->transport != *opening.committed) return fail(p2p_integrity_mismatch());
  if (!p2p_transport::check_ciphertext_against_declaration(entry->ciphertext_path, entry->declaration, fs))
    return fail(p2p_integrity_mismatch());
  if (opening.committed && !entry->authority_receipt_ready) {
    BRISEL_TRY_VOID(finalise_authority(tables, fs, *entry));
    // finalise_authority marks the table's entry, so the copy handed back is marked here too.
    entry->authority_receipt_ready = true;
  }
  return entry;
}

bool retained_matches_commit(const RetainedP2pCustody& entry, const CustodyOpening& opening) {
  // Without a committed transport the declaration alone decides; the entry's transport and render
  // job are not looked at.
  if (!opening.committed) return declaration_is_metadata(entry.declaration, opening);
  return !entry.render_job && entry.transport == *opening.committed && entry.artifact_id == opening.artifact_id &&
         declaration_is_metadata(entry.declaration, opening);
}

}  // namespace brisel::p2p_handoff
