// The background thread of a started server ("tavrel-env-server") and the
// process-wide registry of such threads not joined yet.
//
// A thread stays in the registry until wait() or shutdown() joins it; one
// whose server object went away unjoined stays there too. When the
// interpreter exits, stop_background_servers (registered once with
// Python's atexit) asks every registered run to shut down and joins its
// thread, so a script that starts a server and simply ends still closes
// the environment.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "python/server/env_server_run.h"
#include "wire/lifecycle.h"

namespace tavrel::python {

class BackgroundServerThread {
 public:
  // Starts the thread running `prepared`'s serving run, then shutting its
  // runtime down; registers it. Fails with the system's reason when the
  // thread cannot be created (`prepared` is released then).
  static std::expected<std::shared_ptr<BackgroundServerThread>, std::string> start(
      std::unique_ptr<PreparedServer> prepared, std::string address, wire::Lifecycle lifecycle);

  ~BackgroundServerThread();

  // Whether the thread's body has ended (the runtime is shut down by then).
  bool finished() const { return finished_.load(std::memory_order_acquire); }

  // Joins the thread (once; a second caller waits for the first) and
  // unregisters it. The error: "serve failed: {text}" for a run that ended
  // with an error, "background server thread panicked" for a body that
  // did not end normally. Blocks; call without the interpreter lock.
  std::optional<std::string> join();

  const wire::Lifecycle& lifecycle() const { return lifecycle_; }

 private:
  BackgroundServerThread() = default;

  std::thread thread_;
  wire::Lifecycle lifecycle_;
  std::atomic<bool> finished_{false};
  // Written by the thread before finished_.
  std::optional<std::string> error_;
  bool panicked_ = false;
  std::mutex join_mutex_;
  bool joined_ = false;  // under join_mutex_
};

// Asks every registered run to shut down ("interpreter exit") and joins
// each. Blocks; call without the interpreter lock.
void stop_background_servers();

}  // namespace tavrel::python
