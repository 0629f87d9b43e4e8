// Payload byte counts of observations and Join replies, for the service's
// log events (computed without encoding anything).
#pragma once

#include <cstdint>
#include <optional>

#include "wire/env_pb.h"
#include "wire/spaces_pb.h"

namespace tavrel::env {

// The summed byte length of the value's leaves; 0 when absent or leafless.
std::uint64_t payload_byte_len(const std::optional<wire::spaces_pb::SpaceValue>& value);

// The payload of a reply, by its kind: reset and step, the observation's
// leaves plus (when present) the infos' encoded length as a MetaMap body;
// render, the frame's length (0 without a frame); error, the lengths of the
// message and the debug text added; close, configure and no kind, 0.
std::uint64_t response_payload_bytes(const wire::env_pb::JoinResponse& response);

}  // namespace tavrel::env
