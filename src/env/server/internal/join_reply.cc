// Error-reply conversion and the reply assembly.
#include "env/server/internal/join_reply.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "base/log.h"
#include "env/join_kind_labels.h"
#include "env/server/internal/payload_bytes.h"
#include "env/server/internal/run_with_deadline.h"

namespace tavrel::env {

namespace {

// Spelled out rather than cast: the record's code could hold a value that
// is no case of the enumeration, and a reply must never carry 6 to 9.
std::int32_t wire_code(wire::ErrorCode code) {
  using C = wire::ErrorCode;
  // Has no default, so compilers that check enum switches can point out a missing case. A value
  // outside the enumeration matches nothing and drops to the 0 after the switch.
  switch (code) {
    case C::Unspecified: return 0;
    case C::Timeout: return 1;
    case C::InvalidAction: return 2;
    case C::NotReady: return 3;
    case C::Busy: return 4;
    case C::Unsupported: return 5;
    case C::Internal: return 10;
    case C::Crashed: return 11;
    case C::Cancelled: return 12;
    case C::Closed: return 13;
  }
  return 0;
}

// Zero stands for a phase that was not measured, so the reply leaves the field unset instead of
// claiming it took no time.
std::optional<std::uint64_t> when_measured(std::uint64_t ns) {
  if (ns == 0) return std::nullopt;
  return ns;
}

}  // namespace

wire::env_pb::EnvError env_error_to_wire(const wire::EnvError& error) {
  wire::env_pb::EnvError out;
  out.code = wire_code(error.code);
  out.message = error.message;
  out.is_recoverable = error.is_recoverable;
  // Absent debug info and an empty string look the same in the reply.
  out.debug_info = error.debug_info.value_or(std::string());
  return out;
}

wire::env_pb::JoinResponse assemble_join_reply(std::chrono::steady_clock::time_point start,
                                               const wire::JoinTiming& timing, std::string request_id,
                                               wire::env_pb::JoinResponse::Kind kind,
                                               const base::Clock& clock) {
  wire::env_pb::JoinResponse reply;
  // The clock is read before the fields are filled and the log line is written, so the total does
  // not include that work.
  reply.endpoint_total_ns = base::elapsed_ns_between(start, clock.monotonic_now());
  reply.decode_ns = when_measured(timing.decode_ns);
  reply.user_ns = when_measured(timing.user_ns);
  reply.encode_ns = when_measured(timing.encode_ns);
  // Passed on as it is, without the zero rule used for the phase times.
  reply.lane_skew_ns = timing.lane_skew_ns;
  reply.queue_ns = when_measured(timing.queue_ns);
  reply.request_id = std::move(request_id);
  reply.kind = std::move(kind);
  // Logged only after `kind` has been moved in, because the label and the byte count are both
  // worked out from the finished reply.
  TAVREL_DEBUG(kServerLogTarget, "env join response prepared",
               TAVREL_FIELD("response_kind", response_kind_label(reply)),
               TAVREL_FIELD("payload_bytes", response_payload_bytes(reply)));
  return reply;
}

}  // namespace tavrel::env
