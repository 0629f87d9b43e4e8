// TCP keep-alive on the sockets of one client channel.
//
// gRPC C++ has no channel argument for TCP keep-alive; it offers a socket
// mutator, called on each socket before it connects. The mutator made here
// turns SO_KEEPALIVE on with the given idle time (and the kernel's default
// probe interval and count).
#pragma once

#include <chrono>

#include <grpcpp/support/channel_arguments.h>

namespace tavrel::wire {

// Adds to `args` a socket mutator enabling TCP keep-alive after `idle` of
// silence (whole seconds, at least 1). `args` owns the mutator.
void set_tcp_keepalive(grpc::ChannelArguments& args, std::chrono::seconds idle);

}  // namespace tavrel::wire
