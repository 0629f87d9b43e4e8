// The Join reply as the environment service closes every request: the
// request id echoed, the reply kind, the handler's own duration and the
// phase timings of the backend operation, and the error reply into which
// every failure is turned.
#pragma once

#include <chrono>
#include <string>

#include "base/clock.h"
#include "wire/env_pb.h"
#include "wire/join_timing.h"
#include "wire/wire_error.h"

namespace tavrel::env {

// The wire error of an error reply: the code's wire number (0 to 5, 10 to
// 13; never 6 to 9: a code outside the enumeration goes out as 0), message
// and recoverable flag as they are, the debug text or the empty text, and
// no interrupted episodes.
wire::env_pb::EnvError env_error_to_wire(const wire::EnvError& error);

// The finished reply of one request. `start` is the monotonic instant the
// handler took at entry, `timing` the record taken from the backend
// context (all zero when no backend operation ran), `kind` what the kind's
// own work chose. `endpoint_total_ns` is always set: start to now on
// `clock`, 0 if the clock reads earlier, saturating. decode_ns, user_ns,
// encode_ns and queue_ns are set only when non-zero; lane_skew_ns exactly
// when the record has one (0 included). When DEBUG is enabled for the
// service target it emits "env join response prepared" with the reply's
// `response_kind` label and `payload_bytes`; neither is computed otherwise.
wire::env_pb::JoinResponse assemble_join_reply(std::chrono::steady_clock::time_point start,
                                               const wire::JoinTiming& timing, std::string request_id,
                                               wire::env_pb::JoinResponse::Kind kind,
                                               const base::Clock& clock = base::system_clock());

}  // namespace tavrel::env
