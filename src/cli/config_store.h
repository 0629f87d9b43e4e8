// ConfigStore: the account state of one command, and the profile operations
// on it.
//
// Opened once at the start of an account command: the Config of config.toml,
// the path of the fallback credentials file, an empty per-command cache of
// credentials and the OS credential store it uses (the process's, or a
// test's). Every change saves the whole config.toml before it returns; the
// path of config.toml is looked up again at each save.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_error.h"
#include "cli/config.h"
#include "cli/credentials.h"
#include "cli/identity.h"
#include "cli/secret_backend.h"

namespace tavrel::cli {

struct ConfigStore {
  std::filesystem::path credentials_path;
  std::map<std::string, Credentials> credential_cache;
  Config config;
  SecretStoreSlot* secret_store = &SecretStoreSlot::process();
};

struct ResolvedProfile {
  std::string name;
  // The stored platform, normalised; unset when none is stored.
  std::optional<std::string> platform_url;
  std::optional<Identity> identity;
  bool is_default = false;

  friend bool operator==(const ResolvedProfile&, const ResolvedProfile&) = default;
};

struct ProfileRemoval {
  // A profile entry or stored credentials were removed.
  bool removed = false;
  // The removed profile was the default, which is now unset.
  bool default_cleared = false;
};

// load_config, then {local data dir}/tavrel/credentials.json ("cannot locate
// the local data directory").
std::expected<ConfigStore, CliError> open_config_store();

// The given name (an empty one counts), else the default profile, else
// "default". Never fails, changes nothing.
ResolvedProfile resolve_profile(const ConfigStore& store, const std::optional<std::string>& name);

// resolve_profile with the platform of the login: the given one normalised,
// else the stored one, else the hosted platform. Empty: "profile {} has no
// platform; run `{hint}`".
std::expected<ResolvedProfile, CliError> resolve_login(const ConfigStore& store, const std::optional<std::string>& name,
                                                       const std::optional<std::string>& platform);

// Records the profile, its platform and identity (an absent one clears the
// stored one), makes it the default when there is none, saves, then stores
// the credentials. The fallback file's path when they went there.
std::expected<std::optional<std::filesystem::path>, CliError> record_login(ConfigStore& store,
                                                                           const ResolvedProfile& login,
                                                                           std::optional<Identity> identity,
                                                                           const Credentials& credentials);

std::expected<void, CliError> set_default_profile(ConfigStore& store, const std::string& name);
std::expected<ProfileRemoval, CliError> remove_profile(ConfigStore& store, const std::string& name);
std::expected<void, CliError> save_identity(ConfigStore& store, const std::string& name, Identity identity);
// Gives `host` to the profile and takes it from every other one.
std::expected<void, CliError> save_registry_host(ConfigStore& store, const std::string& name, const std::string& host);
std::optional<ResolvedProfile> profile_for_registry_host(const ConfigStore& store, std::string_view host);

// "tavrel login", "tavrel login --profile {}" or "tavrel login --profile {}
// --platform <url>".
std::string login_command_hint(const ResolvedProfile& profile);

}  // namespace tavrel::cli
