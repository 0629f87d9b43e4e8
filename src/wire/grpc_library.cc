#include "wire/grpc_library.h"

#include <memory>
#include <mutex>

#include <absl/synchronization/mutex.h>
#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "base/fork_watch.h"

namespace tavrel::wire {
namespace {

// gRPC C++ hands out its shared callback queue only to channels and
// servers; a server with a callback service takes a reference when it is
// built and gives it back at its shutdown. This one has no listening port,
// so no call ever reaches it, and is never shut down: its reference lasts
// as long as the process.
void hold_callback_queue() {
  static auto* service = new grpc::CallbackGenericService();
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(service);
  static grpc::Server* holder = builder.BuildAndStart().release();
  (void)holder;
}

}  // namespace

void keep_grpc_core_initialized() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Debian builds Abseil without NDEBUG, which leaves absl::Mutex's
    // deadlock detector on: every lock gRPC takes (several per message)
    // then updates a process-wide lock graph under a global lock. Abseil's
    // release default is off, so it goes before gRPC takes its first lock.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    // A child forked from here on shares gRPC's descriptors with this
    // process and has none of its threads.
    base::mark_fork_unsafe_threads_started();
    // Never undone: it lasts as long as the process, which is the point.
    grpc_init();
  });
}

void keep_grpc_initialized() {
  static std::once_flag once;
  keep_grpc_core_initialized();
  // Never given back either.
  std::call_once(once, [] { hold_callback_queue(); });
}

}  // namespace tavrel::wire
