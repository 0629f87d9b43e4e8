// OpenCallTracker: counts a gRPC server's open calls so that the drain at the
// end of a serve call can say how many calls its deadline cut.
//
// gRPC C++ cancels whatever is still open when a shutdown deadline passes but
// reports nothing about it. The tracker installs a server interceptor whose
// per-call instance lives exactly as long as the call: created when the call
// is matched, destroyed when it is done. A call counts as cut when it was
// still open at the drain deadline: it either is still open when asked, or
// ended at or after the deadline (no new calls are admitted while draining).
//
// Threads: the interceptors run on gRPC's threads, the drain on the serve
// runtime; every member is atomic and may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <grpcpp/support/server_interceptor.h>

namespace tavrel::wire {

class OpenCallTracker : public std::enable_shared_from_this<OpenCallTracker> {
 public:
  static std::shared_ptr<OpenCallTracker> create();

  // An interceptor factory counting this tracker's calls, for
  // ServerBuilder::experimental().SetInterceptorCreators (the factory keeps
  // the tracker alive).
  std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> interceptor_factory();

  // Calls currently open.
  std::uint64_t open_calls() const;

  // Marks the drain deadline; calls ending at or after it count as cut.
  // nullopt (no deadline) cuts nothing.
  void set_drain_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);

  // Calls that were open at the drain deadline: those still open plus those
  // that ended at or after it. Meaningful once the deadline has passed or the
  // server has stopped; 0 while no deadline is set.
  std::uint64_t calls_cut() const;

  // Bookkeeping used by the interceptor of each call.
  void call_started();
  void call_ended();

 private:
  OpenCallTracker() = default;

  static constexpr std::int64_t kNoDeadline = INT64_MAX;

  std::atomic<std::uint64_t> open_{0};
  std::atomic<std::uint64_t> ended_after_deadline_{0};
  // steady_clock ticks since its epoch; kNoDeadline while none is set.
  std::atomic<std::int64_t> deadline_ticks_{kNoDeadline};
};

}  // namespace tavrel::wire
