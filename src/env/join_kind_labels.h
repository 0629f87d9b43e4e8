// The labels of Join request and reply kinds, as the log events of both
// sides show them (fields request_kind and response_kind).
#pragma once

#include <string_view>

#include "wire/env_pb.h"

namespace tavrel::env {

// "empty" (no kind, or one this build does not know), "reset", "step",
// "render", "close", "configure".
std::string_view request_kind_label(const wire::env_pb::JoinRequest& request);

// "reset_ok", "step_ok", "render_ok", "close_ok", "configure_ok", "error",
// or "empty" for a reply without a kind.
std::string_view response_kind_label(const wire::env_pb::JoinResponse& response);

}  // namespace tavrel::env
