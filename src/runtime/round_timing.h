// RoundTiming: the timing record of one endpoint reply as the driver hands
// it to telemetry; the endpoint's own record, shared with the clients that
// fill it (wire/endpoint_timing.h).
#pragma once

#include "wire/endpoint_timing.h"

namespace tavrel::runtime {

using RoundTiming = wire::EndpointTiming;

}  // namespace tavrel::runtime
