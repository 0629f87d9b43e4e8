// The serving run of a Python environment server, its Ctrl+C handling, and
// the close of a server that never served.
//
// A server object prepares everything at construction (PreparedServer: the
// backend inside a bound environment server, the server's own runtime, the
// options); the run takes it whole. The run's steps execute on whichever
// thread blocks on the runtime (the Python thread in serve(), the thread
// "tavrel-env-server" after start()), always without the interpreter lock:
// the environment's Python calls run on the runtime's blocking workers and
// take the lock there.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "base/cancel_signal.h"
#include "base/runtime.h"
#include "env/server/env_server.h"
#include "python/server/py_environment.h"
#include "wire/lifecycle.h"
#include "wire/serve_options.h"

namespace tavrel::python {

inline constexpr std::string_view kPyEnvServerLogTarget = "_tavrel::server::py_env_server";
// How long draining and closing may take when the options leave them unset.
inline constexpr std::chrono::seconds kDefaultCloseTimeout{5};

// What a server object holds while Ready. Members go bottom-up, the
// runtime last: the service's calls ran on it. Destroy it only without the
// interpreter lock (the runtime's shutdown waits for its blocking workers).
struct PreparedServer {
  std::unique_ptr<base::Runtime> runtime;
  std::optional<env::EnvServer> server;
  env::EnvCloseHook close_hook;
  // The backend, owned by the server's service: exactly one is set.
  PyEnvironment* single = nullptr;
  PyVectorEnvironment* vector = nullptr;
  wire::ServeOptions options;
};

// "close timed out after {ms}ms", {ms} the timeout in whole milliseconds.
std::string close_timeout_text(std::chrono::nanoseconds timeout);

// The run's result from the serving outcome and the close outcome.
std::optional<std::string> combine_run_outcomes(std::optional<std::string> serving,
                                                std::optional<std::string> closing);

// Runs the serving run of `prepared` on its runtime, blocking the calling
// thread (which must not be one of the runtime's, nor hold the interpreter
// lock), then shuts the runtime down and releases everything. `ctrl_c_fd`:
// an eventfd the Ctrl+C handler signals (see CtrlCHandler), or -1 not to
// watch Ctrl+C. The outer error is a runtime failure (the run never
// finished); the inner optional the run's error text.
std::expected<std::optional<std::string>, base::RuntimeError> run_prepared_server(
    std::unique_ptr<PreparedServer> prepared, std::string address, int ctrl_c_fd);

// Closes the environment of a server that never served: the listener
// closes without having accepted anything, the backend's own close runs on
// the server's runtime under the close timeout (5 s when unset), the
// backend is released there and the runtime shut down. The failure text:
// "close timed out after {ms}ms" or the backend's error ("runtime error:
// ..."). Blocks; call without the interpreter lock.
std::optional<std::string> close_prepared_server(std::unique_ptr<PreparedServer> prepared);

// Owns `fd` (a CtrlCHandler's watch_fd): at the first Ctrl+C it logs INFO
// "shutdown requested via Ctrl+C" (field pid) under `log_target` and asks
// `lifecycle` to shut down with the reason "ctrl_c"; once `run_over` fires
// first it ends without either. Its descriptor closes as it ends.
asio::awaitable<void> watch_ctrl_c(int fd, wire::Lifecycle lifecycle, base::CancelSignal run_over,
                                   std::string_view log_target);

// SIGINT handling for a foreground run. Installing replaces the process's
// SIGINT action (Python's included) for the handler's lifetime and puts the
// previous action back when the last handler goes, so Ctrl+C reaches
// Python again after the run. A failed install logs ERROR "install Ctrl+C
// handler: {reason}" and watches nothing. Any thread.
class CtrlCHandler {
 public:
  CtrlCHandler();
  ~CtrlCHandler();
  CtrlCHandler(const CtrlCHandler&) = delete;
  CtrlCHandler& operator=(const CtrlCHandler&) = delete;

  // A new descriptor the watcher owns, readable once Ctrl+C was pressed; -1
  // when nothing is watched.
  int watch_fd() const;

 private:
  int event_fd_ = -1;
  int slot_ = -1;
  bool installed_ = false;
};

}  // namespace tavrel::python
