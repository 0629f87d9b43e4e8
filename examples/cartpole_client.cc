// cartpole_client <address> [episodes] [--shutdown]: runs episodes of a
// remote CartPole with a simple balancing rule and prints each episode's
// return and length and the steps per second. With --shutdown it asks the
// server to stop afterwards.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/runtime.h"
#include "cartpole_run.h"

int main(int argc, char** argv) {
  using namespace tavrel;
  if (argc < 2) {
    std::fprintf(stderr, "usage: cartpole_client <host:port> [episodes] [--shutdown]\n");
    return 2;
  }
  std::uint64_t episodes = 10;
  bool shutdown = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--shutdown") == 0) {
      shutdown = true;
    } else {
      episodes = std::strtoull(argv[i], nullptr, 10);
    }
  }
  auto runtime = base::Runtime::create({.name_prefix = "cartpole-cli", .worker_threads = 1, .blocking_threads = 1});
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().message().c_str());
    return 1;
  }
  auto run = (*runtime)->block_on(
      examples::run_cartpole_episodes(wire::UrlEndpoint{argv[1]}, episodes, shutdown, stdout));
  if (!run) {
    std::fprintf(stderr, "%s\n", run.error().message().c_str());
    return 1;
  }
  if (!*run) {
    std::fprintf(stderr, "cartpole client failed: %s\n", run->error().message().c_str());
    return 1;
  }
  return 0;
}
