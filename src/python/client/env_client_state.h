// What the two environment client classes hold, how they connect, and the
// pieces every call of both shares (the per-call span, the profiling
// switch).
//
// One EnvClientState per Python client object, owned by it. Only one
// changing call runs on it at a time (the object's access counter), so the
// remote environment inside is never used by two operations at once;
// reading calls only read what the connect stored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/runtime.h"
#include "env/remote/remote_env.h"
#include "python/client/client_timeout.h"
#include "python/core/py_error.h"
#include "python/telemetry/phase_profiler.h"
#include "spaces/space_spec.h"

namespace tavrel::python {

inline constexpr std::string_view kClientLogTarget = "_tavrel::client";

// The component a client connects as: it names the profiler and picks the
// lane-count rule.
enum class EnvClientKind { Single, Vector };

// "env_client" or "vector_env_client".
std::string_view env_client_component(EnvClientKind kind);

struct EnvClientState {
  env::RemoteEnv remote;
  // "tcp://host:port", as the connection names it.
  std::string endpoint;
  spaces::SpaceSpec observation_space;
  spaces::SpaceSpec action_space;
  ClientTimeout request_timeout;
  base::Runtime* runtime = nullptr;  // the shared client runtime
  std::shared_ptr<PhaseProfiler> profiler;
  std::uint64_t num_envs = 1;
};

// Connects and checks the contract. The lock is held on entry and on
// return and released for the connect itself; the connect timer is the
// only bound (no signal checks). Failures are raised: the address and
// connect errors through error_to_py, the timeout rule's ValueError,
// TimeoutError "remote environment connect timed out after {secs}s",
// RuntimeError "remote environment contract missing {field}", and the
// lane-count rule: for Single ValueError "Endpoint {address} serves {n}
// environments. Use RemoteVectorEnv instead." unless there is exactly one
// lane, for Vector ValueError "RemoteVectorEnv requires an endpoint with
// num_envs >= 2" for 0 or 1 lanes (the connection is dropped then).
PyResult<std::unique_ptr<EnvClientState>> connect_env_client(EnvClientKind kind, std::string_view address,
                                                             std::optional<double> connect_timeout_seconds,
                                                             std::optional<double> request_timeout_seconds);

// The INFO span "tavrel.client" (fields op and address) entered for the
// rest of a call when the client connected with profiling on; nothing
// otherwise. Lives on the calling thread's stack.
class ClientOpSpan {
 public:
  ClientOpSpan(const EnvClientState& state, std::string_view op);
  ClientOpSpan(const ClientOpSpan&) = delete;
  ClientOpSpan& operator=(const ClientOpSpan&) = delete;

 private:
  base::log::Span span_;
  std::optional<base::log::SpanGuard> entered_;
};

}  // namespace tavrel::python
