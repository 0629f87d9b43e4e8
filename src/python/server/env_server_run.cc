// The serving run, the Ctrl+C handler and the close of a never-served server.
#include "python/server/env_server_run.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/task_strand.h"
#include "spaces/space_error.h"
#include "wire/serve_until_shutdown.h"
#include "wire/wire_error.h"

namespace tavrel::python {

namespace {

// ---- Ctrl+C: a SIGINT action that signals the eventfd of every foreground
// run in progress. Only async-signal-safe work happens in the handler.

constexpr std::size_t kCtrlCSlots = 64;
// Each slot holds an eventfd plus one; 0 is a free slot.
std::array<std::atomic<int>, kCtrlCSlots> g_ctrl_c_fds{};

// Serializes installing and removing. The signal handler can't take a mutex, so it reads only the
// atomic slots.
std::mutex g_ctrl_c_mutex;
int g_ctrl_c_installed = 0;  // under g_ctrl_c_mutex
// Written by the first install and put back by the last removal, both under g_ctrl_c_mutex.
struct sigaction g_previous_action {};

void on_sigint(int) {
  // write() may change errno, which the interrupted code could be about to read.
  const int saved = errno;
  const std::uint64_t one = 1;
  for (auto& slot : g_ctrl_c_fds) {
    const int held = slot.load(std::memory_order_acquire);
    if (held > 0) {
      // Descriptor 7 is stored as 8, so the write goes to 7. The descriptor is non-blocking, so a
      // full counter makes the write fail instead of hanging the handler.
      const auto written = ::write(held - 1, &one, sizeof one);
      (void)written;
    }
  }
  errno = saved;
}

std::chrono::nanoseconds timeout_or_default(std::optional<std::chrono::nanoseconds> timeout) {
  return timeout.value_or(std::chrono::nanoseconds(kDefaultCloseTimeout));
}

// Passed by value into the coroutine, so its frame owns everything the run needs. The hook is kept
// apart from the server because serving consumes the server.
struct ServeRun {
  env::EnvServer server;
  env::EnvCloseHook close_hook;
  wire::ServeOptions options;
  std::string address;
  int ctrl_c_fd = -1;
};

asio::awaitable<std::optional<std::string>> run_env_server(ServeRun run) {
  TAVREL_INFO(kPyEnvServerLogTarget, fmt::format("EnvService serving on {}", run.address));
  // Taken before serve() moves the server away; the watcher requests shutdown through it.
  wire::Lifecycle lifecycle = run.server.lifecycle();
  if (run.ctrl_c_fd >= 0) {
    const auto executor = co_await asio::this_coro::executor;
    // Cancelled with the runtime's shutdown after the run.
    asio::co_spawn(
        base::task_strand(executor),
        watch_ctrl_c(std::exchange(run.ctrl_c_fd, -1), lifecycle, base::CancelSignal(), kPyEnvServerLogTarget),
        [](std::exception_ptr) {});
  }
  const std::chrono::nanoseconds close_timeout = timeout_or_default(run.options.close_timeout_seconds);
  // The server drains for 5 s unless told otherwise (env::kDefaultDrainTimeout).
  auto serving = std::move(run.server).serve();
  const wire::ServeResult served = co_await std::move(serving);
  std::optional<std::string> serving_error;
  // Only this end counts as a serving failure. The close below runs either way, so the environment
  // is closed after a failed run too.
  if (served.end == wire::ServeEnd::ServerStopped) serving_error = "the gRPC server stopped before shutdown was requested";

  std::optional<std::string> closing_error;
  auto closing = run.close_hook.close(close_timeout);
  auto closed = co_await std::move(closing);
  if (!closed) {
    // `error` is dereferenced only when the close did not time out.
    closing_error = closed.error().timed_out() ? close_timeout_text(close_timeout)
                                               : wire::fmt_env_error(*closed.error().error);
  }
  run.close_hook = {};
  co_return combine_run_outcomes(std::move(serving_error), std::move(closing_error));
}

// Keeps the backend alive through `keep` while the close runs, also when
// the timeout abandons it.
asio::awaitable<env::BackendResult<void>> close_backend(env::EnvCloseHook keep, PyEnvironment* single,
                                                        PyVectorEnvironment* vector) {
  // Exactly one of the two pointers is set, so a null `single` means `vector` is valid. Both are
  // raw pointers, kept valid by `keep` in this coroutine's frame.
  if (single != nullptr) {
    auto closing = single->close();
    co_return co_await std::move(closing);
  }
  auto closing = vector->close();
  auto episodes = co_await std::move(closing);
  // A vector close yields a value on success; it is dropped so that both kinds return void.
  if (!episodes) co_return std::unexpected(std::move(episodes.error()));
  (void)keep;
  co_return env::BackendResult<void>{};
}

asio::awaitable<std::optional<std::string>> close_unserved(std::unique_ptr<PreparedServer> prepared,
                                                           std::chrono::nanoseconds timeout) {
  // The hook is copied, so a close abandoned by the timeout has its own hold on the backend when
  // `prepared` lets go.
  auto closing = wire::await_with_timeout(timeout, close_backend(prepared->close_hook, prepared->single,
                                                                 prepared->vector));
  auto closed = co_await std::move(closing);
  std::optional<std::string> text;
  // Two levels of failure: the outer one is the timeout, the inner one the backend's own error.
  if (!closed) {
    text = close_timeout_text(timeout);
  } else if (!*closed) {
    text = spaces::fmt_space_error(closed->error());
  }
  // The backend goes here, on the runtime (unless an abandoned close still
  // holds it); the runtime itself stays with the caller.
  prepared->server.reset();
  prepared->close_hook = {};
  co_return text;
}

}  // namespace

asio::awaitable<void> watch_ctrl_c(int fd, wire::Lifecycle lifecycle, base::CancelSignal run_over,
                                   std::string_view log_target) {
  // Takes ownership of `fd`, so leaving the coroutine closes it.
  asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor, fd);
  using namespace asio::experimental::awaitable_operators;
  // Whichever finishes first wins and cancels the other; index 0 is the descriptor. The eventfd is
  // not read, so its counter stays set and its duplicates stay readable.
  auto pressed = co_await (descriptor.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable) ||
                           run_over.wait());
  if (pressed.index() != 0) co_return;
  TAVREL_INFO(log_target, "shutdown requested via Ctrl+C", TAVREL_FIELD("pid", static_cast<std::int64_t>(::getpid())));
  lifecycle.request_shutdown("ctrl_c");
}

std::string close_timeout_text(std::chrono::nanoseconds timeout) {
  // A negative timeout prints as 0ms, and part milliseconds are cut off: 1,500,000 ns prints as
  // 1ms.
  const auto count = timeout.count() < 0 ? 0 : timeout.count();
  return fmt::format("close timed out after {}ms", count / 1'000'000);
}

std::optional<std::string> combine_run_outcomes(std::optional<std::string> serving,
                                                std::optional<std::string> closing) {
  if (serving && closing) {
    return fmt::format("environment server failed: {}; close hook failed: {}", *serving, *closing);
  }
  // With neither text set, the empty `closing` is returned, which means success.
  if (serving) return serving;
  return closing;
}

std::expected<std::optional<std::string>, base::RuntimeError> run_prepared_server(
    std::unique_ptr<PreparedServer> prepared, std::string address, int ctrl_c_fd) {
  // Held in a local so that the runtime outlives the coroutine and the rest of `prepared`.
  std::unique_ptr<base::Runtime> runtime = std::move(prepared->runtime);
  ServeRun run{std::move(*prepared->server), prepared->close_hook, prepared->options, std::move(address),
               ctrl_c_fd};
  // The moved-from server and this copy of the hook go before the run starts, so neither prolongs
  // the backend's life past the run.
  prepared->server.reset();
  prepared->close_hook = {};
  auto outcome = runtime->block_on(run_env_server(std::move(run)));
  // Waits for blocking calls still running, such as a close past its timeout.
  runtime->shutdown();
  prepared.reset();
  runtime.reset();
  return outcome;
}

std::optional<std::string> close_prepared_server(std::unique_ptr<PreparedServer> prepared) {
  // A zero drain time is enough, as no call was ever served.
  prepared->server->stop(std::chrono::nanoseconds::zero());
  const std::chrono::nanoseconds timeout = timeout_or_default(prepared->options.close_timeout_seconds);
  // The coroutine destroys `prepared` while running on this runtime, so the runtime has to be
  // taken out first.
  std::unique_ptr<base::Runtime> runtime = std::move(prepared->runtime);
  auto outcome = runtime->block_on(close_unserved(std::move(prepared), timeout));
  runtime->shutdown();
  runtime.reset();
  // A runtime failure is folded into the same text as a failed close.
  if (!outcome) return outcome.error().message();
  return *outcome;
}

CtrlCHandler::CtrlCHandler() {
  event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event_fd_ < 0) {
    TAVREL_ERROR(kPyEnvServerLogTarget, fmt::format("install Ctrl+C handler: {}", std::strerror(errno)));
    return;
  }
  std::lock_guard lock(g_ctrl_c_mutex);
  for (std::size_t i = 0; i < kCtrlCSlots; ++i) {
    int expected = 0;
    // Claims the first free slot atomically. This comes before sigaction, so the first signal
    // already finds the descriptor.
    if (g_ctrl_c_fds[i].compare_exchange_strong(expected, event_fd_ + 1)) {
      slot_ = static_cast<int>(i);
      break;
    }
  }
  if (slot_ < 0) {
    TAVREL_ERROR(kPyEnvServerLogTarget, "install Ctrl+C handler: too many foreground servers");
    return;
  }
  // Only the first install saves the previous action; a second would save on_sigint itself and
  // lose the original.
  if (g_ctrl_c_installed == 0) {
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    // Lets interrupted system calls resume where the system supports it, rather than fail with
    // EINTR.
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, &g_previous_action) != 0) {
      TAVREL_ERROR(kPyEnvServerLogTarget, fmt::format("install Ctrl+C handler: {}", std::strerror(errno)));
      // Gives the slot back; the destructor still closes the descriptor.
      g_ctrl_c_fds[static_cast<std::size_t>(slot_)].store(0);
      slot_ = -1;
      return;
    }
  }
  ++g_ctrl_c_installed;
  installed_ = true;
}

CtrlCHandler::~CtrlCHandler() {
  {
    std::lock_guard lock(g_ctrl_c_mutex);
    // Cleared before the descriptor closes, because its number can be reused and a later signal
    // would write into an unrelated file.
    if (slot_ >= 0) g_ctrl_c_fds[static_cast<std::size_t>(slot_)].store(0);
    // Only a completed install was counted, so only that one lowers the count.
    if (installed_ && --g_ctrl_c_installed == 0) ::sigaction(SIGINT, &g_previous_action, nullptr);
  }
  if (event_fd_ >= 0) ::close(event_fd_);
}

int CtrlCHandler::watch_fd() const {
  if (!installed_) return -1;
  // The duplicate shares the eventfd's counter, so the handler's writes reach it, yet closing it
  // leaves event_fd_ open. A failed duplication also gives -1.
  return ::fcntl(event_fd_, F_DUPFD_CLOEXEC, 0);
}

}  // namespace tavrel::python
