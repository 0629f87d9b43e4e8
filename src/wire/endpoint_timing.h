// EndpointTiming: the timing record of the latest reply of an endpoint, as
// the environment client keeps it and the runtime driver's telemetry takes
// it, from environment and model endpoints alike.
//
// Plain numbers, all nanoseconds as the endpoint reported them. The record
// is replaced whole by every reply: a field the reply lacks does not keep
// the value of an earlier reply. adapter_ns, in_flight and the held counts
// are reported by model endpoints only, group_size by grouped predicts
// only; the environment client never fills them.
#pragma once

#include <cstdint>
#include <optional>

#include "wire/env_pb.h"

namespace tavrel::wire {

struct EndpointTiming {
  std::optional<std::uint64_t> endpoint_total_ns;
  std::uint64_t decode_ns = 0;
  std::uint64_t user_ns = 0;
  std::uint64_t encode_ns = 0;
  std::uint64_t queue_ns = 0;
  std::optional<std::uint64_t> lane_skew_ns;
  std::uint64_t adapter_ns = 0;
  std::uint32_t in_flight = 0;
  std::optional<std::uint32_t> held_episodes;
  std::optional<std::uint64_t> held_state_bytes;
  std::optional<std::uint64_t> group_size;

  friend bool operator==(const EndpointTiming&, const EndpointTiming&) = default;
};

// The record of one environment Join reply: endpoint_total_ns and
// lane_skew_ns present or absent as in the reply, the other timing fields 0
// when the reply lacks them, and adapter_ns, in_flight, held_* and
// group_size empty.
EndpointTiming endpoint_timing_from_reply(const env_pb::JoinResponse& reply);

}  // namespace tavrel::wire
