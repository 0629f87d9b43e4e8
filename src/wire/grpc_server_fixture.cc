/*
 * Runs a router's server on a loopback port for one test and takes it apart in dependency order.
 * serve_router keeps what start_grpc_server returns; shutdown_server cuts off new connections
 * before draining calls. TearDown waits for the client calls before stopping the runtime, and the
 * destructor then frees what remains.
 */
#include "wire/grpc_server_fixture.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <grpcpp/server.h>
#include <gtest/gtest.h>

namespace tavrel::wire::testing {

GrpcServerFixture::GrpcServerFixture(base::RuntimeOptions options) {
  auto created = base::Runtime::create(std::move(options));
  if (!created) {
    ADD_FAILURE() << created.error().message();
    std::abort();
  }
  runtime_ = std::move(*created);
}

void GrpcServerFixture::serve_router(GrpcServerOptions options) {
  auto started = start_grpc_server(
      {.address = "127.0.0.1:0", .options = options, .services = {}, .configure = {}, .router = router_.get()});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  server_ = std::move(started->server);
  listener_ = std::move(started->listener);
  port_ = started->port;
}

void GrpcServerFixture::shutdown_server() {
  if (listener_) listener_->stop();
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

void GrpcServerFixture::stop_server() {
  // Both pointers are null once this returns, so the shutdown_server call in TearDown skips them
  // unless another server has been stored.
  shutdown_server();
  listener_.reset();
  server_.reset();
}

void GrpcServerFixture::TearDown() {
  shutdown_server();
  EXPECT_TRUE(wait_for_client_calls(std::chrono::seconds(10)));
  runtime_->shutdown();
}

GrpcServerFixture::~GrpcServerFixture() {
  listener_.reset();
  server_.reset();
  router_.reset();
  runtime_.reset();
}

std::string GrpcServerFixture::host_port() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace tavrel::wire::testing
