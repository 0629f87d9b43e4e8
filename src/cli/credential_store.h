// Credential storage: each profile's tokens in the OS credential store
// (service "tavrel", account = the profile name, the compact JSON of its
// Credentials as the secret), or, where that store cannot be used, in the
// fallback file credentials.json (mode 0600), which holds the records of all
// such profiles as one indented JSON object in byte order of the names.
//
// Loading visits the command's cache, then the OS store, then the file;
// storing in the OS store removes the file entry; deleting clears both.
// Messages name profiles and paths, never a token.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_error.h"
#include "base/json_source.h"
#include "cli/cli_error.h"
#include "cli/config_store.h"
#include "cli/credentials.h"
#include "cli/secret_backend.h"

namespace tavrel::cli {

inline constexpr std::string_view kCredentialService = "tavrel";

enum class SignInState { SignedOut, Incomplete, SignedIn };

using CredentialMap = std::map<std::string, Credentials>;

std::expected<std::optional<Credentials>, CliError> load_credentials(ConfigStore& store, const std::string& profile);
// The fallback file's path when the record went there, nullopt when the OS
// store took it.
std::expected<std::optional<std::filesystem::path>, CliError> store_credentials(ConfigStore& store,
                                                                                const std::string& profile,
                                                                                const Credentials& credentials);
std::expected<void, CliError> store_refreshed_credentials(ConfigStore& store, const std::string& profile,
                                                          const Credentials& credentials);
// True when a record was removed from the OS store or the file.
std::expected<bool, CliError> delete_credentials(ConfigStore& store, const std::string& profile);
std::expected<SignInState, CliError> profile_sign_in_state(ConfigStore& store, const std::string& profile);

std::expected<CredentialMap, CliError> read_credential_file(const ConfigStore& store);
// An empty map deletes the file.
std::expected<void, CliError> write_credential_file(const ConfigStore& store, const CredentialMap& map);
std::expected<bool, CliError> remove_file_credentials(const ConfigStore& store, const std::string& profile);

// The OS store entry of (service, account): the store is installed on the
// first call in the process; its or the entry's failure otherwise.
std::expected<SecretBackend*, SecretOpenError> credential_entry(ConfigStore& store, std::string_view service,
                                                                std::string_view account);

// {"access_token":"…","refresh_token":"…"}
std::string credentials_secret_json(const Credentials& credentials);
// A Credentials record ("struct Credentials"), both members required.
std::expected<void, base::JsonError> read_record(base::JsonSource& src, Credentials& out);

}  // namespace tavrel::cli
