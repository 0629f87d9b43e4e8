// The hosted platform and identity provider addresses this build talks to
// when neither the user nor the platform names others.
//
// They live in one place so a deployment changes them together. There is no
// built-in OAuth client id: the platform advertises it in "/v1/info".
#pragma once

#include <string_view>

namespace tavrel::cli {

// Base URL of the hosted platform's API, used unchanged (no normalising).
inline constexpr std::string_view kHostedPlatformUrl = "https://platform.tavrel.example";

// Base URL of the identity provider's API; the default device-authorization
// and token endpoints hang below it.
inline constexpr std::string_view kIdentityProviderBaseUrl = "https://auth.tavrel.example";

}  // namespace tavrel::cli
