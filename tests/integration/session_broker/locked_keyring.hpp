#pragma once
// The default collection of the session bus's gnome-keyring locked, as the desktop locks it (a
// timeout, the screen lock), and unlocked again with its password when the guard ends or
// `unlock` is called. For the tests whose keyring was made by with_keyring.sh or
// with_unlocked_keyring.sh (password "brisel-test-keyring").

#include <gio/gio.h>
#include <gtest/gtest.h>
// libsecret encodes the password for its open session only through its unstable interface.
#ifndef SECRET_API_SUBJECT_TO_CHANGE
#define SECRET_API_SUBJECT_TO_CHANGE 1
#endif
#include <libsecret/secret.h>

#include <string>

namespace brisel::testing {

class LockedKeyring {
 public:
  LockedKeyring() {
    SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
    SecretCollection* c = secret_collection_for_alias_sync(s, "default", SECRET_COLLECTION_NONE, nullptr, nullptr);
    if (c != nullptr) {
      path_ = g_dbus_proxy_get_object_path(G_DBUS_PROXY(c));
      GList* objects = g_list_append(nullptr, c);
      locked_ = secret_service_lock_sync(s, objects, nullptr, nullptr, nullptr) >= 1;
      g_list_free(objects);
      g_object_unref(c);
    }
    g_object_unref(s);
  }
  LockedKeyring(const LockedKeyring&) = delete;
  LockedKeyring& operator=(const LockedKeyring&) = delete;
  ~LockedKeyring() { unlock(); }
  bool locked() const { return locked_; }

  // gnome-keyring's own unlock with the password (the one the test keyring was made with), which
  // needs no prompt.
  bool unlock() {
    if (!locked_) return true;
    SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
    SecretValue* password = secret_value_new("brisel-test-keyring", -1, "text/plain");
    GVariant* secret = secret_service_encode_dbus_secret(s, password);
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(s)), "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", path_.c_str(), secret), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (reply) g_variant_unref(reply);
    const bool ok = err == nullptr;
    if (err) {
      ADD_FAILURE() << "the keyring could not be unlocked: " << err->message;
      g_error_free(err);
    }
    secret_value_unref(password);
    g_object_unref(s);
    locked_ = !ok;
    return ok;
  }

 private:
  std::string path_;
  bool locked_ = false;
};

}  // namespace brisel::testing
