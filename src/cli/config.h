// Config: the profiles of config.toml, and reading and writing that file.
//
// The file lies at {user config dir}/tavrel/config.toml. toml++ reads it; it
// is written by `render_config_toml` in a fixed key order (toml++'s tables
// sort their keys): `default_profile`, then one [profiles.NAME] table per
// profile in byte order of the names with `platform_url`, `registry_host`
// and the [profiles.NAME.identity] table of all six identity keys. Keys this
// file does not list are dropped by the next save.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_error.h"
#include "cli/identity.h"

namespace tavrel::cli {

struct Profile {
  std::optional<std::string> platform_url;
  std::optional<std::string> registry_host;
  std::optional<Identity> identity;

  friend bool operator==(const Profile&, const Profile&) = default;
};

struct Config {
  std::optional<std::string> default_profile;
  // Ascending byte order of the names.
  std::map<std::string, Profile> profiles;

  friend bool operator==(const Config&, const Config&) = default;
};

// {user config dir}/tavrel/config.toml, or "cannot locate the user config
// directory".
std::expected<std::filesystem::path, CliError> config_path();

// A missing file gives the empty Config; "reading config {path}" or "parsing
// config {path}" over the cause otherwise.
std::expected<Config, CliError> load_config();

// The whole Config through write_file_atomic; "writing config {path}" over
// the write failure.
std::expected<void, CliError> save_config(const Config& config);

// The TOML text of `config`, keys in the order above.
std::string render_config_toml(const Config& config);

// `text` as a Config; the failure is the reader's description with " at line
// L column C" (syntax), or "invalid type: {found}, expected {what}" for a
// value of the wrong type.
std::expected<Config, std::string> parse_config_toml(std::string_view text);

}  // namespace tavrel::cli
