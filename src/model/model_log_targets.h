// The event targets of the model component's log records, one per part of
// it, so that a filter such as `tavrel::model::engine=warn` selects exactly
// that part.
#pragma once

#include <string_view>

namespace tavrel::model {

// The engine: route resolution, its advisories and chunking warnings.
inline constexpr std::string_view kEngineLogTarget = "tavrel::model::engine";

// The model service: its calls, Join streams and request dispatch.
inline constexpr std::string_view kServerLogTarget = "tavrel::model::server";

// The model client: its round trips and typed requests.
inline constexpr std::string_view kClientLogTarget = "tavrel_grpc::model::client";
// The model client's Join stream and response pump.
inline constexpr std::string_view kStreamLogTarget = "tavrel_grpc::model::stream";

}  // namespace tavrel::model
