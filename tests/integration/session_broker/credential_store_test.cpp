// The Secret Service credential store against a real gnome-keyring on a private bus.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>
#include <string>

#include "platform/credential_store.hpp"

namespace {

using brisel::Error;
using brisel::platform::CredentialStore;
using brisel::platform::make_secret_service_credential_store;
namespace cf = brisel::platform::credential_failures;

// The same schema the store uses, so a test can plant items the way another program would.
const SecretSchema* planted_schema() {
  // Being a function-local static, the schema outlives each call, so callers may keep the pointer.
  // The entry with a null name ends the attribute list.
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

// The caller owns the returned reference and must unref it. EXPECT_NE records a failure but does
// not stop the test.
SecretService* service() {
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
  EXPECT_NE(s, nullptr);
  return s;
}

// Returns null when no collection has the alias; otherwise the caller owns the reference.
SecretCollection* collection_for(const char* alias) {
  SecretService* s = service();
  SecretCollection* c = secret_collection_for_alias_sync(s, alias, SECRET_COLLECTION_NONE, nullptr, nullptr);
  g_object_unref(s);
  return c;
}

// The alias lives in the keyring daemon, not in this process, so a change outlasts the test that
// makes it and has to be set back.
bool set_default_alias(SecretCollection* collection) {
  SecretService* s = service();
  GError* err = nullptr;
  bool ok = secret_service_set_alias_sync(s, "default", collection, nullptr, &err);
  if (err) g_error_free(err);
  g_object_unref(s);
  return ok;
}

// How many items of the target exist, locked ones included.
int locked_items(const std::string& target) {
  SecretService* s = service();
  GHashTable* attributes = secret_attributes_build(planted_schema(), "target", target.c_str(), nullptr);
  // SECRET_SEARCH_ALL asks for every match instead of the first one. Without the unlock flag,
  // locked items are listed and stay locked.
  GList* items = secret_service_search_sync(s, planted_schema(), attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
  int locked = 0;
  // Only locked items add to the count: one locked and one unlocked match give 1.
  for (GList* l = items; l; l = l->next) locked += secret_item_get_locked(SECRET_ITEM(l->data)) ? 1 : 0;
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
  g_object_unref(s);
  return locked;
}

// Runs one test of this binary in a child process with extra environment, for the cases that
// need a bus or keyring of their own (the Secret Service connection is per process).
int run_self(const std::string& filter, const char* env_name, const char* env_value, bool fresh_keyring) {
  char self[PATH_MAX];
  // readlink writes no terminator, so one byte is held back and n marks where the terminator goes.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  pid_t pid = fork();
  if (pid == 0) {
    // Set after the fork, so the variable reaches the child and leaves the parent's environment
    // alone.
    setenv(env_name, env_value, 1);
    std::string arg = "--gtest_filter=" + filter;
    if (fresh_keyring) {
      // The child inherits the parent's environment, so both variables are cleared before the
      // wrapper script starts with this binary and the filter as its arguments.
      unsetenv("BRISEL_KEYRING_READY");
      unsetenv("BRISEL_KEYRING_BUS");
      execl("/bin/sh", "sh", BRISEL_KEYRING_WRAPPER, self, arg.c_str(), static_cast<char*>(nullptr));
    } else {
      execl(self, self, arg.c_str(), static_cast<char*>(nullptr));
    }
    // Reached only when execl fails. _exit skips the exit handlers and buffered output copied from
    // the parent, and 127 cannot be taken for a passing child.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives -1. A skipped gtest test also exits with 0, so env_name must
  // be the variable the child test looks for, or its skip would count as a pass.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class CredentialStoreTest : public testing::Test {
 protected:
  std::shared_ptr<CredentialStore> store = make_secret_service_credential_store();
  // Tests share one keyring, so each takes a target from its own name, such as
  // brisel/test/WriteReadOverwriteDelete.
  std::string target = std::string("brisel/test/") + testing::UnitTest::GetInstance()->current_test_info()->name();
  // Runs after a failed ASSERT too. The result is dropped because the test may have left nothing
  // to delete.
  void TearDown() override { (void)store->delete_credential(target); }
};

TEST_F(CredentialStoreTest, WriteReadOverwriteDelete) {
  EXPECT_EQ(store->read_credential(target).error(), cf::not_found());
  ASSERT_TRUE(store->write_credential(target, "first"));
  EXPECT_EQ(store->read_credential(target).value(), "first");
  ASSERT_TRUE(store->write_credential(target, "second \xea\xb0\x80"));
  EXPECT_EQ(store->read_credential(target).value(), "second \xea\xb0\x80");
  // Another target is a separate secret.
  EXPECT_EQ(store->read_credential(target + "/other").error(), cf::not_found());
  ASSERT_TRUE(store->delete_credential(target));
  EXPECT_EQ(store->read_credential(target).error(), cf::not_found());
  EXPECT_TRUE(store->delete_credential(target)) << "deleting a missing secret succeeds";
}

TEST_F(CredentialStoreTest, EmptySecretAndBytesThatAreNotText) {
  // An empty secret must read back as a value, distinct from a missing one.
  ASSERT_TRUE(store->write_credential(target, ""));
  EXPECT_EQ(store->read_credential(target).value(), "");
  // The length covers two bytes that are never valid in UTF-8 plus the six of " token". The write
  // accepts them; it is the read that refuses.
  ASSERT_TRUE(store->write_credential(target, std::string("\xff\xfe token", 8)));
  EXPECT_EQ(store->read_credential(target).error(), cf::invalid_blob());
}

TEST_F(CredentialStoreTest, SecretInTheSessionCollectionIsNotMachineLocal) {
  GError* err = nullptr;
  // Planted through libsecret directly, as the session collection is held in memory only. The
  // store has to report such an item as rejected, neither returning it nor calling it missing.
  ASSERT_TRUE(secret_password_store_sync(planted_schema(), SECRET_COLLECTION_SESSION, "planted", "volatile", nullptr,
                                         &err, "target", target.c_str(), nullptr));
  EXPECT_EQ(store->read_credential(target).error(), cf::persistence_rejected_on_read());
}

TEST_F(CredentialStoreTest, WriteRefusedWhenTheDefaultCollectionForgetsAtLogout) {
  SecretCollection* persistent = collection_for("default");
  SecretCollection* volatile_collection = collection_for("session");
  ASSERT_TRUE(persistent && volatile_collection);
  ASSERT_TRUE(set_default_alias(volatile_collection));
  auto written = store->write_credential(target, "volatile");
  // The alias is restored before the outcome of the write is checked, so a failed check cannot
  // leave later tests with a volatile default collection.
  ASSERT_TRUE(set_default_alias(persistent));
  g_object_unref(persistent);
  g_object_unref(volatile_collection);
  EXPECT_EQ(written.error(), cf::persistence_rejected_on_write());
  EXPECT_EQ(store->read_credential(target).error(), cf::not_found()) << "the refused secret is removed again";
}

TEST_F(CredentialStoreTest, ConcurrentWritersOfOneTargetLeaveOneReadableSecret) {
  std::vector<std::thread> threads;
  // The index is captured by value, since the loop changes it while the threads run; the store and
  // target are shared by reference.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { EXPECT_TRUE(store->write_credential(target, "value-" + std::to_string(i))); });
  for (auto& t : threads) t.join();
  auto read = store->read_credential(target);
  ASSERT_TRUE(read);
  // Any writer may finish last, so only the common prefix is checked: rfind from position 0 can
  // match only at the start.
  EXPECT_EQ(read->rfind("value-", 0), 0u);
}

// A store that cannot be reached, or that is locked, is "unavailable", never "missing": the
// caller must not mistake it for a signed-out user.
TEST(CredentialStoreUnavailable, NoBusIsUnavailableNotMissing) {
  EXPECT_EQ(run_self("CredentialStoreChild.NoBus", "BRISEL_CHILD_CASE", "no_bus", false), 0);
}

TEST(CredentialStoreUnavailable, LockedKeyringIsUnavailableNotMissing) {
  // The child locks its default collection and never unlocks it, so it gets a fresh keyring and
  // the other tests keep theirs open.
  EXPECT_EQ(run_self("CredentialStoreChild.Locked", "BRISEL_CHILD_CASE", "locked", true), 0);
}

TEST(CredentialStoreChild, NoBus) {
  if (std::getenv("BRISEL_CHILD_CASE") == nullptr) GTEST_SKIP() << "runs inside CredentialStoreUnavailable";
  // Must come before the process first connects to the session bus, because GLib shares that
  // connection once it is made. Nothing listens at this path, so connecting fails.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/brisel-bus", 1);
  auto store = make_secret_service_credential_store();
  EXPECT_EQ(store->read_credential("brisel/test/no-bus").error(), cf::read_failed());
  EXPECT_EQ(store->write_credential("brisel/test/no-bus", "x").error(), cf::write_failed());
  EXPECT_EQ(store->delete_credential("brisel/test/no-bus").error(), cf::delete_failed());
}

TEST(CredentialStoreChild, Locked) {
  if (std::getenv("BRISEL_CHILD_CASE") == nullptr) GTEST_SKIP() << "runs inside CredentialStoreUnavailable";
  auto store = make_secret_service_credential_store();
  // Written while the keyring is still open, so that there is an item to be locked.
  ASSERT_TRUE(store->write_credential("brisel/test/locked", "kept"));
  SecretService* s = service();
  SecretCollection* c = secret_collection_for_alias_sync(s, "default", SECRET_COLLECTION_NONE, nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  // The list only borrows the collection: g_list_free frees the nodes, and the collection's own
  // reference is dropped separately.
  GList* objects = g_list_append(nullptr, c);
  // The call returns how many objects were locked; with 0 the checks below would run against an
  // open keyring.
  ASSERT_GE(secret_service_lock_sync(s, objects, nullptr, nullptr, nullptr), 1);
  g_list_free(objects);
  g_object_unref(c);
  g_object_unref(s);
  EXPECT_EQ(store->read_credential("brisel/test/locked").error(), cf::read_failed());
  // The sentence names what the user can act on: the keyring, not a sign-in that cannot help.
  EXPECT_EQ(cf::read_failed().message, "The system keyring is not available or is locked.");
  // The Secret Service's clear skips a locked item: that is no deletion, and the item stays.
  EXPECT_EQ(store->delete_credential("brisel/test/locked").error(), cf::delete_failed());
  // A count of 1 shows that the item outlived the refused delete and is still locked.
  EXPECT_EQ(locked_items("brisel/test/locked"), 1);
  EXPECT_TRUE(store->delete_credential("brisel/test/never-written")) << "nothing to remove is still success";
}

}  // namespace
