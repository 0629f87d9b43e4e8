// The endpoint token: a shared secret text that a client attaches to every
// call as the `authorization` metadata value (byte for byte, no scheme word)
// and that a server compares in constant time with its own.
//
// An empty configured token means "no token": the client sends no entry and
// the server accepts every call.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include <grpcpp/client_context.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/string_ref.h>

#include "wire/endpoint_error.h"
#include "wire/grpc_status.h"
#include "wire/wire_error.h"

namespace tavrel::wire {

// The metadata key that carries the token.
inline constexpr std::string_view kTokenMetadataKey = "authorization";

// Prepares a client call: attaches `token` as the `authorization` metadata of
// `context`, or attaches nothing when the token is empty. A token holding any
// byte outside the visible ASCII range 0x20..0x7E (tab included) is refused
// with "invalid token" and `context` is left untouched, so the caller sends
// nothing: gRPC C++ aborts the whole process when it meets such a byte in a
// metadata value.
std::expected<void, EndpointError> request_with_token(grpc::ClientContext& context,
                                                      std::string_view token);

// The same rule for the call adaptors, which take their metadata as a value:
// the `authorization` entry for `token`, no entry for the empty token, and a
// token with a byte outside 0x20..0x7E refused before any call as the
// transport error "invalid token".
std::expected<GrpcMetadata, WireError> token_metadata(std::string_view token);

// The token a call presents: the first `authorization` value when it holds
// only tab and bytes 32..126, else the empty text (absent entry, any other
// byte). Never fails: a malformed header is simply no token.
std::string presented_token(
    const std::multimap<grpc::string_ref, grpc::string_ref>& client_metadata);
std::string presented_token(const grpc::CallbackServerContext& context);
// The same over the owned metadata the service adaptors hand to a service.
std::string presented_token(const GrpcMetadata& metadata);

// Whether a call presenting `presented` may proceed against `configured`.
// An empty configured token accepts everything; tokens of different lengths
// are refused; equal lengths are compared over every byte without stopping
// early, so the time taken does not reveal where they differ.
bool token_matches(std::string_view configured, std::string_view presented);

// The token check a service runs first on every call: nothing when a call
// with `metadata` may proceed against the `configured` token (empty accepts
// every call), else status 16 with the service's own `refusal` text.
// Compares as token_matches does; logs nothing and changes nothing.
std::expected<void, GrpcStatus> check_token(std::string_view configured, const GrpcMetadata& metadata,
                                            std::string_view refusal);

}  // namespace tavrel::wire
