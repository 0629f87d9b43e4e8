// The serve loop and the value-less timed await.
#include "wire/serve_until_shutdown.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <grpc/grpc.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <variant>

#include "base/cancel_signal.h"
#include "base/duration_text.h"
#include "base/log.h"

namespace tavrel::wire {
namespace {

constexpr std::string_view kLogTarget = "tavrel_grpc::lifecycle";

using SharedServer = std::shared_ptr<ServedServer>;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Starts Server::Shutdown on a thread of its own: it blocks until the calls
// are done, cancelling those still open at `deadline` (none: wait for all).
void start_shutdown(const SharedServer& served, Deadline deadline) {
  std::thread([served, deadline] {
    if (served->listener) served->listener->stop();
    if (deadline) {
      // gRPC takes wall-clock deadlines; carry over the steady interval.
      served->server->Shutdown(std::chrono::system_clock::now() +
                               (*deadline - std::chrono::steady_clock::now()));
    } else {
      served->server->Shutdown();
    }
  }).detach();
}

// Shuts the server down at once if the serve loop is destroyed before it has
// started a shutdown itself, so the thread waiting for the server's end is
// released together with the serve call.
struct AbandonGuard {
  SharedServer served;
  bool shutdown_started = false;
  ~AbandonGuard() {
    if (!shutdown_started) start_shutdown(served, std::chrono::steady_clock::now());
  }
};

// A wait that owns its copy of the signal, so it may outlive the caller's
// frame when a race leaves it running.
asio::awaitable<void> wait_for(base::CancelSignal signal) { co_await signal.wait(); }

// How long a finished serve loop waits for the server's last owner to let
// go of it. The server's handlers run on the caller's runtime, so returning
// while a shutdown thread still holds them would let a caller destroy that
// runtime under them. Cut calls unwind at once in the usual case; a handler
// that ignores cancellation is still not allowed to hold the caller longer
// than this.
constexpr std::chrono::seconds kReleaseGrace{1};

// The server's release by its last owner, on whichever thread that is.
// `signal` fires when the server is gone; its trigger resumes the serve loop
// through the loop's executor and only then lets go of its own copies of
// that executor, on the releasing thread. The loop's caller may destroy the
// runtime behind the executor as soon as the loop ends, so `ended` marks the
// trigger's return, and the loop waits for that mark too.
struct Release {
  base::CancelSignal signal;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

  void mark() const {
    signal.trigger();
    ended->store(true);
    ended->notify_all();
  }
};

// Waits for the release, up to the grace period; once it has fired, for the
// end of its trigger as well (short: the releasing thread is past its post).
asio::awaitable<void> wait_for_release(Release release) {
  co_await base::race(wait_for(release.signal), base::deadline_after(kReleaseGrace));
  if (release.signal.is_triggered()) release.ended->wait(false);
}

// Cuts every call still open: what gRPC's shutdown does at its deadline,
// done now (a deadline gRPC was not given, or a cut).
void cut_open_calls(ServedServer& served) {
  if (served.calls) served.calls->set_drain_deadline(std::chrono::steady_clock::now());
  grpc_server_cancel_all_calls(served.server->c_server());
}

enum class DrainEnd { Stopped, DeadlinePassed, CutNow };

// The drain itself, once the shutdown has started with `deadline`: until
// the server stops or the deadline passes, a late shortening moving the
// deadline closer and a cut ending it at once. The server's end is looked
// at first.
asio::awaitable<DrainEnd> drain_until_end(ServedServer& served, base::CancelSignal stopped, Deadline deadline,
                                          bool shortened, DrainControl control) {
  using namespace asio::experimental::awaitable_operators;
  const Deadline given_to_grpc = deadline;
  while (true) {
    if (shortened) {
      co_await base::race(wait_for(stopped) || wait_for(control.cut), deadline);
    } else {
      co_await base::race(wait_for(stopped) || wait_for(control.cut) || wait_for(control.shorten), deadline);
    }
    if (stopped.is_triggered()) co_return DrainEnd::Stopped;
    if (control.cut.is_triggered()) {
      cut_open_calls(served);
      co_return DrainEnd::CutNow;
    }
    if (!shortened && control.shorten.is_triggered()) {
      deadline = base::deadline_after(control.shortened);
      if (served.calls) served.calls->set_drain_deadline(deadline);
      shortened = true;
      continue;
    }
    // The deadline passed; gRPC cuts at a deadline it was given on its own.
    if (deadline != given_to_grpc) cut_open_calls(served);
    co_return DrainEnd::DeadlinePassed;
  }
}

bool coin_flip() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return (generator() & 1u) != 0;
}

}  // namespace

asio::awaitable<ServeResult> serve_until_shutdown(
    std::optional<std::chrono::nanoseconds> drain_timeout, Lifecycle lifecycle,
    ServedServer served, DrainControl control) {
  using namespace asio::experimental::awaitable_operators;

  const Release released;
  AbandonGuard guard{SharedServer(new ServedServer(std::move(served)), [released](ServedServer* server) {
    delete server;
    released.mark();
  })};
  base::CancelSignal stopped;
  std::thread([served = guard.served, stopped] {
    served->server->Wait();
    stopped.trigger();
  }).detach();

  co_await (wait_for(stopped) || wait_for(lifecycle.signal()));
  const bool server_first = stopped.is_triggered() && (!lifecycle.shutdown_requested() || coin_flip());
  if (server_first) {
    guard.shutdown_started = true;  // it has already stopped
    guard.served.reset();
    co_await wait_for_release(released);
    co_return ServeResult{ServeEnd::ServerStopped, 0};
  }

  Deadline deadline = drain_timeout ? base::deadline_after(*drain_timeout) : std::nullopt;
  // A shortening that came with (or before) the shutdown request bounds the
  // drain from its start; gRPC then cuts at that deadline on its own.
  bool shortened = drain_timeout.has_value();
  if (!shortened && control.shorten.is_triggered()) {
    deadline = base::deadline_after(control.shortened);
    shortened = true;
  }
  if (guard.served->calls) guard.served->calls->set_drain_deadline(deadline);
  start_shutdown(guard.served, deadline);
  guard.shutdown_started = true;

  const DrainEnd end = co_await drain_until_end(*guard.served, stopped, deadline, shortened, control);
  // gRPC cuts at the same deadline on its own, so the server may also have
  // stopped just after cutting; the tracker tells either case apart.
  const std::uint64_t cut = guard.served->calls ? guard.served->calls->calls_cut() : 0;
  guard.served.reset();
  if (end == DrainEnd::CutNow) {
    TAVREL_WARN(kLogTarget, "drain cut short; open calls were cut", TAVREL_FIELD("calls", cut));
    co_return ServeResult{ServeEnd::DrainCut, cut};
  }
  co_await wait_for_release(released);
  if (end == DrainEnd::Stopped && cut == 0) co_return ServeResult{ServeEnd::Drained, 0};

  TAVREL_WARN(kLogTarget, "drain deadline passed; open calls were cut",
              TAVREL_FIELD("calls", cut),
              TAVREL_FIELD("drain_timeout",
                           base::format_duration(drain_timeout.value_or(control.shortened))));
  co_return ServeResult{ServeEnd::DrainCut, cut};
}

asio::awaitable<std::expected<void, base::TimedOut>> await_with_timeout(
    std::optional<std::chrono::nanoseconds> timeout, asio::awaitable<void> operation) {
  if (!timeout) {
    co_await std::move(operation);
    co_return std::expected<void, base::TimedOut>{};
  }
  auto raced = co_await base::race(std::move(operation), base::deadline_after(*timeout));
  if (raced.finished()) co_return std::expected<void, base::TimedOut>{};
  co_return std::unexpected(base::TimedOut{});
}

}  // namespace tavrel::wire
