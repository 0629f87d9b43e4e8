// The serve loop: runs a gRPC server until it stops or shutdown is requested
// on its lifecycle, then lets it drain its open calls for a bounded time; and
// the timed await of the serve code's close phase.
//
// gRPC C++ servers run on their own threads and end only through
// Server::Shutdown, which blocks until every call is done (cancelling the
// calls still open at its deadline) and may block for ever on a handler that
// ignores cancellation. Both the wait for the server's end and its shutdown
// therefore run on dedicated detached threads that share ownership of the
// server, never on the runtime's threads or blocking pool: the serve call can
// give up on a server at the drain deadline without wedging the runtime, and
// the server and its handlers are released by whichever side finishes last.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include <asio.hpp>
#include <grpcpp/server.h>

#include "base/cancel_signal.h"
#include "base/saturating_time.h"
#include "base/timed.h"
#include "wire/grpc_listener.h"
#include "wire/grpc_server_options.h"
#include "wire/lifecycle.h"
#include "wire/serve_until_shutdown_open_calls.h"

namespace tavrel::wire {

// A started server handed over to the serve loop, with what must outlive it.
// Members are destroyed bottom-up: the listener, the tracker, then the
// server, then the handlers its services call into.
struct ServedServer {
  // Services and whatever their handlers use; released after the server.
  std::shared_ptr<void> handlers;
  GrpcServerPtr server;
  // The tracker whose interceptor the server was built with; null when the
  // server counts no calls (a cut drain then reports 0 calls).
  std::shared_ptr<OpenCallTracker> calls;
  // The listener feeding the server (start_grpc_server's); stopped before
  // the server's shutdown starts, so a draining server takes no new
  // connection. Null for a server that listens by itself.
  std::shared_ptr<GrpcListener> listener;
};

// How the serve loop ended.
enum class ServeEnd {
  ServerStopped,  // the server stopped before any shutdown request
  Drained,        // shutdown requested; every open call ended in time
  DrainCut,       // shutdown requested; the drain deadline cut the calls still open
};

struct ServeResult {
  ServeEnd end = ServeEnd::ServerStopped;
  // DrainCut only: calls open when the deadline passed.
  std::uint64_t calls_cut = 0;
};

// A caller's say over a drain (a foreground model serve's Ctrl+C). Copies
// share the signals; fire them from any thread, before or during the drain.
//   - `shorten`: a drain without a timeout of its own is bounded by
//     `shortened` from the moment both the shutdown and this have come;
//     a drain with a timeout keeps it;
//   - `cut`: the drain ends at once, every call still open cut.
// A drain ended by either counts as cut (DrainCut), as one its own deadline
// ended does.
struct DrainControl {
  base::CancelSignal shorten;
  std::chrono::nanoseconds shortened{0};
  base::CancelSignal cut;
};

// Waits for the first of: the server stopping (complete with ServerStopped)
// or shutdown being requested on `lifecycle`, choosing at random when both
// are already there so neither can starve the other. On shutdown it stops
// the server from admitting calls and waits for the open ones: without a
// drain timeout until they have all ended (Drained); with one, until the
// deadline now + timeout at the latest (no deadline when that overflows).
// The server's end is looked at before the deadline. When the deadline wins
// the server is abandoned to finish cutting its calls in the background, a
// WARN names the number of calls cut, and the serve call still completes
// (DrainCut): a cut drain is not an error. Before completing, whatever the
// end, it waits (a second at most) for the server and its handlers to be
// released, so a caller may destroy the runtime they ran on as soon as this
// returns; after a cut by `control.cut` it does not wait for that (the
// caller's runtime must then outlive the handlers: a process-wide one).
// Abandoning this coroutine before it completes shuts the server down at
// once.
asio::awaitable<ServeResult> serve_until_shutdown(
    std::optional<std::chrono::nanoseconds> drain_timeout, Lifecycle lifecycle,
    ServedServer served, DrainControl control = {});

// Awaits `operation`, bounded by `timeout` when one is given (no deadline
// when now + timeout overflows). The operation is looked at before the timer;
// when the timer wins the result is TimedOut and the operation is dropped
// (cancelled in the background, never waited for, so a blocking close that
// overruns cannot hold the caller). An abandoned run_blocking job outlives
// this call; it owns its callable, so that is safe.
template <class T>
asio::awaitable<std::expected<T, base::TimedOut>> await_with_timeout(
    std::optional<std::chrono::nanoseconds> timeout, asio::awaitable<T> operation) {
  if (!timeout) co_return co_await std::move(operation);
  auto raced = co_await base::race(std::move(operation), base::deadline_after(*timeout));
  if (raced.finished()) co_return std::move(raced.value());
  co_return std::unexpected(base::TimedOut{});
}

// await_with_timeout for an operation without a value.
asio::awaitable<std::expected<void, base::TimedOut>> await_with_timeout(
    std::optional<std::chrono::nanoseconds> timeout, asio::awaitable<void> operation);

}  // namespace tavrel::wire
