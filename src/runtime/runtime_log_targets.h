// The event targets of the runtime's log records, one per part of it, so
// that a filter such as `tavrel_runtime::state=debug` selects exactly that
// part.
#pragma once

#include <string_view>

namespace tavrel::runtime {

// The driver: hook failures, evictions, the route span.
inline constexpr std::string_view kDriverLogTarget = "tavrel_runtime::driver";
// The route state's bookkeeping (seed batches).
inline constexpr std::string_view kRouteStateLogTarget = "tavrel_runtime::state::route";

}  // namespace tavrel::runtime
