// ServiceRouter: the one generic service a server registers with gRPC C++,
// handing each call to the adaptor of its service, and the threads that
// poll the calls' completion queues.
//
// With no typed service registered for them, gRPC C++ gives every call to
// the generic service, whatever its path; the router picks the route whose
// prefix ("/{service name}/" for an adaptor) the path starts with and lets
// it do the exact dispatch. Calls naming no route get a trailers-only answer,
// status 12 without a message, and nothing of them is read. Typed services
// registered beside it (the health service) keep their own paths.
//
// Calls are served through gRPC's async generic API on one completion queue
// of the router's own, which one thread, the primary call loop, polls: it
// takes in every call and every completion of every call, and moves gRPC's
// connections on. A single polling thread matters: gRPC hands the poller's
// role from thread to thread whenever several wait on queues, a wakeup
// each time. The first call of an idle server runs on the primary loop
// itself (a base::CallerLoop over a CompletionQueueWaiter), so a request is
// read, handled and answered on one thread without hand-overs; calls that
// come while the primary loop serves one run on secondary loops (threads of
// their own, woken when the primary thread completes one of their
// operations). A loop serving a single call also runs that call's blocking
// jobs (Runtime::run_blocking) itself. While the primary thread is away
// for longer than kStandInAfter (a long blocking job), a stand-in thread
// polls the queue in its place, so other calls, pings and new connections
// are not held up. Loops are made as calls need them and kept; past
// kMaxCallLoops, calls share the least busy loop (and then no loop shared
// runs blocking jobs inline). The loops' execution context is the
// runtime's io_context, so timers and strands made from a call's executor
// are the runtime's.
//
// Lifecycle: add routes, register_on(builder) before the server is built,
// start() once it is; the server must be shut down before the router is
// destroyed, which ends the accepting thread and the loops (a call's
// coroutines still running then go on on the runtime's executor threads).
//
// Threads: add routes before the server starts; the rest runs on the
// router's threads.
#pragma once

#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_builder.h>

#include "wire/completion_queue_waiter.h"
#include "wire/server_call.h"
#include "wire/service_adaptor.h"

namespace tavrel::wire {

class ServiceRouter {
 public:
  // Past this many loops, calls share them.
  static constexpr std::size_t kMaxCallLoops = 64;
  // How long the primary thread may be away before the stand-in polls.
  static constexpr std::chrono::milliseconds kStandInAfter{5};

  // A route's handler: starts the call on `executor` and returns true, or
  // false for a path it does not serve (answered with status 12).
  using Handler = std::function<bool(std::shared_ptr<ServerCall>, const asio::any_io_executor&)>;

  // Calls run as coroutines on call loops over `executor`'s io_context.
  explicit ServiceRouter(asio::any_io_executor executor);
  ServiceRouter(const ServiceRouter&) = delete;
  ServiceRouter& operator=(const ServiceRouter&) = delete;
  // The server must have been shut down (or never built).
  ~ServiceRouter();

  // Routes the calls of `adaptor`'s service to it (a copy is kept).
  template <class M>
  void add(ServiceServer<M> adaptor) {
    std::string prefix = "/" + std::string(ServiceServer<M>::service_name()) + "/";
    add_route(std::move(prefix), [adaptor = std::move(adaptor)](std::shared_ptr<ServerCall> call,
                                                               const asio::any_io_executor& executor) {
      return adaptor.start_call(std::move(call), executor);
    });
  }
  // Routes the calls whose path starts with `prefix` to `handler`.
  void add_route(std::string prefix, Handler handler);

  // Registers the generic service and the accepting queue on `builder`.
  void register_on(grpc::ServerBuilder& builder);
  // Begins accepting calls; once, after the server was built and started.
  void start();
  // After the server's Shutdown: returns once the call request still open
  // has come back failed and every call's gRPC context is gone: gRPC
  // finishes both through the server object (GrpcServerDeleter waits
  // here before the server goes).
  void settle_after_shutdown();

 private:
  class CallLoop;
  class ArrivalTag;

  // The stand-in's thread: polls while the primary thread is away.
  void stand_in();

  // Under mutex_: the loop for a call that arrived (made when none is free).
  std::size_t pick_loop();
  // Requests the next call from gRPC (under mutex_).
  void request_next();
  void accept(bool ok);
  void call_over(std::size_t loop);

  struct Route {
    std::string prefix;
    Handler handler;
  };

  asio::io_context* context_;
  std::vector<Route> routes_;
  grpc::AsyncGenericService service_;
  std::unique_ptr<grpc::ServerCompletionQueue> arrivals_;
  std::unique_ptr<CompletionQueueWaiter> polling_;  // over arrivals_, the primary loop's
  std::thread stand_in_thread_;

  std::mutex mutex_;
  std::vector<std::unique_ptr<CallLoop>> loops_;  // guarded by mutex_ (the vector)
  std::unique_ptr<ArrivalTag> arrival_tag_;
  // The call asked for, not yet arrived: set exactly while a call
  // request is open with gRPC.
  std::shared_ptr<ServerCall> requested_;
  bool started_ = false;
  bool stopping_ = false;
  std::condition_variable settled_;
};

}  // namespace tavrel::wire
