// The example client's job: run episodes of a remote CartPole through
// RemoteEnv with cartpole_policy, printing one line per finished episode
// and a summary with the steps per second.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>

#include <asio.hpp>

#include "env/remote/remote_env.h"
#include "wire/endpoint.h"

namespace tavrel::examples {

struct CartPoleRunSummary {
  std::uint64_t episodes = 0;
  std::uint64_t steps = 0;  // lane steps, all lanes counted
  double mean_return = 0.0;
  double seconds = 0.0;
};

// Connects to `endpoint`, resets every lane, steps until `episodes`
// episodes have completed (the server reports them), then closes the
// session, or with `shutdown_server` asks the server to stop instead. Every
// line goes to `out`. Fails with the first ServiceError of any operation.
asio::awaitable<std::expected<CartPoleRunSummary, wire::ServiceError>> run_cartpole_episodes(
    wire::Endpoint endpoint, std::uint64_t episodes, bool shutdown_server, std::FILE* out);

}  // namespace tavrel::examples
