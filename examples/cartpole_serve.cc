// Serving a CartPoleEnv.
#include "cartpole_serve.h"

#include <memory>
#include <utility>

#include "cartpole_env.h"

namespace tavrel::examples {

std::expected<env::EnvServer, std::string> start_cartpole_server(base::Runtime& runtime, std::uint64_t lanes,
                                                                 std::uint16_t port) {
  env::EnvServerSpec spec;
  spec.backend = std::make_unique<CartPoleEnv>(lanes);
  spec.contract = CartPoleEnv::contract(lanes);
  spec.address = "127.0.0.1:" + std::to_string(port);
  spec.options.allow_remote_shutdown = true;
  auto server = env::EnvServer::bind(runtime.executor(), std::move(spec));
  if (!server) return std::unexpected(server.error().message());
  return std::move(*server);
}

}  // namespace tavrel::examples
