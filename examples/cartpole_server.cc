// cartpole_server [port] [lanes]: serves a CartPole environment on
// 127.0.0.1 (a free port when none is given, printed at start) until a
// client asks it to shut down.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cartpole_serve.h"

int main(int argc, char** argv) {
  using namespace tavrel;
  const unsigned long port = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
  const unsigned long lanes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1;
  if (port > 65535 || lanes == 0 || lanes > 4096) {
    std::fprintf(stderr, "usage: cartpole_server [port 0-65535] [lanes 1-4096]\n");
    return 2;
  }
  auto runtime = base::Runtime::create({.name_prefix = "cartpole-srv", .worker_threads = 2, .blocking_threads = 1});
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().message().c_str());
    return 1;
  }
  auto server = examples::start_cartpole_server(**runtime, lanes, static_cast<std::uint16_t>(port));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  std::printf("serving CartPole-v1 (%lu lanes) on tcp://127.0.0.1:%d\n", lanes, server->port());
  std::fflush(stdout);
  auto served = (*runtime)->block_on(std::move(*server).serve());
  if (!served) {
    std::fprintf(stderr, "%s\n", served.error().message().c_str());
    return 1;
  }
  std::printf("server stopped\n");
  return 0;
}
