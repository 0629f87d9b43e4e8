// The default release of a model endpoint.
#include "runtime/route_endpoints.h"

namespace tavrel::runtime {

EndpointCloseResult ModelEndpoint::release_adapter(wire::model_pb::ReleaseAdapterRequest) {
  co_return std::expected<void, std::string>{};
}

}  // namespace tavrel::runtime
