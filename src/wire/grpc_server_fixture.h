// Test support shared by the gRPC fixtures: a runtime of the fixture's own
// size, service adaptors served through a router on a free port of
// 127.0.0.1, the teardown order that lets gRPC finish its calls
// before the runtime goes, and `run` to drive a coroutine from the test body.
//
// Test code, never part of the product library (its bodies are in
// grpc_server_fixture.cc, compiled once into the test-support library).
//
// Threads: the test thread owns the fixture; the server's calls run on the
// runtime's executor.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <grpcpp/server.h>
#include <gtest/gtest.h>

#include "base/runtime.h"
#include "wire/client_call.h"
#include "wire/grpc_server_options.h"
#include "wire/service_adaptor.h"
#include "wire/service_router.h"

namespace tavrel::wire::testing {

class GrpcServerFixture : public ::testing::Test {
 protected:
  // The runtime is made here, with `options`; a fixture that cannot get its
  // threads has nothing to test with, so a failure ends the process.
  explicit GrpcServerFixture(base::RuntimeOptions options);

  std::unique_ptr<base::Runtime> runtime_;
  // Shared so that a test can hand the router on with the server it serves.
  std::shared_ptr<ServiceRouter> router_;
  GrpcServerPtr server_;
  // Feeds server_ its connections; stopped before server_ goes.
  std::shared_ptr<GrpcListener> listener_;
  int port_ = 0;

  // Serves `services` through a fresh router on a free port of 127.0.0.1
  // with `options` and records the port. A failed start fails the test
  // fatally (the caller checks HasFatalFailure() before using the server).
  template <class... Services>
  void start_server_with(GrpcServerOptions options, Services... services) {
    router_ = std::make_shared<ServiceRouter>(runtime_->executor());
    (router_->add(std::move(services)), ...);
    serve_router(std::move(options));
  }

  template <class... Services>
  void start_server(Services... services) {
    start_server_with(GrpcServerOptions{}, std::move(services)...);
  }

  // Closes the port and shuts the server down, giving open calls 2 s to
  // end; the server object stays until teardown.
  void shutdown_server();

  // Shuts the server down and releases it, for a test that starts another;
  // nothing when none is serving.
  void stop_server();

  // The server's shutdown ends every client call still open; the runtime
  // may stop only once gRPC has finished them, else a call's completion
  // lands on a runtime that is gone.
  void TearDown() override;

  // The stopped runtime is destroyed last, after the derived fixture's
  // members, the server and the router: a coroutine abandoned by the
  // shutdown may be parked in any of them (a channel, the lock of a served
  // environment), and releasing it posts its unwinding to the runtime's
  // executor, which must still exist then (destroyed, its memory could
  // already hold the next test's runtime, whose work count the late
  // release would then take down).
  ~GrpcServerFixture() override;

  // "127.0.0.1:<port>" of the served port.
  std::string host_port() const;

  // Runs `task` on the runtime and returns its value; a runtime refusal
  // fails the test and ends the process, as nothing after it can hold.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = runtime_->block_on(std::move(task));
    if (!result) {
      ADD_FAILURE() << result.error().message();
      std::abort();
    }
    return std::move(*result);
  }

 private:
  // Serves router_ as start_server_with describes.
  void serve_router(GrpcServerOptions options);
};

}  // namespace tavrel::wire::testing
