#pragma once
// Named secrets in the user's credential store.
//
// The client keeps its long-lived secrets (the refresh token, the record naming the stored
// session, the device's private transport key) here and never in files. On Linux the store is
// the Secret Service (gnome-keyring, KWallet) reached through libsecret. "Machine-local"
// persistence means the item lives in a persistent collection; an item that sits in the
// in-memory "session" collection would vanish at logout and is refused.
//
// Failures carry the session broker's stable codes and sentences ({code, message}); callers
// convert them into their own failure record. No failure names the secret or the store's
// own error text.

#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace brisel::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Writes `secret` under `target`, replacing an existing secret of that name, and reads it
  // back to check that it was kept with machine-local persistence.
  virtual Status<Error> write_credential(std::string_view target, std::string_view secret) = 0;
  // The secret as UTF-8 text; "credential_not_found" when no secret of that name exists.
  virtual Result<std::string, Error> read_credential(std::string_view target) = 0;
  // Removes the secret; a secret that does not exist counts as removed.
  virtual Status<Error> delete_credential(std::string_view target) = 0;
  // False when a write would first have to ask the user (the keyring is locked and would raise
  // its unlock prompt). A caller that must hold no one behind a prompt, such as a refresh in the
  // background, keeps the secret in memory and writes it later.
  virtual bool writable_without_prompt() { return true; }
};

// The Secret Service store. Holds no data; one object serves the whole process, from any
// thread. Calls block (D-Bus round trips): run them on the blocking pool.
std::shared_ptr<CredentialStore> make_secret_service_credential_store();

namespace credential_failures {
Error write_failed();
Error verification_failed();
Error persistence_rejected_on_write();
Error not_found();
Error read_failed();
Error persistence_rejected_on_read();
Error invalid_blob();
Error delete_failed();
}  // namespace credential_failures

}  // namespace brisel::platform
