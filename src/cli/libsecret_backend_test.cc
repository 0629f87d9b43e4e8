#include "cli/libsecret_backend.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/credential_store.h"
#include "cli/testing/account_home.h"

namespace tavrel::cli {
namespace libsecret_backend_test {

// Runs only inside the `cli_keyring` CTest entry, which starts a session bus
// and a throw-away gnome-keyring (testing/run_keyring_tests.sh).
class KeyringTest : public ::testing::Test {
 protected:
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
  auto stored = store_credentials(*store, "keyring-profile", Credentials{"access \"1\"", "refresh-1"});
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_FALSE(*stored) << "went to the fallback file";

  auto fresh = open_config_store();
  ASSERT_TRUE(fresh);
  fresh->secret_store = &slot;
  EXPECT_EQ(load_credentials(*fresh, "keyring-profile").value(), (Credentials{"access \"1\"", "refresh-1"}));
  EXPECT_EQ(profile_sign_in_state(*fresh, "keyring-profile").value(), SignInState::SignedIn);
  auto secret = (*backend)->read_secret(kCredentialService, "keyring-profile");
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, R"({"access_token":"access \"1\"","refresh_token":"refresh-1"})");

  EXPECT_EQ(delete_credentials(*fresh, "keyring-profile").value(), true);
  EXPECT_EQ(delete_credentials(*fresh, "keyring-profile").value(), false);
  EXPECT_EQ((*backend)->delete_secret(kCredentialService, "keyring-profile").value(), SecretDeletion::Missing);
  auto after = open_config_store();
  ASSERT_TRUE(after);
  after->secret_store = &slot;
  EXPECT_EQ(profile_sign_in_state(*after, "keyring-profile").value(), SignInState::SignedOut);
  EXPECT_FALSE(std::filesystem::exists(home.credentials_file()));
}

}  // namespace libsecret_backend_test
}  // namespace tavrel::cli
