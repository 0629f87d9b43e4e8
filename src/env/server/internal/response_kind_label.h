// The label of a Join reply's kind, as the service's log events show it.
#pragma once

#include <string_view>

#include "wire/env_pb.h"

namespace tavrel::env {

// "reset_ok", "step_ok", "render_ok", "close_ok", "configure_ok", "error",
// or "empty" for a reply without a kind.
std::string_view response_kind_label(const wire::env_pb::JoinResponse& response);

}  // namespace tavrel::env
