/*
 * Turns typed addresses into base URLs and decides which endpoints may be sent credentials. Both
 * rest on one host rule: cut the authority out of the text, reduce it to a bare host, and compare
 * that with the loopback names and addresses. No name is looked up, so the answer depends on the
 * text alone. For plain http the endpoint check also asks libcurl's URL parser, and both readings
 * must give a loopback host.
 */
#include "cli/platform_url.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

#include "base/ascii_case.h"
#include "base/unicode_trim.h"

namespace tavrel::cli {

namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && base::equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

bool is_ipv6_text(std::string_view text, in6_addr& out) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string copy(text);
  return inet_pton(AF_INET6, copy.c_str(), &out) == 1;
}

bool is_loopback_name(std::string_view host) {
  constexpr std::string_view kName = "localhost";
  if (base::equals_ignoring_ascii_case(host, kName)) return true;
  // The size test keeps the index of the preceding character in range. That character must be a
  // dot: "app.localhost" has one at index 3, while "mylocalhost" has "y" at index 1 and fails.
  if (host.size() > kName.size() &&
      base::equals_ignoring_ascii_case(host.substr(host.size() - kName.size()), kName) &&
      host[host.size() - kName.size() - 1] == '.') {
    return true;
  }
  in_addr v4{};
  const std::string copy(host);
  // inet_pton takes only the four-part dotted-decimal form.
  if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (is_ipv6_text(host, v6)) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

// The host libcurl itself would connect to for `url`, or empty when it does
// not parse the URL.
std::string curl_url_host(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return {};
  const std::string copy(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return {};
  std::string out(host);
  // The string belongs to libcurl's allocator, so it is copied first and released with curl_free.
  curl_free(host);
  return out;
}

}  // namespace

std::string normalize_platform_url(std::string_view address) {
  std::string_view text = base::trim_unicode_whitespace(address);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return {};
  if (starts_with_ignoring_case(text, "http://") || starts_with_ignoring_case(text, "https://")) {
    return std::string(text);
  }
  return (is_loopback_host(text) ? "http://" : "https://") + std::string(text);
}

bool is_loopback_host(std::string_view address) {
  // The authority is cut off before "@" is searched for; otherwise "evil.example?x=@localhost"
  // would yield localhost.
  std::string_view authority = address.substr(0, address.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  in6_addr ignored{};
  if (!authority.empty() && authority.front() == '[') {
    const std::string_view inner = authority.substr(1);
    host = inner.substr(0, inner.find(']'));
  } else if (is_ipv6_text(authority, ignored)) {
    // Bare IPv6 is tried before the port split, which would cut "::1" down to ":".
    host = authority;
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
  } else {
    host = authority;
  }
  // Reached with an empty host by "", ":80" and "[".
  if (host.empty()) return false;
  return is_loopback_name(host);
}

std::expected<void, CliError> require_https_endpoint(std::string_view url, std::string_view what) {
  const std::string_view text = base::trim_unicode_whitespace(url);
  if (starts_with_ignoring_case(text, "https://")) return {};
  constexpr std::string_view kHttp = "http://";
  if (starts_with_ignoring_case(text, kHttp) && is_loopback_host(text.substr(kHttp.size()))) {
    // A URL that libcurl reads with another host (odd escapes, backslashes)
    // must not carry credentials there in the clear.
    const std::string curl_host = curl_url_host(text);
    // An empty host means libcurl could not parse the URL, which refuses it. is_loopback_host also
    // strips the brackets libcurl keeps around an IPv6 host.
    if (!curl_host.empty() && is_loopback_host(curl_host)) return {};
  }
  return std::unexpected(CliError::make("the platform advertised a non-https " + std::string(what) + " (" +
                                        std::string(text) + "); refusing to send credentials to it"));
}

}  // namespace tavrel::cli
