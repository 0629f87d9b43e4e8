// Platform addresses: turning what a user typed into a base URL, telling a
// loopback host, and refusing to send credentials to an endpoint that is not
// https (plain http is allowed to this machine only).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "cli/cli_error.h"

namespace tavrel::cli {

// Trims Unicode white space and every trailing "/"; an empty rest stays
// empty. A text already starting with http:// or https:// (any case) is kept
// as it is; any other gains "http://" for a loopback host, else "https://".
std::string normalize_platform_url(std::string_view address);

// `address` without its scheme: the host of its authority (after the last
// "@", without brackets or port) is "localhost" or a name under it, an IPv4
// address 127.x.y.z, or the IPv6 address ::1.
bool is_loopback_host(std::string_view address);

// An https URL passes (only the scheme is judged); an http URL passes when
// its host is loopback, both as read above and as libcurl reads the URL, so
// credentials never travel in the clear to another machine. Otherwise: "the
// platform advertised a non-https {what} ({url}); refusing to send
// credentials to it".
std::expected<void, CliError> require_https_endpoint(std::string_view url, std::string_view what);

}  // namespace tavrel::cli
