/*
 * Decodes the JSON answers of the platform and the identity provider into plain structs. Each
 * read_record overload builds a table of member name, whether it is required, and a reader, and
 * leaves the walk through the object to decode_record; nested objects go back through these
 * overloads. The readers write straight into `out`, so after an error it may be partly filled and
 * must not be used.
 */
#include "cli/platform_records.h"

#include "cli/record_decoder.h"
#include "cli/sign_in_records.h"

namespace tavrel::cli {

using base::JsonError;
using base::JsonSource;

namespace {

// Adapts an overload of read_record to the reader form of lists and optionals.
struct NestedRecordReader {
  // The name of an overloaded function cannot be passed as a template argument, since the compiler
  // could not tell which overload is meant. This object puts the choice off until T is known, for
  // example AuthUser for the `user` member.
  template <class T>
  std::expected<void, JsonError> operator()(JsonSource& src, T& out) const {
    return read_record(src, out);
  }
};

// Gives text values the source-and-target form in which the optional and list readers call their
// element reader.
std::expected<void, JsonError> read_platform_text(JsonSource& src, std::string& out) {
  return read_text_value(src, out);
}

}  // namespace

std::expected<void, JsonError> read_record(JsonSource& src, PlatformInfo& out) {
  // The readers hold `out` by reference and the table sits on this stack frame, so it is good only
  // for the decode_record call below. The same goes for the other overloads.
  const RecordField fields[] = {
      {"auth", true, [&](JsonSource& s) { return read_record(s, out.auth); }},
  };
  // Where the second text states a number of elements, it equals the number of table rows, so
  // adding a field means changing both.
  return decode_record(src, {"struct PlatformInfo", "struct PlatformInfo with 1 element"}, fields);
}

std::expected<void, JsonError> read_record(JsonSource& src, AuthConfig& out) {
  // The defaults must be set before decoding: an endpoint the platform leaves out keeps them, and
  // one it sends overwrites them. Set afterwards, they would replace the platform's own endpoints.
  out.device_authorization_endpoint = default_device_authorization_endpoint();
  out.token_endpoint = default_token_endpoint();
  const RecordField fields[] = {
      {"cli", true, [&](JsonSource& s) { return read_record(s, out.cli); }},
      {"deviceAuthorizationEndpoint", false,
       [&](JsonSource& s) { return read_text_value(s, out.device_authorization_endpoint); }},
      {"tokenEndpoint", false, [&](JsonSource& s) { return read_text_value(s, out.token_endpoint); }},
  };
  return decode_record(src, {"struct AuthConfig", "struct AuthConfig with 3 elements"}, fields);
}

std::expected<void, JsonError> read_record(JsonSource& src, AppAuth& out) {
  const RecordField fields[] = {
      {"clientId", true, [&](JsonSource& s) { return read_text_value(s, out.client_id); }},
  };
  return decode_record(src, {"struct AppAuth", "struct AppAuth with 1 element"}, fields);
}

// `interval` is an optional so that a missing value stays distinct from 0: login waits 5 s for the
// first and 1 s for the second. Both numbers take the full unsigned 64-bit range, up to
// 18446744073709551615, so code that computes with them has to guard against overflow.
std::expected<void, JsonError> read_record(JsonSource& src, DeviceAuthorization& out) {
  const RecordField fields[] = {
      {"device_code", true, [&](JsonSource& s) { return read_text_value(s, out.device_code); }},
      {"user_code", true, [&](JsonSource& s) { return read_text_value(s, out.user_code); }},
      {"verification_uri", true, [&](JsonSource& s) { return read_text_value(s, out.verification_uri); }},
      {"verification_uri_complete", false,
       [&](JsonSource& s) { return read_optional_value(s, out.verification_uri_complete, read_platform_text); }},
      {"expires_in", true, [&](JsonSource& s) { return read_u64_value(s, out.expires_in); }},
      {"interval", false, [&](JsonSource& s) { return read_optional_value(s, out.interval, read_u64_value); }},
  };
  return decode_record(src, {"struct DeviceAuthorization", "struct DeviceAuthorization with 6 elements"}, fields);
}

// Only the access token is required, because a refresh may answer with nothing but new tokens. A
// missing `organization_id` or `user` stays recognisable as unset, whereas `refresh_token` is a
// plain string and cannot tell missing from empty.
std::expected<void, JsonError> read_record(JsonSource& src, TokenResponse& out) {
  const RecordField fields[] = {
      {"access_token", true, [&](JsonSource& s) { return read_text_value(s, out.access_token); }},
      {"refresh_token", false, [&](JsonSource& s) { return read_text_value(s, out.refresh_token); }},
      {"organization_id", false,
       [&](JsonSource& s) { return read_optional_value(s, out.organization_id, read_platform_text); }},
      {"user", false, [&](JsonSource& s) { return read_optional_value(s, out.user, NestedRecordReader{}); }},
  };
  return decode_record(src, {"struct TokenResponse", "struct TokenResponse with 4 elements"}, fields);
}

// Neither member is required, so a failure body of `{}` still decodes and does not count as a
// parse error.
std::expected<void, JsonError> read_record(JsonSource& src, TokenDenial& out) {
  const RecordField fields[] = {
      {"error", false, [&](JsonSource& s) { return read_text_value(s, out.error); }},
      {"error_description", false, [&](JsonSource& s) { return read_text_value(s, out.error_description); }},
  };
  return decode_record(src, {"struct TokenDenial", ""}, fields);
}

// `{"id":"u1"}` is enough; the email and the names may be missing.
std::expected<void, JsonError> read_record(JsonSource& src, AuthUser& out) {
  const RecordField fields[] = {
      {"id", true, [&](JsonSource& s) { return read_text_value(s, out.id); }},
      {"email", false, [&](JsonSource& s) { return read_text_value(s, out.email); }},
      {"first_name", false, [&](JsonSource& s) { return read_text_value(s, out.first_name); }},
      {"last_name", false, [&](JsonSource& s) { return read_text_value(s, out.last_name); }},
  };
  return decode_record(src, {"struct AuthUser", "struct AuthUser with 4 elements"}, fields);
}

// An answer without `organization` is accepted and leaves it unset, but one without `subject` is
// an error.
std::expected<void, JsonError> read_record(JsonSource& src, MeResponse& out) {
  const RecordField fields[] = {
      {"subject", true, [&](JsonSource& s) { return read_record(s, out.subject); }},
      {"organization", false,
       [&](JsonSource& s) { return read_optional_value(s, out.organization, NestedRecordReader{}); }},
  };
  return decode_record(src, {"struct MeResponse", "struct MeResponse with 2 elements"}, fields);
}

std::expected<void, JsonError> read_record(JsonSource& src, MeSubject& out) {
  const RecordField fields[] = {
      {"id", true, [&](JsonSource& s) { return read_text_value(s, out.id); }},
  };
  return decode_record(src, {"struct MeSubject", "struct MeSubject with 1 element"}, fields);
}

// No member is required: an organisation with just an id and a name decodes, and a missing id
// stays distinct from an empty one.
std::expected<void, JsonError> read_record(JsonSource& src, MeOrganization& out) {
  const RecordField fields[] = {
      {"id", false, [&](JsonSource& s) { return read_optional_value(s, out.id, read_platform_text); }},
      {"name", false, [&](JsonSource& s) { return read_text_value(s, out.name); }},
      {"providerId", false, [&](JsonSource& s) { return read_text_value(s, out.provider_id); }},
  };
  return decode_record(src, {"struct MeOrganization", ""}, fields);
}

std::expected<void, JsonError> read_record(JsonSource& src, MeOrganizationsResponse& out) {
  // The member must be present but its list may be empty: `{"organizations":[]}` is a valid answer
  // that yields no rows.
  const RecordField fields[] = {
      {"organizations", true, [&](JsonSource& s) { return read_membership_list(s, out.organizations); }},
  };
  return decode_record(src, {"struct MeOrganizationsResponse", "struct MeOrganizationsResponse with 1 element"},
                       fields);
}

// `active` is required, so a membership that omits it is an error and does not pass for an
// inactive one. A missing `registryNamespace` is accepted, and the organisation list shows it as
// not provisioned.
std::expected<void, JsonError> read_record(JsonSource& src, MeMembership& out) {
  const RecordField fields[] = {
      {"name", false, [&](JsonSource& s) { return read_text_value(s, out.name); }},
      {"providerId", true, [&](JsonSource& s) { return read_text_value(s, out.provider_id); }},
      {"registryNamespace", false, [&](JsonSource& s) { return read_text_value(s, out.registry_namespace); }},
      {"active", true, [&](JsonSource& s) { return read_bool_value(s, out.active); }},
  };
  return decode_record(src, {"struct MeMembership", "struct MeMembership with 4 elements"}, fields);
}

// The host is required; `namespaces` may be left out, and each of its elements is read as text.
std::expected<void, JsonError> read_record(JsonSource& src, RegistryInfo& out) {
  const RecordField fields[] = {
      {"host", true, [&](JsonSource& s) { return read_text_value(s, out.host); }},
      {"namespaces", false,
       [&](JsonSource& s) { return read_list_value(s, out.namespaces, read_platform_text); }},
  };
  return decode_record(src, {"struct RegistryInfo", "struct RegistryInfo with 2 elements"}, fields);
}

}  // namespace tavrel::cli
