// The defaults of a model endpoint: no inline predict, nothing to release.
#include "runtime/route_endpoints.h"

namespace tavrel::runtime {

std::expected<PredictReply, RuntimeError> ModelEndpoint::predict_inline(wire::model_pb::PredictRequest) {
  return std::unexpected(RuntimeError{RuntimeError::Protocol{"model endpoint cannot predict inline"}});
}

EndpointCloseResult ModelEndpoint::release_adapter(wire::model_pb::ReleaseAdapterRequest) {
  co_return std::expected<void, std::string>{};
}

}  // namespace tavrel::runtime
