// Log targets of the environment client: every event of one side names the
// same target, so a filter such as `tavrel_grpc::env::client=debug` finds them all.
#pragma once

#include <string_view>

namespace tavrel::env {

inline constexpr std::string_view kClientLogTarget = "tavrel_grpc::env::client";
inline constexpr std::string_view kStreamLogTarget = "tavrel_grpc::env::stream";

}  // namespace tavrel::env
