// The Secret Service (GNOME Keyring, KWallet) through libsecret, as the OS
// credential store on Linux.
//
// Entries are items of the default collection with the attributes
// service={service} and account={account}. No call waits for a prompt:
// opening an entry fails when the service is unreachable (no session bus) or
// the default collection is missing or locked, and the account state then
// uses its fallback file.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "cli/secret_backend.h"

namespace tavrel::cli {

std::expected<std::unique_ptr<SecretBackend>, std::string> make_libsecret_backend();

}  // namespace tavrel::cli
