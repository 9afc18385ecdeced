/*
 * Stores, reads and deletes secrets in the desktop keyring through libsecret, blocking the calling
 * thread on each request. Items are found by a target attribute under one schema, and each
 * operation opens the service itself, so the store object carries no state between calls. A write
 * counts as done only after a fresh search finds the item in the default collection and that
 * collection is not the session one, which is lost at logout. Reads skip items of the session
 * collection, and deletes search again afterwards to prove that nothing remains. Small owning
 * wrappers release the GLib objects on every return path.
 */
#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <string>
#include <vector>

namespace brisel::platform {

namespace credential_failures {
Error write_failed() {
  return {"credential_store_write_failed",
          "The system keyring (Secret Service) could not store this session. Check that it is running and unlocked, "
          "then sign in again."};
}
Error verification_failed() {
  return {"credential_store_verification_failed", "The persisted session could not be verified."};
}
// Shares its code with the read-side variant below, so a caller that compares codes cannot tell
// the two apart; only the message differs.
Error persistence_rejected_on_write() {
  return {"credential_store_persistence_rejected", "The credential store did not guarantee machine-local persistence."};
}
Error not_found() { return {"credential_not_found", "No persistent session is stored."}; }
Error read_failed() { return {"credential_store_read_failed", "The system keyring is not available or is locked."}; }
Error persistence_rejected_on_read() {
  return {"credential_store_persistence_rejected", "The credential is not machine-local."};
}
// Same code as an unavailable keyring: callers matching on the code treat a value that is not
// UTF-8 as a failed read, not as a missing credential.
Error invalid_blob() { return {"credential_store_read_failed", "The persistent session is invalid."}; }
Error delete_failed() { return {"credential_store_delete_failed", "The local credential could not be removed."}; }
}  // namespace credential_failures

namespace {

namespace cf = credential_failures;

// Every Brisel secret is one item of this schema, found by its target name.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.brisel.Credential",
      SECRET_SCHEMA_NONE,
      {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &s;
}

// The in-memory collection that the Secret Service forgets at logout.
constexpr std::string_view kSessionCollectionPath = "/org/freedesktop/secrets/collection/session";

// Owns one GObject reference and drops it on destruction. Copying is deleted because two owners
// would release the same reference twice.
template <class T>
struct GObjectPtr {
  T* p = nullptr;
  GObjectPtr() = default;
  explicit GObjectPtr(T* q) : p(q) {}
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() {
    if (p) g_object_unref(p);
  }
};

// Pass `&p` to a single call only: GLib expects the error slot to be null on entry, so each
// request here gets its own instance.
struct ErrorPtr {
  GError* p = nullptr;
  ~ErrorPtr() {
    if (p) g_error_free(p);
  }
};

struct Attributes {
  GHashTable* table;
  explicit Attributes(const std::string& target)
      : table(secret_attributes_build(schema(), "target", target.c_str(), nullptr)) {}
  ~Attributes() {
    if (table) g_hash_table_unref(table);
  }
};

// Owns both the list nodes and a reference on each item, so an item pointer taken from it is valid
// only while the list lives.
struct ItemList {
  GList* list = nullptr;
  ~ItemList() {
    if (list) g_list_free_full(list, g_object_unref);
  }
};

std::string object_path(gpointer proxy) {
  const char* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(proxy));
  return path ? std::string(path) : std::string();
}

// True for an item strictly below the collection. With the collection "/c/login", "/c/login/3"
// matches but "/c/login2/3" does not, because the character after the prefix must be a slash. The
// size test also keeps that index in range. An empty collection path would match every absolute
// path, so callers must rule it out first.
bool inside(const std::string& item_path, std::string_view collection_path) {
  return item_path.size() > collection_path.size() &&
         item_path.compare(0, collection_path.size(), collection_path) == 0 && item_path[collection_path.size()] == '/';
}

// Object path of the collection behind an alias ("default", "session"), or empty.
std::string alias_path(SecretService* service, const char* alias) {
  ErrorPtr err;
  GObjectPtr<SecretCollection> collection(
      secret_collection_for_alias_sync(service, alias, SECRET_COLLECTION_NONE, nullptr, &err.p));
  return collection.p ? object_path(collection.p) : std::string();
}

// Falls back to the well-known path so that the result is never empty; an empty one would make
// `inside` place every item in the session collection.
std::string session_collection(SecretService* service) {
  std::string path = alias_path(service, "session");
  return path.empty() ? std::string(kSessionCollectionPath) : path;
}

SecretService* open_service() {
  ErrorPtr err;
  return secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.p);
}

// True means the search ran, not that it matched: no match leaves `out.list` null. Pass a fresh
// `out`, since the old pointer is overwritten without being freed.
bool search(SecretService* service, const std::string& target, SecretSearchFlags flags, ItemList& out) {
  Attributes attributes(target);
  ErrorPtr err;
  out.list = secret_service_search_sync(service, schema(), attributes.table, flags, nullptr, &err.p);
  return err.p == nullptr;
}

bool clear(SecretService* service, const std::string& target) {
  Attributes attributes(target);
  ErrorPtr err;
  secret_service_clear_sync(service, schema(), attributes.table, nullptr, &err.p);
  return err.p == nullptr;
}

class SecretServiceCredentialStore final : public CredentialStore {
 public:
  // Succeeds only after the read-back. Storing under a target that already has an item in the
  // default collection replaces its value.
  Status<Error> write_credential(std::string_view target_view, std::string_view secret) override {
    const std::string target(target_view);
    GObjectPtr<SecretService> service(open_service());
    if (!service.p) return fail(cf::write_failed());

    // libsecret keeps its copy of the secret in non-pageable memory and wipes it when the
    // value is released, right after the store call.
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
    const std::string label = "Brisel " + target;
    bool stored = false;
    {
      Attributes attributes(target);
      ErrorPtr err;
      stored = secret_service_store_sync(service.p, schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                         label.c_str(), value, nullptr, &err.p) != FALSE &&
               err.p == nullptr;
    }
    // Released before the result is examined, so success and failure both drop the reference.
    secret_value_unref(value);
    if (!stored) return fail(cf::write_failed());

    // Read back: the item must now exist in the default collection, and that collection must
    // be a persistent one.
    const std::string default_collection = alias_path(service.p, "default");
    ItemList items;
    if (default_collection.empty() || !search(service.p, target, SECRET_SEARCH_ALL, items))
      return fail(cf::verification_failed());
    bool found = false;
    for (GList* l = items.list; l; l = l->next)
      if (inside(object_path(l->data), default_collection)) found = true;
    if (!found) return fail(cf::verification_failed());
    // The item landed in a collection that does not outlive the login, so it is removed again. The
    // removal covers the whole target, and its own result is ignored because the write fails
    // either way.
    if (default_collection == session_collection(service.p)) {
      (void)delete_credential(target);
      return fail(cf::persistence_rejected_on_write());
    }
    return {};
  }

  // Only looks at the lock state of the default collection and never asks for an unlock. No
  // service, no default collection or a failed lookup all give false.
  bool writable_without_prompt() override {
    GObjectPtr<SecretService> service(open_service());
    if (!service.p) return false;
    ErrorPtr err;
    GObjectPtr<SecretCollection> collection(
        secret_collection_for_alias_sync(service.p, "default", SECRET_COLLECTION_NONE, nullptr, &err.p));
    return collection.p != nullptr && !secret_collection_get_locked(collection.p);
  }

  Result<std::string, Error> read_credential(std::string_view target_view) override {
    const std::string target(target_view);
    GObjectPtr<SecretService> service(open_service());
    if (!service.p) return fail(cf::read_failed());
    ItemList items;
    // No unlock here: a locked store is "unavailable", never a reason to block on a prompt.
    if (!search(service.p, target, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                items))
      return fail(cf::read_failed());
    if (!items.list) return fail(cf::not_found());

    const std::string session_path = session_collection(service.p);
    SecretItem* chosen = nullptr;
    // The first item outside the session collection decides the result; later ones are not tried.
    // If the list holds session items only, `chosen` stays null and the read is rejected rather
    // than reported as not found.
    for (GList* l = items.list; l; l = l->next) {
      if (!inside(object_path(l->data), session_path)) {
        chosen = SECRET_ITEM(l->data);
        break;
      }
    }
    if (!chosen) return fail(cf::persistence_rejected_on_read());
    if (secret_item_get_locked(chosen)) return fail(cf::read_failed());

    SecretValue* value = secret_item_get_secret(chosen);
    if (!value) return fail(cf::read_failed());
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The bytes belong to `value`, so they are copied with their explicit length before it is
    // released.
    std::string text(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) return fail(cf::invalid_blob());
    return text;
  }

  // Deleting an absent credential succeeds, so repeating a delete is harmless.
  Status<Error> delete_credential(std::string_view target_view) override {
    const std::string target(target_view);
    GObjectPtr<SecretService> service(open_service());
    if (!service.p) return fail(cf::delete_failed());
    // The Secret Service's clear skips locked items without an error, so "no error" proves
    // nothing: a locked item of the target is a failure, and afterwards nothing of the target
    // may be left. No item at all is success.
    {
      ItemList items;
      if (!search(service.p, target, SECRET_SEARCH_ALL, items)) return fail(cf::delete_failed());
      if (!items.list) return {};
      for (GList* l = items.list; l; l = l->next)
        if (secret_item_get_locked(SECRET_ITEM(l->data))) return fail(cf::delete_failed());
    }
    if (!clear(service.p, target)) return fail(cf::delete_failed());
    // A failed search counts as a failed delete too, since absence could then not be shown.
    ItemList left;
    if (!search(service.p, target, SECRET_SEARCH_ALL, left) || left.list) return fail(cf::delete_failed());
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_credential_store() {
  return std::make_shared<SecretServiceCredentialStore>();
}

}  // namespace brisel::platform
