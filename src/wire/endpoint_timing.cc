// Timing record of one environment Join reply.
#include "wire/endpoint_timing.h"

namespace tavrel::wire {

EndpointTiming endpoint_timing_from_reply(const env_pb::JoinResponse& reply) {
  EndpointTiming timing;
  timing.endpoint_total_ns = reply.endpoint_total_ns;
  // From here value_or(0) makes an absent field and a reported 0 look the same; the two fields
  // copied as optionals keep that difference.
  timing.decode_ns = reply.decode_ns.value_or(0);
  timing.user_ns = reply.user_ns.value_or(0);
  timing.encode_ns = reply.encode_ns.value_or(0);
  timing.queue_ns = reply.queue_ns.value_or(0);
  timing.lane_skew_ns = reply.lane_skew_ns;
  return timing;
}

}  // namespace tavrel::wire
