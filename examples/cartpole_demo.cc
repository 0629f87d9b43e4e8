// The main job: a CartPole environment served by the environment service
// on a free loopback port, and a client in the same process that connects
// with RemoteEnv, runs episodes on four lanes with a simple balancing rule,
// prints them and the steps per second, and shuts the server down.
#include <cstdio>
#include <cstdlib>

#include <chrono>

#include "cartpole_run.h"
#include "cartpole_serve.h"
#include "wire/client_call.h"

int main(int argc, char** argv) {
  using namespace tavrel;
  const std::uint64_t episodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 12;
  constexpr std::uint64_t kLanes = 4;
  auto server_runtime =
      base::Runtime::create({.name_prefix = "cartpole-srv", .worker_threads = 2, .blocking_threads = 1});
  auto client_runtime =
      base::Runtime::create({.name_prefix = "cartpole-cli", .worker_threads = 1, .blocking_threads = 1});
  if (!server_runtime || !client_runtime) {
    std::fprintf(stderr, "failed to start the runtimes\n");
    return 1;
  }
  auto server = examples::start_cartpole_server(**server_runtime, kLanes, 0);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  const std::string address = "127.0.0.1:" + std::to_string(server->port());
  std::printf("serving CartPole-v1 (%llu lanes) on tcp://%s\n", static_cast<unsigned long long>(kLanes),
              address.c_str());
  const wire::Lifecycle lifecycle = server->lifecycle();
  (*server_runtime)->spawn([](asio::awaitable<wire::ServeResult> serving) -> asio::awaitable<void> {
    co_await std::move(serving);
  }(std::move(*server).serve()));

  auto run = (*client_runtime)->block_on(
      examples::run_cartpole_episodes(wire::UrlEndpoint{address}, episodes, true, stdout));
  // Should the client have failed before its shutdown request, the server
  // is stopped here all the same so the demo never hangs.
  lifecycle.request_shutdown("demo finished");
  // gRPC finishes the client's calls on its own threads; the client runtime
  // goes only after that.
  wire::wait_for_client_calls(std::chrono::seconds(5));
  client_runtime->get()->shutdown();
  server_runtime->get()->shutdown();
  if (!run || !*run) {
    std::fprintf(stderr, "demo failed: %s\n",
                 !run ? run.error().message().c_str() : run->error().message().c_str());
    return 1;
  }
  std::printf("demo finished\n");
  return 0;
}
