/*
 * Exercises the backend against a real keyring, mostly through the credential store that sits on
 * top of it. One test stores credentials, reads them back through a newly opened store and deletes
 * them; the other locks the keyring and expects a deletion to fail and leave the item in place.
 * The two helper functions call libsecret directly, so what they report does not depend on the
 * backend under test.
 */
#include "cli/libsecret_backend.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>

#include "cli/credential_store.h"
#include "cli/testing/account_home.h"

namespace tavrel::cli {
namespace libsecret_backend_test {

// Runs only inside the `cli_keyring` CTest entry, which starts a session bus
// and a throw-away gnome-keyring (testing/run_keyring_tests.sh).
class KeyringTest : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp also keeps the test body from running, so without the variable no keyring
  // is touched.
  void SetUp() override {
    if (std::getenv("TAVREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "runs under the cli_keyring entry";
  }
};

TEST_F(KeyringTest, CredentialsRoundTripThroughTheSecretService) {
  testing::AccountHome home;
  SecretStoreSlot slot(&make_libsecret_backend);
  auto backend = slot.backend();
  ASSERT_TRUE(backend) << "secret service unusable: " << backend.error();

  auto store = open_config_store();
  ASSERT_TRUE(store) << store.error().display();
  store->secret_store = &slot;
  // The quotes inside the access token force JSON escaping, which the raw secret compared further
  // down makes visible.
  auto stored = store_credentials(*store, "keyring-profile", Credentials{"access \"1\"", "refresh-1"});
  ASSERT_TRUE(stored) << stored.error().display();
  // An empty optional means the keyring took the credentials; a value would mean the fallback file
  // did.
  EXPECT_FALSE(*stored) << "went to the fallback file";

  // Opened anew, so the answers below cannot come from anything the first store object remembers.
  auto fresh = open_config_store();
  ASSERT_TRUE(fresh);
  fresh->secret_store = &slot;
  EXPECT_EQ(load_credentials(*fresh, "keyring-profile").value(), (Credentials{"access \"1\"", "refresh-1"}));
  EXPECT_EQ(profile_sign_in_state(*fresh, "keyring-profile").value(), SignInState::SignedIn);
  auto secret = (*backend)->read_secret(kCredentialService, "keyring-profile");
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, R"({"access_token":"access \"1\"","refresh_token":"refresh-1"})");

  // Deleting twice shows that an absent entry is a success with the value false, not an error.
  EXPECT_EQ(delete_credentials(*fresh, "keyring-profile").value(), true);
  EXPECT_EQ(delete_credentials(*fresh, "keyring-profile").value(), false);
  EXPECT_EQ((*backend)->delete_secret(kCredentialService, "keyring-profile").value(), SecretDeletion::Missing);
  auto after = open_config_store();
  ASSERT_TRUE(after);
  after->secret_store = &slot;
  EXPECT_EQ(profile_sign_in_state(*after, "keyring-profile").value(), SignInState::SignedOut);
  EXPECT_FALSE(std::filesystem::exists(home.credentials_file()));
}

// Whether the service holds an item of the profile, locked or not (a search
// without the unlock flag lists locked items without prompting).
bool keyring_holds(const std::string& account) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  // The table is created without destroy functions and copies neither keys nor values, so these
  // strings must live until the search has returned.
  std::string service_name(kCredentialService);
  std::string account_name(account);
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), service_name.data());
  g_hash_table_insert(attributes, const_cast<char*>("account"), account_name.data());
  GList* items = secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  if (error != nullptr) g_error_free(error);
  const bool found = items != nullptr;
  // Drops the list cells together with the reference held on each item; a null list is simply an
  // empty one.
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  return found;
}

bool lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  if (service == nullptr) return false;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  bool locked = false;
  if (collection != nullptr) {
    // The list only borrows the collection: g_list_free releases the cells, and the collection
    // needs its own unref.
    GList* objects = g_list_append(nullptr, collection);
    // The call returns how many objects it locked, so 1 counts as success and 0 as failure.
    locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error) > 0;
    g_list_free(objects);
    g_object_unref(collection);
  }
  if (error != nullptr) g_error_free(error);
  g_object_unref(service);
  return locked;
}

// Runs last: it leaves the throw-away keyring locked (unlocking would need a
// prompt).
TEST_F(KeyringTest, LogoutWithTheKeyringLockedChangesNothingAndSaysSo) {
  testing::AccountHome home;
  SecretStoreSlot slot(&make_libsecret_backend);
  ASSERT_TRUE(slot.backend());
  auto store = open_config_store();
  ASSERT_TRUE(store) << store.error().display();
  store->secret_store = &slot;
  ASSERT_EQ(store_credentials(*store, "k", Credentials{"a-k", "r-k"}).value(), std::nullopt);
  ASSERT_TRUE(keyring_holds("k"));
  ASSERT_TRUE(lock_default_collection());

  // A second slot and store play the part of a later command that starts with the keyring already
  // locked.
  SecretStoreSlot later(&make_libsecret_backend);
  auto fresh = open_config_store();
  ASSERT_TRUE(fresh);
  fresh->secret_store = &later;
  auto deleted = delete_credentials(*fresh, "k");
  ASSERT_FALSE(deleted) << "reported " << deleted.value();
  // The last part of this text is open_entry's message, so the test also pins that the reason for
  // the failure reaches the user.
  EXPECT_EQ(deleted.error().display(),
            "deleting keychain credentials for profile k: the credential store could not be reached: "
            "the default secret collection is locked");
  EXPECT_TRUE(keyring_holds("k"));
  EXPECT_FALSE(std::filesystem::exists(home.credentials_file()));
}

}  // namespace libsecret_backend_test
}  // namespace tavrel::cli
