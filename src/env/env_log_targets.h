// The event targets of the environment component's log records, one per
// part of it, so that a filter such as `tavrel_grpc::env::client=debug`
// selects exactly that part.
#pragma once

#include <string_view>

namespace tavrel::env {

// The service: calls, requests, deadline warnings.
inline constexpr std::string_view kServerLogTarget = "tavrel_grpc::env::server";
// The service's episode account.
inline constexpr std::string_view kEpisodeLogTarget = "tavrel_grpc::env::episode";
// The client: handshake, typed requests, round trip.
inline constexpr std::string_view kClientLogTarget = "tavrel_grpc::env::client";
// The client's Join stream and response pump.
inline constexpr std::string_view kStreamLogTarget = "tavrel_grpc::env::stream";

}  // namespace tavrel::env
