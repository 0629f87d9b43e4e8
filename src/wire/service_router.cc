// Prefix routing of generic calls to the service adaptors.
#include "wire/service_router.h"

#include <string_view>

namespace tavrel::wire {

grpc::ServerGenericBidiReactor* ServiceRouter::CreateReactor(
    grpc::GenericCallbackServerContext* context) {
  std::string_view path = context->method();
  for (const auto& route : routes_) {
    if (path.starts_with(route.prefix)) return route.create(context, executor_);
  }
  return unimplemented_reactor();
}

}  // namespace tavrel::wire
