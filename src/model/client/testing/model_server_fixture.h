// Test support for the model client against the real model server: the
// server over a native scripted worker and configure hook, started on a free
// port of 127.0.0.1 with the route token chosen by the test, run until the
// test ends. Routes resolve to the engine tests' echo route, which observes
// and acts in a float32 Box of three elements in [-1, 1]; the worker's
// default predict answers with its input.
//
// Test code, never part of the product library: its bodies are in
// model_server_fixture.cc, compiled once into the test-support library.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "model/client/model_client.h"
#include "model/testing/scripted_configure_hook.h"
#include "model/testing/scripted_model_worker.h"
#include "spaces/space_spec.h"
#include "spaces/value_tree.h"
#include "wire/contract_conversion.h"
#include "wire/grpc_server_fixture.h"
#include "wire/lifecycle.h"
#include "wire/service_error.h"

namespace tavrel::model::testing {

class ModelServerFixture : public wire::testing::GrpcServerFixture {
 protected:
  ModelServerFixture();

  std::shared_ptr<ScriptedModelWorker> worker_ = std::make_shared<ScriptedModelWorker>();
  std::shared_ptr<ScriptedConfigureHook> hook_ = std::make_shared<ScriptedConfigureHook>();

  // Starts the server; `routes` configure calls resolve to the echo route.
  void start_model_server_with(std::string route_token = "", int routes = 4);

  // Asks the server to stop and waits for its run before the base teardown.
  void TearDown() override;

  // The echo route's space, and a contract with it on both sides.
  static spaces::SpaceSpec unit_box();
  static wire::EnvContract unit_box_contract(std::uint32_t num_envs = 1);
  // A float32 [3] value.
  static spaces::ValueTree box_value(double a, double b, double c);

 private:
  wire::Lifecycle lifecycle_ = wire::lifecycle_new();
  std::future<std::expected<void, wire::ServiceError>> served_;
  bool serving_ = false;
};

}  // namespace tavrel::model::testing
