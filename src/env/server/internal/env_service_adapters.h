// What the service adapters (reset_adapter.h, step_adapter.h,
// render_close_adapter.h) share: the result type they answer with and the
// hand-over of a request's time-out to the backend.
//
// An adapter turns one wire request into one backend call and the backend's
// answer into the body of the reply. Every failure is an EnvError without
// debug info, which the service sends as the reply's error while the Join
// session goes on; none ends the session.
#pragma once

#include <cstdint>
#include <expected>

#include "wire/wire_error.h"

namespace tavrel::env {

// What every adapter yields: the reply body or the reply's error.
template <class T>
using AdapterResult = std::expected<T, wire::EnvError>;

// A request's unsigned `timeout_ms` as the signed value the backend takes:
// the smaller of `timeout_ms` and 9223372036854775807, so no deadline ever
// turns negative. 0 stays 0 (no deadline). Never fails.
std::int64_t backend_timeout_ms(std::uint64_t timeout_ms);

}  // namespace tavrel::env
