// The records the hosted platform's API and the identity provider's
// device-flow endpoints answer with, and their decoders.
//
// Every record is decoded straight from the reply text by the shared rules of
// record_decoder.h; nothing encodes them. One call decodes one whole body:
// `decode_document<PlatformInfo>(body)`. A failure's `display()` is the
// message followed by " at line L column C".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_error.h"
#include "base/json_reader.h"
#include "base/json_source.h"

namespace tavrel::cli {

struct AppAuth {
  std::string client_id;  // "clientId"
};

struct AuthConfig {
  AppAuth cli;
  // Absent keys take the identity provider's default endpoints; null fails.
  std::string device_authorization_endpoint;  // "deviceAuthorizationEndpoint"
  std::string token_endpoint;                 // "tokenEndpoint"
};

// GET /v1/info
struct PlatformInfo {
  AuthConfig auth;
};

// The device authorization answer (RFC 8628).
struct DeviceAuthorization {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::uint64_t expires_in = 0;
  std::optional<std::uint64_t> interval;
};

struct AuthUser {
  std::string id;
  std::string email;
  std::string first_name;
  std::string last_name;
};

// A token endpoint answer with a 2xx status.
struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> organization_id;
  std::optional<AuthUser> user;
};

// A token endpoint answer with any other status (RFC 6749 error response).
struct TokenDenial {
  std::string error;
  std::string error_description;
};

struct MeSubject {
  std::string id;
};

struct MeOrganization {
  std::optional<std::string> id;
  std::string name;
  std::string provider_id;  // "providerId"
};

// GET /v1/me
struct MeResponse {
  MeSubject subject;
  std::optional<MeOrganization> organization;
};

struct MeMembership {
  std::string name;
  std::string provider_id;         // "providerId"
  std::string registry_namespace;  // "registryNamespace"
  bool active = false;
};

// GET /v1/me/organizations
struct MeOrganizationsResponse {
  std::vector<MeMembership> organizations;
};

// GET /v1/registry/info
struct RegistryInfo {
  std::string host;
  std::vector<std::string> namespaces;
};

// Reads one record from `src` into `out` (which the caller default-built).
std::expected<void, base::JsonError> read_record(base::JsonSource& src, PlatformInfo& out);
std::expected<void, base::JsonError> read_record(base::JsonSource& src, AuthConfig& out);
std::expected<void, base::JsonError> read_record(base::JsonSource& src, AppAuth& out);
std::expected<void, base::JsonError> read_record(base::JsonSource& src, DeviceAuthorization& out);
std::expected<void, base::JsonError> read_record(base::JsonSource& src, TokenResponse& out);
std::expected<void, base::JsonError> read_record(base::JsonSource& src, TokenDenial& out);
std::expected<void, base::JsonError> read_record(base::JsonSource& src, AuthUser& out);
std::expected<void, base::JsonError> read_record(base::JsonSource& src, MeResponse& out);
std::expected<void, base::JsonError> read_record(base::JsonSource& src, MeSubject& out);
std::expected<void, base::JsonError> read_record(base::JsonSource& src, MeOrganization& out);
std::expected<void, base::JsonError> read_record(base::JsonSource& src, MeOrganizationsResponse& out);
std::expected<void, base::JsonError> read_record(base::JsonSource& src, MeMembership& out);
std::expected<void, base::JsonError> read_record(base::JsonSource& src, RegistryInfo& out);

// One whole body as a record: the record, then nothing but whitespace.
template <class T>
std::expected<T, base::JsonError> decode_document(std::string_view text) {
  base::JsonReader reader(text);
  T out{};
  if (auto r = read_record(reader, out); !r) return std::unexpected(r.error());
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace tavrel::cli
