// The render request RemoteEnv sends and the frame it takes from the reply.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "base/shared_bytes.h"
#include "wire/env_pb.h"
#include "wire/service_error.h"

namespace tavrel::env {

// Frame formats a client accepts; every other number is unknown.
inline constexpr std::uint32_t kFrameFormatUnspecified = 0;
inline constexpr std::uint32_t kFrameFormatPng = 1;

inline constexpr std::string_view kRenderLaneTooLarge =
    "render: env_index {} does not fit a 32-bit lane offset (at most 4294967295)";

// The RenderRequest: one lane when `env_index` is given, none otherwise;
// timeout_ms below 1 sent as 0. The wire carries 32-bit lanes, and cutting
// a larger index to its low bits would render some other lane, so an index
// above 4294967295 is refused with Environment InvalidAction, not
// recoverable, "render: env_index {} does not fit a 32-bit lane offset (at
// most 4294967295)".
std::expected<wire::env_pb::RenderRequest, wire::ServiceError> render_request_new(
    std::optional<std::uint64_t> env_index, std::int64_t timeout_ms);

// The reply's frame, moved out unchanged, when the format is Unspecified or
// Png (an empty frame is present); nothing when the frame is absent or the
// format is any other number (compared as unsigned 32-bit). Never fails.
std::optional<base::SharedBytes> render_frame_from_response(wire::env_pb::RenderResponse response);

}  // namespace tavrel::env
