// The reply that stands in for a Join reply too large to send.
//
// A Join stream carries the replies of many requests; one reply past the
// encoding limit must not end the stream, or every other request on it goes
// unanswered and the client is cut off for good. The request that produced
// it is answered instead with an error reply under its own request_id whose
// text is the refusal's (it names the encoded length and the limit), and
// the stream goes on.
#pragma once

#include <optional>

#include "wire/env_pb.h"
#include "wire/grpc_status.h"
#include "wire/model_pb.h"

namespace tavrel::wire {

// The model stream: request_id and the held-state fields kept (they
// describe the server, not the reply), error code Internal, not
// recoverable, `refusal.message` as the text.
model_pb::JoinResponse oversized_join_reply(const model_pb::JoinResponse& reply, const GrpcStatus& refusal);

// The environment stream: request_id kept, error code Internal, not
// recoverable, `refusal.message` as the text. The episodes a step reply
// reported as completed travel on as the error's interrupted episodes, so
// the client's account of them is not lost with the reply.
env_pb::JoinResponse oversized_join_reply(const env_pb::JoinResponse& reply, const GrpcStatus& refusal);

}  // namespace tavrel::wire
