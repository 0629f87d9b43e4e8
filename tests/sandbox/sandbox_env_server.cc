// sandbox_env_server: the program inside the sandbox containers of the
// real-engine tests. It serves the CartPole example environment with the
// environment service on 0.0.0.0:$TAVREL_PORT (50051 when unset), without
// a token, as the container's own server does, and prints one line once it
// is bound. It runs as the container's process 1, which gets no default
// action for SIGTERM, so `docker stop` would wait out its grace period:
// TERM and INT end it at once.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

#include "base/runtime.h"
#include "cartpole_env.h"
#include "env/server/env_server.h"

namespace {

extern "C" void end_now(int) { ::_exit(0); }

}  // namespace

int main() {
  using namespace tavrel;
  std::signal(SIGTERM, end_now);
  std::signal(SIGINT, end_now);
  const char* port_text = std::getenv("TAVREL_PORT");
  const std::string port = port_text != nullptr && *port_text != '\0' ? port_text : "50051";

  auto runtime = base::Runtime::create({.name_prefix = "sandbox-env", .worker_threads = 2, .blocking_threads = 1});
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().message().c_str());
    return 1;
  }
  env::EnvServerSpec spec;
  spec.backend = std::make_unique<examples::CartPoleEnv>(1);
  spec.contract = examples::CartPoleEnv::contract(1);
  spec.address = "0.0.0.0:" + port;
  auto server = env::EnvServer::bind((*runtime)->executor(), std::move(spec));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("serving CartPole-v1 on 0.0.0.0:%d\n", server->port());
  std::fflush(stdout);
  auto served = (*runtime)->block_on(std::move(*server).serve());
  if (!served) {
    std::fprintf(stderr, "%s\n", served.error().message().c_str());
    return 1;
  }
  return 0;
}
