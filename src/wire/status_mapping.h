// From what a peer or the gRPC stack reports to wire errors: gRPC statuses
// of failed calls, and the error messages of the env and model packages.
#pragma once

#include <grpcpp/support/status.h>

#include "wire/env_pb.h"
#include "wire/model_pb.h"
#include "wire/wire_error.h"

namespace tavrel::wire {

// The WireError of a failed gRPC call (unary call, stream open or stream
// item). Only the status message is kept (details and metadata are not).
// CANCELLED (1) becomes the Cancelled case; RESOURCE_EXHAUSTED (8), ABORTED
// (10) and UNAVAILABLE (14) become a Transport Unavailable; every other code,
// OK, DEADLINE_EXCEEDED and UNAUTHENTICATED included, a Transport Status. A
// gRPC deadline is therefore never the Timeout case, which belongs to the
// callers' own timers.
WireError status_to_transport_error(const grpc::Status& status);

// The record of an env Join error reply: wire codes 1 to 5 and 10 to 13
// keep their meaning, every other number becomes Unspecified; an empty
// debug_info becomes absent; interrupted episodes are dropped.
EnvError env_error_from_proto(const env_pb::EnvError& error);

// The Model case of WireError for a model error reply: wire codes 2 to 5,
// 10, 12 and 13 keep their meaning, every other number becomes
// Unspecified; debug_info as for env_error_from_proto.
WireError model_error_from_proto(const model_pb::ModelError& error);

}  // namespace tavrel::wire
