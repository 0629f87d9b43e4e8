// Client channel arguments and metadata checks of the client calls.
#include "wire/grpc_client_call.h"

#include "wire/client_queue.h"
#include "wire/grpc_library.h"

#include <grpc/compression.h>

namespace tavrel::wire {

grpc::ChannelArguments client_channel_arguments(const MessageLimits& limits) {
  keep_grpc_core_initialized();
  // A channel connects only while some thread polls gRPC: in a process that
  // only connects, the client queue's poller is that thread.
  (void)ClientQueue::instance();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(core_message_limit(limits.decoding_limit()));
  args.SetMaxSendMessageSize(limits.max_encoding ? core_message_limit(*limits.max_encoding) : -1);
  args.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
  return args;
}

namespace client_internal {

std::optional<std::string> unsendable_key(const GrpcMetadata& metadata) {
  for (const auto& [key, value] : metadata) {
    if (!is_sendable_metadata(key, value)) return key;
  }
  return std::nullopt;
}

}  // namespace client_internal

}  // namespace tavrel::wire
