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
#include "wire/message_limits.h"
#include "wire/model_pb.h"

namespace tavrel::wire {

// The model stream: request_id and the held-state fields kept (they
// describe the server, not the reply), error code Internal, not
// recoverable, `refusal.message` as the text; nothing of the reply's
// payload, so it fits whatever limit its request id fits (`limits` is
// not needed).
model_pb::JoinResponse oversized_join_reply(const model_pb::JoinResponse& reply, const GrpcStatus& refusal,
                                            const MessageLimits& limits);

// The environment stream: request_id kept, error code Internal, not
// recoverable, `refusal.message` as the text. The episodes a step reply
// reported as completed travel on as the error's interrupted episodes, so
// the client's account of them is not lost with the reply (the server has
// already counted them complete). What made the reply too large is often
// in them too (a single environment's final info is its last step's whole
// info), so when the stand-in would not fit `limits` either, the episodes
// go without their final_info, and when even that is too much, without the
// episodes; debug_info then says what was left out (kFinalInfoLeftOutText,
// kEpisodesLeftOutText, each with the number of episodes).
env_pb::JoinResponse oversized_join_reply(const env_pb::JoinResponse& reply, const GrpcStatus& refusal,
                                          const MessageLimits& limits);

// The debug_info texts of a trimmed stand-in, "{}" the number of episodes.
inline constexpr const char* kFinalInfoLeftOutText =
    "the final_info of {} completed episode(s) was left out to fit the message limit";
inline constexpr const char* kEpisodesLeftOutText =
    "{} completed episode(s) were left out to fit the message limit";

}  // namespace tavrel::wire
