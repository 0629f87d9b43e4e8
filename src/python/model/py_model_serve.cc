#include "python/model/py_model_serve.h"

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "model/server/model_server.h"
#include "python/client/blocking_call.h"
#include "python/client/shared_runtimes.h"
#include "python/core/arg_convert.h"
#include "python/core/error_to_py.h"
#include "python/core/gil.h"
#include "python/core/py_entry.h"
#include "python/model/model_engine_from_pymodel.h"
#include "python/model/py_model_object.h"
#include "python/server/serve_options_object.h"
#include "python/telemetry/phase_profiler.h"
#include "wire/endpoint.h"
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
    // The engine's Python calls take the lock on the runtime's blocking
    // workers while this thread waits.
    served = wait_with_timeout<void>(
        **runtime, ClientTimeout{},
        model::model_serve(std::move(*bind), std::move(*options), std::move(engine), std::string()));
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
