/*
 * Shapes the sign-in's decoded answers for its callers: a token response becomes a session, a
 * denial becomes a short text, and the two default endpoints are built from one base URL. The JSON
 * readers nest, the one for Body passing its field to the one for Error on the same source. The
 * functions share no state and can be called in any order.
 */
#include "cli/sign_in_records.h"

#include <fmt/format.h>

#include "base/unicode_trim.h"
#include "cli/platform_settings.h"
#include "cli/record_decoder.h"
#include "cli/scalar_prefix.h"

namespace tavrel::cli {

using base::JsonError;
using base::JsonSource;

AccountSession session_from_token_response(TokenResponse response) {
  AccountSession session;
  session.credentials.access_token = std::move(response.access_token);
  session.credentials.refresh_token = std::move(response.refresh_token);
  // A user without an organisation, or the reverse, leaves the identity empty while the tokens are
  // still returned.
  if (response.user && response.organization_id) {
    Identity identity;
    identity.user_id = std::move(response.user->id);
    identity.email = std::move(response.user->email);
    identity.first_name = std::move(response.user->first_name);
    identity.last_name = std::move(response.user->last_name);
    identity.organization_id = std::move(*response.organization_id);
    session.identity = std::move(identity);
  }
  return session;
}

std::string token_denial_message(const TokenDenial& denial) {
  std::string text = denial.error;
  // Trimming decides only whether the description counts as blank; what is appended is the
  // untrimmed text.
  if (!base::trim_unicode_whitespace(denial.error_description).empty()) {
    text += ": ";
    text += denial.error_description;
  }
  // The cut falls on the joined text and counts scalars, not bytes: "ab" with 400 two-byte letters
  // keeps "ab: " and 296 of them.
  return std::string(first_scalars(text, 300));
}

std::string default_device_authorization_endpoint() {
  return fmt::format("{}/user_management/authorize/device", kIdentityProviderBaseUrl);
}

std::string default_token_endpoint() { return fmt::format("{}/user_management/authenticate", kIdentityProviderBaseUrl); }

std::expected<void, JsonError> read_record(JsonSource& src, Body& out) {
  const RecordField fields[] = {
      {"error", true, [&](JsonSource& s) { return read_record(s, out.error); }},
  };
  return decode_record(src, {"struct Body", "struct Body with 1 element"}, fields);
}

std::expected<void, JsonError> read_record(JsonSource& src, Error& out) {
  const RecordField fields[] = {
      {"message", true, [&](JsonSource& s) { return read_text_value(s, out.message); }},
  };
  return decode_record(src, {"struct Error", "struct Error with 1 element"}, fields);
}

std::expected<void, JsonError> read_membership_list(JsonSource& src, std::vector<MeMembership>& out) {
  return read_list_value(src, out, [](JsonSource& s, MeMembership& m) { return read_record(s, m); });
}

}  // namespace tavrel::cli
