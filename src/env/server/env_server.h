// EnvServer: the environment service's front door. One object starts a
// server for one backend and owns it until it stops.
//
//   auto server = EnvServer::bind(runtime.executor(), {.backend = ..., .contract = ...,
//                                                     .address = "127.0.0.1:0"});
//   if (!server) return server.error().message();
//   std::cout << server->port();                          // bound, not yet serving
//   co_await std::move(*server).serve();                  // until shutdown is requested
//
// Binding happens at construction, so the bound port (the chosen one when
// port 0 was asked) is known before anything is served; calls that arrive
// in between are already answered. `serve` then waits until shutdown is
// requested on the server's lifecycle (a remote Shutdown, the idle timeout,
// or any holder of lifecycle()) or the server stops, and drains the open
// calls. A server that is never served is stopped by `stop` or by its
// destructor.
//
// A host that must not answer before it serves (the Python server objects:
// bound at construction, served later) sets `accept_on_serve`: the port is
// bound at once but no connection is accepted, and the idle countdown does
// not start, until `serve`. After serving, `close_hook` closes the backend
// under the environment lock.
//
// Ownership and threads: the service's calls run on the executor given to
// bind; the object itself belongs to one owner. The backend is owned by
// the service and stays alive until the last call into it has ended.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>

#include "base/unbounded_channel.h"
#include "env/server/env_variant.h"
#include "env/vector_env.h"
#include "spaces/validation_policy.h"
#include "wire/contract_conversion.h"
#include "wire/grpc_server_options.h"
#include "wire/lifecycle.h"
#include "wire/serve_options.h"
#include "wire/serve_until_shutdown.h"
#include "wire/session_activity.h"
#include "wire/wire_error.h"

namespace tavrel::env {

// How long open calls may take to end when no drain timeout is set.
inline constexpr std::chrono::seconds kDefaultDrainTimeout{5};

// What one environment server is started from.
struct EnvServerSpec {
  // Must not be null.
  std::unique_ptr<VectorEnv> backend;
  // The contract Handshake reports (its lane count comes from the backend).
  wire::EnvContract contract;
  // "host:port"; port 0 binds any free port.
  std::string address;
  // The endpoint token; empty accepts every call.
  std::string token;
  // allow_remote_shutdown (or TAVREL_ALLOW_REMOTE_SHUTDOWN, read at bind),
  // idle_timeout_seconds and drain_timeout_seconds are used here.
  wire::ServeOptions options;
  EnvVariant variant = EnvVariant::Vectorized;
  // Unset: TAVREL_VALIDATION_POLICY, read at bind.
  std::optional<spaces::ValidationPolicy> validation_policy;
  // gRPC settings of the listener (message limit, ping interval).
  wire::GrpcServerOptions grpc;
  // Accept connections and start the idle countdown only from `serve` on.
  bool accept_on_serve = false;
};

struct ServedEnv;
template <class T>
struct Guarded;

// Why a close hook did not close: the backend's failure, or (no error) the
// timeout passed first.
struct EnvCloseFailure {
  std::optional<wire::EnvError> error;
  bool timed_out() const { return !error; }
};

// The close of a served backend once serving has ended. Holding a hook
// keeps the backend alive. Copies share the backend.
class EnvCloseHook {
 public:
  // Waits for the environment lock (an operation still in progress keeps
  // it) and closes the backend as the service does, the final episodes
  // discarded; the lock wait and the close are bounded together by
  // `timeout` (no bound when now + timeout overflows). On a timeout the
  // pending step is dropped: a lock request is withdrawn, a close under way
  // runs on in the background and gives the lock back when it ends. Run on
  // the executor the server was bound on, once.
  asio::awaitable<std::expected<void, EnvCloseFailure>> close(std::chrono::nanoseconds timeout) const;

 private:
  friend class EnvServer;
  std::shared_ptr<Guarded<ServedEnv>> env_;
};

class EnvServer {
 public:
  // Builds the service around `spec.backend`, binds `spec.address` and starts
  // answering calls on `executor`. Fails when the address cannot be bound,
  // naming the OS's reason; nothing is left running then.
  static std::expected<EnvServer, wire::GrpcServerStartError> bind(asio::any_io_executor executor,
                                                                   EnvServerSpec spec);

  EnvServer(EnvServer&&) noexcept;
  EnvServer& operator=(EnvServer&&) noexcept;
  // Stops a server that was neither served nor stopped, without grace.
  ~EnvServer();

  // The port bound.
  int port() const { return port_; }

  // The socket address bound, "ip:port" or "[ipv6]:port"; empty when the
  // system could not tell.
  const std::string& local_address() const { return local_address_; }

  // The hook that closes the backend after serving (see EnvCloseHook).
  EnvCloseHook close_hook() const;

  // The serve call's lifecycle: request_shutdown on it ends `serve`.
  const wire::Lifecycle& lifecycle() const { return lifecycle_; }

  // Serves until shutdown is requested or the server stops (see
  // wire::serve_until_shutdown), then drains the open calls for the drain
  // timeout (kDefaultDrainTimeout when unset). The server is handed to the
  // serve loop at once, so this object may go before the result is
  // awaited; `stop` does nothing afterwards.
  asio::awaitable<wire::ServeResult> serve() &&;

  // Stops a server that is not being served: no new calls, open ones get
  // `grace` to end and are cancelled then. Blocks until that is done. The
  // server object and the service stay until this object goes, so a holder
  // can first stop the runtime its calls ran on (a coroutine parked in the
  // service then unwinds into a runtime that still exists). Nothing once
  // served or stopped.
  void stop(std::chrono::nanoseconds grace = std::chrono::seconds(2));

 private:
  EnvServer() = default;
  // stop without grace, then the server, then the service.
  void release();

  wire::ServedServer served_;
  wire::Lifecycle lifecycle_ = wire::lifecycle_new();
  std::optional<std::chrono::nanoseconds> drain_timeout_;
  int port_ = 0;
  std::string local_address_;
  bool stopped_ = false;
  std::shared_ptr<Guarded<ServedEnv>> env_;
  // accept_on_serve only: what serve starts.
  bool accept_on_serve_ = false;
  asio::any_io_executor executor_;
  std::unique_ptr<wire::Http2Relay> relay_;
  std::optional<std::chrono::nanoseconds> idle_timeout_;
  std::optional<wire::SessionActivityReceiver> idle_events_;
};

}  // namespace tavrel::env
