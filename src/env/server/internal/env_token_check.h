// The endpoint-token check that every call of the environment service passes
// before anything else.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "wire/grpc_status.h"

namespace tavrel::env {

inline constexpr std::string_view kInvalidEnvToken = "invalid env token";

// The token a call presents in its owned metadata: the first
// "authorization" value when every byte is a tab or 0x20..0x7E, else empty
// text. The value is taken unchanged (no scheme word is removed).
std::string presented_env_token(const wire::GrpcMetadata& metadata);

// Nothing when a call with `metadata` may proceed against the configured
// `token` (empty accepts every call), else status 16 "invalid env token".
// Compares in constant time for presented tokens of the configured length;
// logs nothing and changes nothing.
std::expected<void, wire::GrpcStatus> check_env_token(std::string_view token, const wire::GrpcMetadata& metadata);

}  // namespace tavrel::env
