/*
 * Runs the credential functions against a fake OS store and a test home directory, checking where
 * each record ends up. A test takes a ConfigStore from open(), which points it at the fixture's
 * slot, then switches failures on and off through flags on the fake. Results are read from three
 * places: the return values, the fake's secrets and the text of the fallback file. A ConfigStore
 * caches records it has loaded, so a test that checks what was really persisted opens a second
 * one.
 */
#include "cli/credential_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli/testing/account_home.h"
#include "cli/testing/fake_secret_backend.h"

namespace tavrel::cli {
namespace credential_store_test {

using testing::AccountHome;
using testing::FakeSecretStore;

class CredentialStoreTest : public ::testing::Test {
 protected:
  // The ConfigStore keeps only a pointer to the slot, so the slot must outlive it. Passing a slot
  // in lets a test supply its own opener and share it between several stores.
  ConfigStore open(SecretStoreSlot& slot) {
    auto store = open_config_store();
    EXPECT_TRUE(store) << store.error().display();
    store->secret_store = &slot;
    return std::move(*store);
  }
  ConfigStore open() { return open(secrets_.slot); }
  std::string file_text() const { return AccountHome::read_file(home_.credentials_file()); }

  AccountHome home_;
  FakeSecretStore secrets_;
};

TEST_F(CredentialStoreTest, FallbackFileWhenTheOsStoreCannotOpen) {
  // Set before the first store call, so both records below go to the file.
  secrets_.fake->fail_open = true;
  ConfigStore store = open();
  auto first = store_credentials(store, "b", Credentials{"at-b", "rt-b"});
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, home_.credentials_file());
  // Stored second but expected first in the file, which shows the order comes from the names and
  // not from the calls. The quotes in the token check the escaping on the way out and back.
  auto second = store_credentials(store, "a", Credentials{"at-\"a\"", "rt-a"});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, home_.credentials_file());
  EXPECT_EQ(file_text(),
            "{\n"
            "  \"a\": {\n"
            "    \"access_token\": \"at-\\\"a\\\"\",\n"
            "    \"refresh_token\": \"rt-a\"\n"
            "  },\n"
            "  \"b\": {\n"
            "    \"access_token\": \"at-b\",\n"
            "    \"refresh_token\": \"rt-b\"\n"
            "  }\n"
            "}");
  struct stat st{};
  ASSERT_EQ(::stat(home_.credentials_file().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(secrets_.fake->secrets.empty());

  // A new ConfigStore has an empty cache, so these loads have to parse the file.
  ConfigStore fresh = open();
  EXPECT_EQ(load_credentials(fresh, "a").value(), (Credentials{"at-\"a\"", "rt-a"}));
  EXPECT_EQ(load_credentials(fresh, "b").value(), (Credentials{"at-b", "rt-b"}));
  EXPECT_EQ(load_credentials(fresh, "c").value(), std::nullopt);

  // Removing a leaves b, so the file is rewritten; removing b empties the map and the file goes.
  // The third delete finds nothing and gives false, not an error.
  EXPECT_EQ(delete_credentials(fresh, "a").value(), true);
  EXPECT_TRUE(std::filesystem::exists(home_.credentials_file()));
  EXPECT_EQ(delete_credentials(fresh, "b").value(), true);
  EXPECT_FALSE(std::filesystem::exists(home_.credentials_file()));
  EXPECT_EQ(delete_credentials(fresh, "b").value(), false);
}

TEST_F(CredentialStoreTest, AnUnusableProcessStoreIsNotRetried) {
  int attempts = 0;
  SecretStoreSlot failing([&]() -> std::expected<std::unique_ptr<SecretBackend>, std::string> {
    ++attempts;
    return std::unexpected(std::string("no session bus"));
  });
  ConfigStore store = open(failing);
  ASSERT_TRUE(store_credentials(store, "p", Credentials{"a", "r"}));
  EXPECT_EQ(load_credentials(store, "p").value(), (Credentials{"a", "r"}));
  // This store has a cache of its own but shares the slot, so the count stays at 1 only if the
  // slot itself remembers the failed open.
  ConfigStore again = open(failing);
  EXPECT_EQ(load_credentials(again, "p").value(), (Credentials{"a", "r"}));
  EXPECT_EQ(profile_sign_in_state(again, "p").value(), SignInState::SignedIn);
  EXPECT_EQ(delete_credentials(again, "p").value(), true);
  // One store, two loads, one state query and one delete went through the slot's failure, yet the
  // opener ran once.
  EXPECT_EQ(attempts, 1);
}

TEST_F(CredentialStoreTest, FileEntryLackingATokenFailsEveryRead) {
  AccountHome::write_file(home_.credentials_file(), "{\n  \"p\": {\"access_token\": \"a\"}\n}");
  secrets_.fake->fail_open = true;
  ConfigStore store = open();
  const std::string prefix = "parsing credential file " + home_.credentials_file().string() +
                             ": missing field `refresh_token` at line 2 column ";
  auto loaded = load_credentials(store, "p");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display().rfind(prefix, 0), 0u) << loaded.error().display();
  // There is no entry q, but the whole file is parsed before a name is looked up. The bad record p
  // therefore fails the state query, the store and the delete of q as well.
  EXPECT_EQ(profile_sign_in_state(store, "q").error().display().rfind(prefix, 0), 0u);
  EXPECT_EQ(store_credentials(store, "q", Credentials{"a", "r"}).error().display().rfind(prefix, 0), 0u);
  EXPECT_EQ(delete_credentials(store, "q").error().display().rfind(prefix, 0), 0u);
  // The later of two members of one name wins.
  AccountHome::write_file(home_.credentials_file(),
                          R"({"p":{"access_token":"1","refresh_token":"1"},"p":{"refresh_token":"2","access_token":"2","x":0}})");
  // The winning record also has its tokens in the other order and an unknown member x, and both
  // are accepted.
  ConfigStore again = open();
  EXPECT_EQ(load_credentials(again, "p").value(), (Credentials{"2", "2"}));
}

TEST_F(CredentialStoreTest, OsStoreOrderingRules) {
  ConfigStore store = open();
  auto* fake = secrets_.fake;

  // The file holds p and q; writing p to the OS store takes p out of it.
  secrets_.fake->fail_open = true;
  ASSERT_TRUE(store_credentials(store, "p", Credentials{"file-a", "file-r"}));
  ASSERT_TRUE(store_credentials(store, "q", Credentials{"qa", "qr"}));
  // The same ConfigStore reaches the OS store as soon as the flag is off, unlike a failed slot
  // opener, which is not tried again.
  fake->fail_open = false;
  auto to_os = store_credentials(store, "p", Credentials{"os-a", "os-r"});
  ASSERT_TRUE(to_os);
  // The expected holds an optional; false here means the optional is empty, so the OS store took
  // the record.
  EXPECT_FALSE(*to_os);
  EXPECT_EQ(fake->secrets.at("p"), R"({"access_token":"os-a","refresh_token":"os-r"})");
  EXPECT_EQ(file_text().find("\"p\""), std::string::npos);
  // q was the last file entry: moving it to the OS store removes the file.
  ASSERT_TRUE(store_credentials(store, "q", Credentials{"qa", "qr"}));
  EXPECT_FALSE(std::filesystem::exists(home_.credentials_file()));

  // The OS secret wins over a file entry of the same profile.
  AccountHome::write_file(home_.credentials_file(), R"({"p":{"access_token":"f","refresh_token":"f"}})");
  ConfigStore fresh = open();
  EXPECT_EQ(load_credentials(fresh, "p").value(), (Credentials{"os-a", "os-r"}));

  // A cached record is returned after the backend changed.
  fake->secrets["p"] = R"({"access_token":"changed","refresh_token":"changed"})";
  // An unchanged read count shows that the cache answered without asking the backend.
  const int reads = fake->reads;
  EXPECT_EQ(load_credentials(fresh, "p").value(), (Credentials{"os-a", "os-r"}));
  EXPECT_EQ(fake->reads, reads);

  // A secret that is not Credentials reads signed out, the file unread
  // (its entry would otherwise be found) and nothing cached.
  fake->secrets["p"] = "not json";
  // The earlier stores may still hold p in their caches, so the broken secret is only seen through
  // a new one.
  ConfigStore other = open();
  EXPECT_EQ(load_credentials(other, "p").value(), std::nullopt);
  EXPECT_EQ(profile_sign_in_state(other, "p").value(), SignInState::SignedOut);
  EXPECT_FALSE(other.credential_cache.contains("p"));

  // A failed OS write deletes the older secret and falls back to the file.
  fake->fail_write = true;
  auto fallback = store_credentials(other, "w", Credentials{"wa", "wr"});
  // Planted directly, so that the second failing write has an older secret to delete.
  fake->secrets["w"] = "old";
  fake->fail_write = false;
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, home_.credentials_file());
  fake->fail_write = true;
  ASSERT_TRUE(store_credentials(other, "w", Credentials{"wa2", "wr2"}));
  fake->fail_write = false;
  // Had the old secret stayed, the next load would prefer it to the file entry and bring back
  // outdated tokens.
  EXPECT_FALSE(fake->secrets.contains("w"));
  ConfigStore reader = open();
  EXPECT_EQ(load_credentials(reader, "w").value(), (Credentials{"wa2", "wr2"}));
}

TEST_F(CredentialStoreTest, DeleteFailingOtherThanMissing) {
  ConfigStore store = open();
  auto* fake = secrets_.fake;
  // Puts both records in the file; with the flag off again, the delete reaches the OS store and
  // fails there.
  fake->fail_open = true;
  ASSERT_TRUE(store_credentials(store, "x", Credentials{"a", "r"}));
  ASSERT_TRUE(store_credentials(store, "y", Credentials{"a", "r"}));
  fake->fail_open = false;
  fake->fail_delete = true;
  auto deleted = delete_credentials(store, "x");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().display(), "deleting keychain credentials for profile x: keychain is read-only");
  // The file entry went all the same.
  EXPECT_EQ(file_text().find("\"x\""), std::string::npos);
  EXPECT_NE(file_text().find("\"y\""), std::string::npos);
  // The cache is cleared although the call failed, so a later load cannot return the removed
  // record from memory.
  EXPECT_FALSE(store.credential_cache.contains("x"));
}

TEST_F(CredentialStoreTest, SignInStates) {
  ConfigStore store = open();
  struct Case {
    const char* profile;
    Credentials credentials;
    SignInState state;
  };
  // One blank token is enough for Incomplete. Blank covers Unicode whitespace too: the bytes E2 80
  // 83 are U+2003, an em space.
  const Case cases[] = {
      {"both", {"a", "r"}, SignInState::SignedIn},
      {"blank-access", {" \t\xE2\x80\x83", "r"}, SignInState::Incomplete},
      {"blank-refresh", {"a", ""}, SignInState::Incomplete},
      {"empty", {"", ""}, SignInState::Incomplete},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_credentials(store, c.profile, c.credentials));
    ConfigStore fresh = open();
    EXPECT_EQ(profile_sign_in_state(fresh, c.profile).value(), c.state) << c.profile;
  }
  EXPECT_EQ(profile_sign_in_state(store, "none").value(), SignInState::SignedOut);
  EXPECT_TRUE(store_refreshed_credentials(store, "both", Credentials{"a2", "r2"}));
  // Read through the store that did the refresh, so a cached older record would show up here as a
  // and r.
  EXPECT_EQ(load_credentials(store, "both").value(), (Credentials{"a2", "r2"}));
}

}  // namespace credential_store_test
}  // namespace tavrel::cli
