// FakeSecretBackend: an in-memory OS credential store whose open, write and
// delete can be made to fail, for the ordering rules of the credential store.
// `slot()` gives a SecretStoreSlot that installs it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "cli/secret_backend.h"

namespace tavrel::cli::testing {

class FakeSecretBackend final : public SecretBackend {
 public:
  std::map<std::string, std::string> secrets;  // account → secret
  bool fail_open = false;
  bool locked = false;  // open fails as a locked collection does
  bool fail_write = false;
  bool fail_delete = false;  // a failure other than a missing credential
  int reads = 0;

  std::expected<void, SecretOpenError> open_entry(std::string_view, std::string_view) override {
    if (locked) return std::unexpected(SecretOpenError{"the keychain is locked", true});
    if (fail_open) return std::unexpected(SecretOpenError{"keychain unavailable"});
    return {};
  }
  std::expected<std::string, std::string> read_secret(std::string_view, std::string_view account) override {
    ++reads;
    auto it = secrets.find(std::string(account));
    if (it == secrets.end()) return std::unexpected(std::string("no entry"));
    return it->second;
  }
  std::expected<void, std::string> write_secret(std::string_view, std::string_view account,
                                                std::string_view secret) override {
    if (fail_write) return std::unexpected(std::string("write refused"));
    secrets[std::string(account)] = std::string(secret);
    return {};
  }
  std::expected<SecretDeletion, std::string> delete_secret(std::string_view, std::string_view account) override {
    if (fail_delete) return std::unexpected(std::string("keychain is read-only"));
    return secrets.erase(std::string(account)) > 0 ? SecretDeletion::Deleted : SecretDeletion::Missing;
  }
};

// A slot that installs a fresh fake on first use; `fake` then points at it.
struct FakeSecretStore {
  FakeSecretBackend* fake = nullptr;
  SecretStoreSlot slot{[this]() -> std::expected<std::unique_ptr<SecretBackend>, std::string> {
    auto backend = std::make_unique<FakeSecretBackend>();
    fake = backend.get();
    return backend;
  }};

  FakeSecretStore() { (void)slot.backend(); }
};

}  // namespace tavrel::cli::testing
