// Where the account state lives on this machine: the user's home, its
// configuration directory and its local data directory.
//
// Home is $HOME when set and not empty, else the passwd entry of the user.
// Configuration is $XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config; local data is $XDG_DATA_HOME when absolute, else
// $HOME/.local/share (the XDG Base Directory rules). Nothing found: nullopt.
#pragma once

#include <filesystem>
#include <optional>

namespace tavrel::cli {

std::optional<std::filesystem::path> home_dir();
std::optional<std::filesystem::path> user_config_dir();
std::optional<std::filesystem::path> local_data_dir();

}  // namespace tavrel::cli
