#include "python/server/background_server_thread.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

namespace tavrel::python {

namespace {

std::mutex g_registry_mutex;
std::vector<std::shared_ptr<BackgroundServerThread>>& background_registry() {
  static auto* runs = new std::vector<std::shared_ptr<BackgroundServerThread>>();
  return *runs;
}

void unregister_background(const BackgroundServerThread* run) {
  std::lock_guard lock(g_registry_mutex);
  auto& runs = background_registry();
  std::erase_if(runs, [run](const auto& held) { return held.get() == run; });
}

}  // namespace

std::expected<std::shared_ptr<BackgroundServerThread>, std::string> BackgroundServerThread::start(
    std::unique_ptr<PreparedServer> prepared, std::string address, wire::Lifecycle lifecycle) {
  std::shared_ptr<BackgroundServerThread> run(new BackgroundServerThread());
  run->lifecycle_ = std::move(lifecycle);
  BackgroundServerThread* self = run.get();
  try {
    // The body holds no reference to `run`: the registry and the server
    // object do, and the thread is joined before the last goes.
    run->thread_ = std::thread([self, prepared = std::move(prepared), address = std::move(address)]() mutable {
      // The platform keeps 15 bytes of a thread name.
      ::pthread_setname_np(::pthread_self(), "tavrel-env-serv");
      try {
        auto outcome = run_prepared_server(std::move(prepared), std::move(address), -1);
        if (outcome) {
          self->error_ = std::move(*outcome);
        } else {
          self->panicked_ = true;
        }
      } catch (...) {
        self->panicked_ = true;
      }
      self->finished_.store(true, std::memory_order_release);
    });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  std::lock_guard lock(g_registry_mutex);
  background_registry().push_back(run);
  return run;
}

BackgroundServerThread::~BackgroundServerThread() {
  // Only the registry's or a joiner's last reference gets here, after the
  // join; a thread never joined (the process ends) is let go.
  if (thread_.joinable()) thread_.detach();
}

std::optional<std::string> BackgroundServerThread::join() {
  {
    std::lock_guard lock(join_mutex_);
    if (!joined_) {
      if (thread_.joinable()) thread_.join();
      joined_ = true;
    }
  }
  unregister_background(this);
  if (panicked_) return std::string("background server thread panicked");
  if (error_) return "serve failed: " + *error_;
  return std::nullopt;
}

void stop_background_servers() {
  std::vector<std::shared_ptr<BackgroundServerThread>> runs;
  {
    std::lock_guard lock(g_registry_mutex);
    runs = background_registry();
  }
  for (const auto& run : runs) run->lifecycle().request_shutdown("interpreter exit");
  for (const auto& run : runs) run->join();
}

}  // namespace tavrel::python
