// Stand-in replies for Join replies past the encoding limit.
#include "wire/oversized_reply.h"

#include <variant>

#include <fmt/format.h>

#include "wire/proto_message.h"

namespace tavrel::wire {

model_pb::JoinResponse oversized_join_reply(const model_pb::JoinResponse& reply, const GrpcStatus& refusal,
                                            const MessageLimits&) {
  model_pb::ModelError error;
  error.code = static_cast<std::int32_t>(model_pb::ModelErrorCode::MODEL_ERROR_CODE_INTERNAL);
  error.message = refusal.message;
  error.is_recoverable = false;
  model_pb::JoinResponse stand_in;
  stand_in.kind = std::move(error);
  stand_in.request_id = reply.request_id;
  // endpoint_total_ns is carried over too, but the reply's user_ns is not and keeps its default.
  stand_in.endpoint_total_ns = reply.endpoint_total_ns;
  stand_in.in_flight = reply.in_flight;
  stand_in.held_episodes = reply.held_episodes;
  stand_in.held_state_bytes = reply.held_state_bytes;
  return stand_in;
}

namespace {

bool fits(const env_pb::JoinResponse& stand_in, const MessageLimits& limits) {
  return limits.encoding_allows(encoded_len(stand_in));
}

}  // namespace

env_pb::JoinResponse oversized_join_reply(const env_pb::JoinResponse& reply, const GrpcStatus& refusal,
                                          const MessageLimits& limits) {
  env_pb::EnvError error;
  error.code = static_cast<std::int32_t>(env_pb::ErrorCode::ERROR_CODE_INTERNAL);
  error.message = refusal.message;
  error.is_recoverable = false;
  if (const auto* step = std::get_if<env_pb::StepResponse>(&reply.kind)) {
    // The reply is const, so the list is copied, final_info included. Any reply other than a step
    // leaves it empty.
    error.interrupted_episodes = step->completed_episodes;
  }
  env_pb::JoinResponse stand_in;
  stand_in.kind = std::move(error);
  stand_in.request_id = reply.request_id;
  stand_in.endpoint_total_ns = reply.endpoint_total_ns;
  if (fits(stand_in, limits)) return stand_in;

  // The error was moved into the variant above, so the trimming has to edit it there for the next
  // fits() to measure the change. These references stay valid because `kind` is not assigned
  // again.
  auto& episodes = std::get<env_pb::EnvError>(stand_in.kind).interrupted_episodes;
  // Counts just the episodes that had a final_info, so with three episodes of which one carried it
  // the text says 1, not 3.
  std::size_t stripped = 0;
  for (auto& episode : episodes) {
    if (episode.final_info) ++stripped;
    episode.final_info.reset();
  }
  auto& debug_info = std::get<env_pb::EnvError>(stand_in.kind).debug_info;
  if (stripped > 0) {
    debug_info = fmt::format(fmt::runtime(kFinalInfoLeftOutText), stripped);
    if (fits(stand_in, limits)) return stand_in;
  }
  // Replaces the final_info text if one was set. The size has to be read before clear(), or the
  // text would report 0.
  debug_info = fmt::format(fmt::runtime(kEpisodesLeftOutText), episodes.size());
  episodes.clear();
  return stand_in;
}

}  // namespace tavrel::wire
