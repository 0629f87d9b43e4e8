// Serving a CartPoleEnv with the environment service on 127.0.0.1, for the
// example server and the in-process demo. Remote shutdown is allowed, so a
// client can end the example server when it is done.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/runtime.h"
#include "env/server/env_server.h"

namespace tavrel::examples {

// Binds the service for a CartPoleEnv of `lanes` lanes to 127.0.0.1:`port`
// (0 for a free port), its calls running on `runtime`; serve the result with
// `co_await std::move(server).serve()`, which runs until a client's Shutdown
// (or any other shutdown request) and then drains open calls for up to 5 s.
// Fails with the bind error's text.
std::expected<env::EnvServer, std::string> start_cartpole_server(base::Runtime& runtime, std::uint64_t lanes,
                                                                 std::uint16_t port);

}  // namespace tavrel::examples
