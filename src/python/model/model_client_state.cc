/*
 * Turns a Python contract object into a wire record, connects to the remote model with it and
 * bundles the connection with what later calls need. Everything that needs Python objects is read
 * or converted before the interpreter lock is released; the connect then works on plain C++
 * values, and its result or failure is carried out of that scope to be handled with the lock held
 * again.
 */
#include "python/model/model_client_state.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "python/client/blocking_call.h"
#include "python/client/interruptible_request.h"
#include "python/client/shared_runtimes.h"
#include "python/core/arg_convert.h"
#include "python/core/error_to_py.h"
#include "python/core/gil.h"
#include "python/core/py_ref.h"
#include "python/core/unsigned_convert.h"
#include "python/spaces/space_spec_object.h"
#include "python/telemetry/phase_profiler.h"
#include "python/values/meta_values.h"

namespace tavrel::python {
namespace {

// A null result leaves the lookup's own exception pending, and py_error passes it on; the callers
// return the same way, so the first exception reaches Python unchanged.
PyResult<PyRef> model_contract_attr(PyObject* contract, const char* name) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(contract, name));
  if (!value) return py_error();
  return value;
}

PyResult<spaces::SpaceSpec> model_contract_space(PyObject* contract, const char* name) {
  auto value = model_contract_attr(contract, name);
  if (!value) return py_error();
  std::optional<spaces::SpaceSpec> spec = extract_space_spec(value->get());
  // The field name goes into the text, as in "env contract action_space is not a Tavrel space
  // spec", because both spaces come through here.
  if (!spec) return raise(PyExc_TypeError, fmt::format("env contract {} is not a Tavrel space spec", name));
  return std::move(*spec);
}

// The contract record, its fields read in this order: the first failure
// ends the reading.
PyResult<wire::EnvContract> read_model_client_contract(PyObject* contract) {
  wire::EnvContract record;
  auto id = model_contract_attr(contract, "id");
  if (!id) return py_error();
  auto id_text = convert_str(id->get());
  if (!id_text) return py_error();
  record.id = std::move(*id_text);

  auto lanes = model_contract_attr(contract, "num_envs");
  if (!lanes) return py_error();
  auto lane_count = convert_uint32(lanes->get());
  if (!lane_count) return py_error();
  record.num_envs = *lane_count;

  auto render_mode = model_contract_attr(contract, "render_mode");
  if (!render_mode) return py_error();
  // None leaves the record's field as it was constructed; any other value must convert as a str or
  // the whole read fails.
  if (render_mode->get() != Py_None) {
    auto text = convert_str(render_mode->get());
    if (!text) return py_error();
    record.render_mode = std::move(*text);
  }

  auto observation_space = model_contract_space(contract, "observation_space");
  if (!observation_space) return py_error();
  record.observation_space = std::move(*observation_space);
  auto action_space = model_contract_space(contract, "action_space");
  if (!action_space) return py_error();
  record.action_space = std::move(*action_space);

  auto metadata = model_contract_attr(contract, "metadata");
  if (!metadata) return py_error();
  // As with render_mode, None is accepted and leaves the field untouched, while the attribute
  // itself must exist.
  if (metadata->get() != Py_None) {
    auto map = py_dict_to_meta_map(metadata->get());
    if (!map) return py_error();
    record.metadata = std::move(*map);
  }
  // Whatever the object says of its autoreset mode, this client resets
  // episodes itself.
  record.autoreset_mode = wire::kAutoresetDisabled;
  return record;
}

PyExceptionValue model_connect_timed_out(const SecondsDuration& timeout) {
  return PyExceptionValue{PyExceptionKind::TimeoutError,
                          fmt::format("remote model connect timed out after {}s", timeout_seconds_text(timeout))};
}

}  // namespace

PyResult<std::unique_ptr<ModelClientState>> connect_model_client(const ModelClientArgs& args) {
  // The model client keeps no profiler of its own; it only says that
  // profiling is on.
  log_profiling_enabled(kModelClientComponent);
  auto contract = read_model_client_contract(args.env_contract);
  if (!contract) return py_error();
  // Copied now because the contract is moved into the connect below. Both dereferences are sound,
  // since a successful read has stored both spaces.
  spaces::SpaceSpec observation_space = *contract->observation_space;
  spaces::SpaceSpec action_space = *contract->action_space;

  auto connect_timeout = timeout_from_seconds(args.connect_timeout_seconds, "connect_timeout_seconds");
  if (!connect_timeout) return raise_exception_value(connect_timeout.error());
  // Only stored for later requests, yet converted before connecting so that a bad value fails
  // without a connection having been opened.
  auto request_timeout = timeout_from_seconds(args.request_timeout_seconds, "request_timeout_seconds");
  if (!request_timeout) return raise_exception_value(request_timeout.error());
  auto runtime = shared_model_runtime();
  if (!runtime) return raise_exception_value(runtime.error());

  // Held, and dropped, with the lock: it may carry a handler's exception.
  std::optional<RequestFailure> failure;
  // Declared outside the released scope so that it outlives it; it is filled exactly when failure
  // stays empty, which makes the dereferences after the failure check valid.
  std::optional<model::RemoteModel> remote;
  {
    // Gives up the lock for the network wait so that other Python threads can run; the end of this
    // block takes it back before any exception is raised.
    GilRelease released;
    auto connected = run_interruptible_request<model::RemoteModel>(
        **runtime, *connect_timeout, model::remote_model_connect(args.address, std::move(*contract)),
        [&] { return model_connect_timed_out(**connect_timeout); });
    if (connected) {
      remote.emplace(std::move(*connected));
    } else {
      failure.emplace(std::move(connected.error()));
    }
  }
  if (failure) return raise_request_failure(std::move(*failure));

  // Passed on as given, 0 included: the server stores a horizon of 0 as 1.
  remote->execution_horizon = args.execution_horizon;
  // Read before the state is built: the initializers run in order and the first moves remote away,
  // so asking for the address among them would read a moved-from object.
  std::string address = remote->address();
  return std::make_unique<ModelClientState>(ModelClientState{
      .remote = std::move(*remote),
      .observation_space = std::move(observation_space),
      .action_space = std::move(action_space),
      .address = std::move(address),
      .request_timeout = *request_timeout,
      .runtime = *runtime,
  });
}

}  // namespace tavrel::python
