/*
 * Creates the credential store on first use and publishes it through an atomic pointer, so that
 * later calls need no lock.
 */
#include "cli/libsecret_backend.h"
#include "cli/secret_backend.h"

namespace tavrel::cli {

std::expected<SecretBackend*, std::string> SecretStoreSlot::backend() {
  bool expected = false;
  // The exchange succeeds for one caller. The flag stays set if the factory fails, which is what
  // rules out a second try.
  if (claimed_.compare_exchange_strong(expected, true)) {
    auto created = factory_();
    if (!created) return std::unexpected(std::move(created.error()));
    owned_ = std::move(*created);
    // Pairs with the acquire load below: a thread that sees the pointer also sees the finished
    // store behind it.
    installed_.store(owned_.get(), std::memory_order_release);
  }
  SecretBackend* installed = installed_.load(std::memory_order_acquire);
  if (installed == nullptr) return std::unexpected(std::string("no credential store installed"));
  return installed;
}

SecretStoreSlot& SecretStoreSlot::process() {
  // Never destroyed: a command may still be using it while the process exits.
  static SecretStoreSlot* slot = new SecretStoreSlot(&make_libsecret_backend);
  return *slot;
}

}  // namespace tavrel::cli
