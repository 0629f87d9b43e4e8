// The RuntimeErrors that endpoints build from the failures of the clients
// and engines behind them, and the rule that says which environment
// failures may go away on a retry.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/runtime_error.h"
#include "wire/service_error.h"
#include "wire/wire_error.h"

namespace tavrel::runtime {

// Whether an environment failure may pass on a retry: the error record's
// own flag for an environment or model error; true for a timeout, for a
// server that is unavailable (what the client makes of gRPC statuses 8, 10
// and 14) and for a gRPC status 4 (deadline exceeded); false for every
// other transport error (any other status code included), a protocol
// error, a cancellation and a client state error.
bool env_failure_recoverable(const wire::WireError& error);

// EnvironmentFailed: message = the error's display text, the error kept as
// the source.
RuntimeError env_op_error(RouteOperation operation, std::int64_t step, bool recoverable, wire::WireError error);

// ModelRequestFailed: component copied, message = the error's display
// text, the error kept as the source.
RuntimeError wrap_error_with_context(std::string component, bool recoverable, wire::ServiceError error);

}  // namespace tavrel::runtime
