#include "python/model/py_model_serve.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include "base/cancel_signal.h"
#include "base/log.h"
#include "base/task_strand.h"
#include "model/server/model_server.h"
#include "python/client/blocking_call.h"
#include "python/client/shared_runtimes.h"
#include "python/core/arg_convert.h"
#include "python/core/error_to_py.h"
#include "python/core/gil.h"
#include "python/core/py_entry.h"
#include "python/model/model_engine_from_pymodel.h"
#include "python/model/py_model_object.h"
#include "python/server/env_server_run.h"
#include "python/server/serve_options_object.h"
#include "python/telemetry/phase_profiler.h"
#include "wire/endpoint.h"
#include "wire/serve_until_shutdown.h"
#include "wire/service_error.h"
#include "wire/wire_error.h"

namespace tavrel::python {
namespace {

constexpr std::string_view kModelServeLogTarget = "_tavrel::model";

constexpr std::array<std::string_view, 2> kModelServeParams{"address", "options"};
constexpr Signature kModelServeSignature{"PyModel.serve", kModelServeParams, 1, {}};

// The listen address's refusal as the service-level address case, so it
// reads "invalid address: {text}" like every other address refusal.
wire::ServiceError model_bind_address_error(const wire::EndpointError& error) {
  return wire::service_error_from_wire(wire::WireError::transport(wire::TransportError::InvalidAddress{error.message()}));
}

// Owns `fd` (a CtrlCHandler's watch_fd) while the run serves. The first
// Ctrl+C logs INFO "shutdown requested via Ctrl+C" (field pid) and asks the
// run to shut down ("ctrl_c"), its drain and close bounded as the
// environment server's are unless the options bound them; the second cuts
// the open calls, and gives up a close still waiting for a model call in
// flight. Ends after the second, or once `run_over` fires.
asio::awaitable<void> watch_model_ctrl_c(int fd, wire::Lifecycle lifecycle, wire::DrainControl control,
                                         base::CancelSignal run_over) {
  using namespace asio::experimental::awaitable_operators;
  asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor, fd);
  std::uint64_t presses = 0;
  while (presses < 2) {
    auto woke = co_await (descriptor.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable) ||
                          run_over.wait());
    if (woke.index() != 0) co_return;
    // The eventfd counts the presses since it was last read, and reading
    // resets it; a wake with nothing to read (another reader won) is none.
    std::uint64_t count = 0;
    if (::read(descriptor.native_handle(), &count, sizeof count) != static_cast<ssize_t>(sizeof count)) continue;
    if (presses == 0) {
      TAVREL_INFO(kModelServeLogTarget, "shutdown requested via Ctrl+C",
                  TAVREL_FIELD("pid", static_cast<std::int64_t>(::getpid())));
      // Before the request, so the drain starts bounded.
      control.shorten.trigger();
      lifecycle.request_shutdown("ctrl_c");
    }
    presses += count;
    if (presses >= 2) {
      TAVREL_INFO(kModelServeLogTarget, "second Ctrl+C: open calls cut, shutdown ends now");
      control.cut.trigger();
    }
  }
}

// model_serve, with Ctrl+C asking the run to shut down while it serves
// (`ctrl_c_fd`, owned from here; -1 watches nothing): the run then drains
// and closes as after a remote Shutdown, within bounds, and a second Ctrl+C
// ends it at once.
asio::awaitable<std::expected<void, wire::ServiceError>> serve_until_stopped(wire::BindAddress bind,
                                                                             wire::ServeOptions options,
                                                                             std::shared_ptr<model::ModelEngine> engine,
                                                                             int ctrl_c_fd) {
  auto starting = model::start_model_server(std::move(options), std::move(bind), std::move(engine), std::string());
  auto started = co_await std::move(starting);
  if (!started) {
    if (ctrl_c_fd >= 0) ::close(ctrl_c_fd);
    co_return std::unexpected(std::move(started.error()));
  }
  base::CancelSignal run_over;
  if (ctrl_c_fd >= 0) {
    started->shutdown_control.shortened = std::chrono::nanoseconds(kDefaultCloseTimeout);
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(base::task_strand(executor),
                   watch_model_ctrl_c(ctrl_c_fd, started->lifecycle, started->shutdown_control, run_over),
                   [](std::exception_ptr) {});
  }
  auto running = model::run_model_server(std::move(*started));
  auto served = co_await std::move(running);
  run_over.trigger();
  co_return served;
}

PyObject* model_serve_body(PyModelState& model, const BoundArgs& args) {
  auto address = convert_param(args[0], "address", convert_str);
  if (!address) return nullptr;
  auto options = convert_param(args[1], "options", extract_serve_options);
  if (!options) return nullptr;

  base::log::Span span = TAVREL_SPAN(base::log::Level::Info, kModelServeLogTarget, "tavrel.model.serve",
                                     TAVREL_FIELD("address", *address));
  base::log::SpanGuard entered(span);
  // Released unfinished on a failure, it still records the time spent.
  PhaseTimer total = PhaseTimer::start(model.profiler, "model.serve.total");

  auto bind = wire::parse_bind_address(*address);
  if (!bind) {
    raise_exception_value(error_to_py(model_bind_address_error(bind.error())));
    return nullptr;
  }
  auto runtime = shared_model_runtime();
  if (!runtime) {
    raise_exception_value(runtime.error());
    return nullptr;
  }
  std::shared_ptr<model::ModelEngine> engine = model_engine_from_pymodel(model, **runtime);

  std::optional<ServiceResult<void>> served;
  {
    GilRelease released;
    CtrlCHandler ctrl_c;
    // The engine's Python calls take the lock on the runtime's blocking
    // workers while this thread waits.
    served = wait_with_timeout<void>(
        **runtime, ClientTimeout{},
        serve_until_stopped(std::move(*bind), std::move(*options), std::move(engine), ctrl_c.watch_fd()));
  }
  if (!*served) {
    raise_exception_value(error_to_py(std::move(served->error())));
    return nullptr;
  }
  phase_timer_finish(std::move(total), 0);
  profiler_report(*model.profiler);
  Py_RETURN_NONE;
}

}  // namespace

PyObject* py_model_serve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyModelState* model = py_model_state_or_null(self);
  if (model == nullptr) {
    PyErr_SetString(PyExc_TypeError, "serve() needs a PyModel");
    return nullptr;
  }
  return vectorcall_entry(kModelServeSignature, &model->access, AccessMode::Shared, args, nargs, kwnames,
                          [model](const BoundArgs& bound) { return model_serve_body(*model, bound); });
}

}  // namespace tavrel::python
