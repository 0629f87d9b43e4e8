// Docker's side of the registry login: the registry host key, where Docker
// keeps its config.json, entering this command line there as the
// credential helper of a host, and finding the helper program on PATH.
//
// config.json is Docker's document: it is read as one JSON value and only
// credHelpers[host] is set; the rest stays, every object's members in byte
// order, written in the two-space layout with a final newline. The new text
// replaces the file through a temporary sibling of the file (of the link's
// target for a symlink), keeping the file's mode (0600 for a new one), so a
// failed write never leaves half a file; only where the rename is refused
// (a bind-mounted file) is it rewritten in place.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/cli_error.h"

namespace tavrel::cli {

inline constexpr std::string_view kCredentialHelperName = "tavrel";
inline constexpr std::string_view kCredentialHelperProgram = "docker-credential-tavrel";

// Trimmed, one leading "https://" or else "http://" (any case) removed, cut
// at the first "/", "?" or "#", ASCII letters lower-cased; maybe empty.
std::string normalize_registry_host(std::string_view text);

// $DOCKER_CONFIG/config.json when the variable is set (even empty), else
// {home}/.docker/config.json; "cannot locate the home directory".
std::expected<std::filesystem::path, CliError> docker_config_path();

// Sets credHelpers[host] to "tavrel" in the file at `path`, a missing file
// counting as {}. A file that is not a JSON object, or whose credHelpers is
// not one, is refused and left as it is.
std::expected<void, CliError> install_cred_helper(const std::filesystem::path& path, const std::string& host);

// A regular file (links followed) named docker-credential-tavrel or
// docker-credential-tavrel.exe in a directory of PATH; an empty element is
// the current directory. False when PATH is unset.
bool helper_on_path();

}  // namespace tavrel::cli
