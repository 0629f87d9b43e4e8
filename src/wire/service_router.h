// ServiceRouter: the one generic callback service a server registers with
// gRPC C++, handing each call to the adaptor of its service.
//
// With no typed service registered for them, gRPC C++ gives every call to
// the generic service, whatever its path; the router picks the adaptor whose
// "/{service name}/" prefix the path starts with and lets the adaptor do the
// exact dispatch. Calls naming no added service get the adaptors' own
// trailers-only answer, status 12 without a message. Typed services
// registered beside it (the health service) keep their own paths.
//
// Threads: add adaptors before the server starts; CreateReactor then runs on
// gRPC's threads and only reads the route table.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <grpcpp/generic/async_generic_service.h>

#include "wire/service_adaptor.h"

namespace tavrel::wire {

class ServiceRouter final : public grpc::CallbackGenericService {
 public:
  // Calls run as coroutines on `executor`.
  explicit ServiceRouter(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Routes the calls of `adaptor`'s service to it (a copy is kept).
  template <class M>
  void add(ServiceServer<M> adaptor) {
    std::string prefix = "/" + std::string(ServiceServer<M>::service_name()) + "/";
    routes_.push_back(Route{std::move(prefix),
                            [adaptor = std::move(adaptor)](grpc::GenericCallbackServerContext* context,
                                                           const asio::any_io_executor& executor) {
                              return adaptor.create_reactor(context, executor);
                            }});
  }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

 private:
  struct Route {
    std::string prefix;
    std::function<grpc::ServerGenericBidiReactor*(grpc::GenericCallbackServerContext*,
                                                  const asio::any_io_executor&)>
        create;
  };
  asio::any_io_executor executor_;
  std::vector<Route> routes_;
};

}  // namespace tavrel::wire
