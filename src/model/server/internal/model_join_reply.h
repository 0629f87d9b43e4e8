// The reply envelope of every model Join request: the echoed request id,
// the reply kind, and the timing and occupancy fields with their presence
// rules; and the error payloads into which the dispatch turns every
// failure.
//
// Error codes used: InvalidRequest (2) for a malformed request and a failed
// release of one route, Unsupported (5) for a request without a known
// kind, Internal (10) for every other failure of the engine or the model.
// debug_info is always empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "wire/model_pb.h"
#include "wire/service_error.h"

namespace tavrel::model {

inline constexpr std::string_view kUnknownJoinKind =
    "empty or unrecognized Join request (a newer-edition arm this build does not implement?)";

// What one dispatch measured. Durations are nanoseconds between two
// monotonic instants; a zero one leaves its reply field absent.
struct DispatchTimings {
  // Present exactly when the engine's held totals were read (zeros included).
  std::optional<std::uint64_t> held_state_bytes;
  std::optional<std::uint32_t> held_episodes;  // saturated at 2^32 - 1
  std::uint64_t decode_ns = 0;   // preparing the request once the engine lock was held
  std::uint64_t user_ns = 0;     // the engine's model call
  std::uint64_t encode_ns = 0;   // building the reply payload
  std::uint64_t queue_ns = 0;    // from the request's arrival until the engine lock was held
  std::uint64_t adapter_ns = 0;  // the engine's adapter-time counter after the model call
  std::uint32_t in_flight = 0;   // requests of the stream in dispatch, this one included
};

// Fills both held fields from the engine's (episodes, bytes) totals, the
// episode count saturated at 4294967295. Nothing without totals.
void record_held_totals(DispatchTimings& timings,
                        const std::optional<std::pair<std::uint64_t, std::uint64_t>>& totals);

// The reply: `request_id` and `kind` as given, `endpoint_total_ns` from
// `start` to now (always present, 0 included, saturating), every other
// duration and `in_flight` only when non-zero, the held fields as recorded.
wire::model_pb::JoinResponse build_join_response(std::string request_id, wire::model_pb::JoinResponse::Kind kind,
                                                 std::chrono::steady_clock::time_point start,
                                                 const DispatchTimings& timings);

// InvalidRequest with `text`, not recoverable.
wire::model_pb::ModelError request_error(std::string text);

// Internal with the error's display text ("model error: ...", "internal
// error: ..."); recoverable only when the error is the Model case with its
// flag set.
wire::model_pb::ModelError model_error_from(const wire::ServiceError& error);

// The context's env id when it is not empty.
std::optional<std::string> context_env_id(const wire::model_pb::AdapterContext& context);

// Success when `edition` is a workflow edition this build implements
// (trimmed, see wire::is_supported_edition); otherwise "runtime pinned this
// route to workflow edition {quoted}, which this model build does not
// implement (implements {list})", the edition as received through
// base::debug_quote and the supported editions as ["2026.06-0.1.0-rc.8"].
std::expected<void, std::string> check_route_edition(std::string_view edition);

}  // namespace tavrel::model
