/*
 * Loads the account state and carries out the profile operations on it. Lookups take the store as
 * const and build a ResolvedProfile, while changes edit `store.config` first and then write the
 * whole file. A login passes through `resolve_login`, which settles the platform, and then
 * `record_login`, which refuses to work without one. Credentials are kept apart from the config,
 * so login and removal each touch two places in a deliberate order.
 */
#include "cli/config_store.h"

#include "cli/credential_store.h"
#include "cli/platform_settings.h"
#include "cli/platform_url.h"
#include "cli/user_dirs.h"

namespace tavrel::cli {

namespace {

CliError no_profile_named(const std::string& name) { return CliError::make("no profile named " + name); }

}  // namespace

std::expected<ConfigStore, CliError> open_config_store() {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  auto data = local_data_dir();
  if (!data) return std::unexpected(CliError::make("cannot locate the local data directory"));
  ConfigStore store;
  // Only the path is set here; the credentials file is not opened.
  store.credentials_path = *data / "tavrel" / "credentials.json";
  store.config = std::move(*config);
  return store;
}

ResolvedProfile resolve_profile(const ConfigStore& store, const std::optional<std::string>& name) {
  const Config& config = store.config;
  ResolvedProfile resolved;
  // With "work" as the stored default, no name gives "work", but an empty name stays empty and
  // looks up the profile called "".
  resolved.name = name ? *name : config.default_profile.value_or("default");
  // An unknown name is no error: platform and identity just stay unset, which is what a first
  // login starts from.
  if (auto it = config.profiles.find(resolved.name); it != config.profiles.end()) {
    if (it->second.platform_url) resolved.platform_url = normalize_platform_url(*it->second.platform_url);
    resolved.identity = it->second.identity;
  }
  // Compared by name, not by how it was chosen, so asking for the default profile explicitly still
  // counts as default.
  resolved.is_default = resolved.name == config.default_profile.value_or("default");
  return resolved;
}

std::expected<ResolvedProfile, CliError> resolve_login(const ConfigStore& store, const std::optional<std::string>& name,
                                                       const std::optional<std::string>& platform) {
  ResolvedProfile resolved = resolve_profile(store, name);
  std::string url;
  // A given platform wins even when it normalises to nothing: " // " ends in the error below
  // rather than falling back to the stored or hosted one.
  if (platform) {
    url = normalize_platform_url(*platform);
  } else if (resolved.platform_url) {
    url = *resolved.platform_url;
  } else {
    url = std::string(kHostedPlatformUrl);
  }
  if (url.empty()) {
    // A stored platform would make the hint leave out `--platform <url>`, so it is cleared for the
    // message.
    ResolvedProfile hinted = resolved;
    hinted.platform_url.reset();
    return std::unexpected(CliError::make("profile " + resolved.name + " has no platform; run `" +
                                          login_command_hint(hinted) + "`"));
  }
  resolved.platform_url = std::move(url);
  return resolved;
}

std::expected<std::optional<std::filesystem::path>, CliError> record_login(ConfigStore& store,
                                                                           const ResolvedProfile& login,
                                                                           std::optional<Identity> identity,
                                                                           const Credentials& credentials) {
  if (!login.platform_url) return std::unexpected(CliError::make("cannot record a login without a platform"));
  // Reuses an existing entry or creates one. `registry_host` is not assigned, so logging in again
  // keeps it.
  Profile& profile = store.config.profiles[login.name];
  profile.platform_url = *login.platform_url;
  profile.identity = std::move(identity);
  if (!store.config.default_profile) store.config.default_profile = login.name;
  // Saved before the tokens are stored, so a failed save leaves no new credentials behind for a
  // profile the file does not know.
  if (auto saved = save_config(store.config); !saved) return std::unexpected(saved.error());
  return store_credentials(store, login.name, credentials);
}

std::expected<void, CliError> set_default_profile(ConfigStore& store, const std::string& name) {
  if (!store.config.profiles.contains(name)) {
    return std::unexpected(
        CliError::make("no profile named " + name + "; run `tavrel login --profile <name>` to create it"));
  }
  store.config.default_profile = name;
  return save_config(store.config);
}

std::expected<ProfileRemoval, CliError> remove_profile(ConfigStore& store, const std::string& name) {
  // Credentials go first: if that fails, the profile is still in the config and the removal can be
  // repeated.
  auto deleted = delete_credentials(store, name);
  if (!deleted) return std::unexpected(deleted.error());
  ProfileRemoval removal;
  if (store.config.profiles.erase(name) == 0) {
    // Without a config entry, leftover credentials alone decide the result, and the file is not
    // rewritten.
    removal.removed = *deleted;
    return removal;
  }
  removal.removed = true;
  if (store.config.default_profile == name) {
    store.config.default_profile.reset();
    removal.default_cleared = true;
  }
  if (auto saved = save_config(store.config); !saved) return std::unexpected(saved.error());
  return removal;
}

std::expected<void, CliError> save_identity(ConfigStore& store, const std::string& name, Identity identity) {
  auto it = store.config.profiles.find(name);
  if (it == store.config.profiles.end()) return std::unexpected(no_profile_named(name));
  it->second.identity = std::move(identity);
  return save_config(store.config);
}

std::expected<void, CliError> save_registry_host(ConfigStore& store, const std::string& name, const std::string& host) {
  if (!store.config.profiles.contains(name)) return std::unexpected(no_profile_named(name));
  // Keeps each host with at most one profile, because the lookup by host returns its first match.
  for (auto& [profile_name, profile] : store.config.profiles) {
    if (profile_name == name) {
      profile.registry_host = host;
    } else if (profile.registry_host == host) {
      profile.registry_host.reset();
    }
  }
  return save_config(store.config);
}

std::optional<ResolvedProfile> profile_for_registry_host(const ConfigStore& store, std::string_view host) {
  for (const auto& [name, profile] : store.config.profiles) {
    // The comparison is exact, so "REG.example" does not find "reg.example".
    if (profile.registry_host && *profile.registry_host == host) return resolve_profile(store, name);
  }
  return std::nullopt;
}

std::string login_command_hint(const ResolvedProfile& profile) {
  if (profile.is_default) return "tavrel login";
  if (profile.platform_url && !profile.platform_url->empty()) return "tavrel login --profile " + profile.name;
  return "tavrel login --profile " + profile.name + " --platform <url>";
}

}  // namespace tavrel::cli
