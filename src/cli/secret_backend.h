// SecretBackend: the OS credential store as the account state uses it, one
// secret text per (service, account) entry.
//
// Four operations: open an entry (fails when the store is unusable: no
// service, a locked collection, anything that would need a prompt), read its
// secret, write it, and delete it, which tells a missing credential apart
// from a failure. Error texts name no secret.
//
// SecretStoreSlot holds the store a process uses: it is created and
// installed by the first caller only (an atomic flag), and a failed creation
// is never tried again in that process.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavrel::cli {

enum class SecretDeletion { Deleted, Missing };

// Why an entry did not open. `out_of_reach` marks a store that is there but
// will not give its entries now (a locked collection): what it holds is
// unknown, not absent, so a deletion must not report it as nothing stored.
struct SecretOpenError {
  std::string text;
  bool out_of_reach = false;
};

class SecretBackend {
 public:
  virtual ~SecretBackend() = default;

  virtual std::expected<void, SecretOpenError> open_entry(std::string_view service, std::string_view account) = 0;
  // Fails also when no secret is stored.
  virtual std::expected<std::string, std::string> read_secret(std::string_view service, std::string_view account) = 0;
  virtual std::expected<void, std::string> write_secret(std::string_view service, std::string_view account,
                                                        std::string_view secret) = 0;
  virtual std::expected<SecretDeletion, std::string> delete_secret(std::string_view service,
                                                                   std::string_view account) = 0;
};

class SecretStoreSlot {
 public:
  using Factory = std::function<std::expected<std::unique_ptr<SecretBackend>, std::string>()>;

  explicit SecretStoreSlot(Factory factory) : factory_(std::move(factory)) {}
  SecretStoreSlot(const SecretStoreSlot&) = delete;
  SecretStoreSlot& operator=(const SecretStoreSlot&) = delete;

  // The installed store. The first call creates it and returns the
  // creation's error when that fails; later calls while nothing is installed
  // fail with "no credential store installed".
  std::expected<SecretBackend*, std::string> backend();

  // The process's slot over the Secret Service (libsecret).
  static SecretStoreSlot& process();

 private:
  Factory factory_;
  std::atomic<bool> claimed_{false};
  std::atomic<SecretBackend*> installed_{nullptr};
  std::unique_ptr<SecretBackend> owned_;
};

}  // namespace tavrel::cli
