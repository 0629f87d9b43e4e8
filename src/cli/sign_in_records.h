// What the sign-in and the session refresh make of the identity provider's
// and the platform's answers: the session they yield, the text of a refused
// token request, the default endpoints, the organisation list and the
// platform's error body.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_error.h"
#include "base/json_source.h"
#include "cli/credentials.h"
#include "cli/identity.h"
#include "cli/platform_records.h"

namespace tavrel::cli {

// The tokens and, when known, the identity a sign-in or a refresh yields.
struct AccountSession {
  Credentials credentials;
  std::optional<Identity> identity;
};

// The tokens unchanged; an identity only when the answer names both the user
// and the organisation (its organisation name is then empty).
AccountSession session_from_token_response(TokenResponse response);

// "{error}: {error_description}" when the description holds more than white
// space, else the error alone; at most 300 characters.
std::string token_denial_message(const TokenDenial& denial);

std::string default_device_authorization_endpoint();
std::string default_token_endpoint();

// The platform's error body {"error": {"message": …}}.
struct Error {
  std::string message;
};
struct Body {
  Error error;
};

std::expected<void, base::JsonError> read_record(base::JsonSource& src, Body& out);
std::expected<void, base::JsonError> read_record(base::JsonSource& src, Error& out);

// A JSON array of memberships, in array order; the first failing element
// fails the whole list.
std::expected<void, base::JsonError> read_membership_list(base::JsonSource& src, std::vector<MeMembership>& out);

}  // namespace tavrel::cli
