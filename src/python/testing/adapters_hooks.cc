// Hooks over the adapters doors: advisories made directly, served routes
// read from a configure callable and driven from a native thread (as the
// engine's blocking workers drive them), and the native observation
// application for the benchmarks.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "adapters/observation_apply.h"
#include "python/adapters/adapter_plan_object.h"
#include "python/adapters/advisory_object.h"
#include "python/adapters/custom_transform_registry.h"
#include "python/adapters/served_route.h"
#include "python/core/arg_convert.h"
#include "python/core/class_slot.h"
#include "python/core/gil.h"
#include "python/core/method_cast.h"
#include "python/core/py_entry.h"
#include "python/gym/gym_spaces.h"
#include "python/testing/hooks_module.h"
#include "python/values/adapter_values.h"

namespace tavrel::python::testing {
namespace {

// Hands the one reference held by the PyRef to CPython on success. On failure it returns nullptr,
// and the exception set earlier by the body is what the caller sees.
PyObject* adapters_hook_release(PyResult<PyRef> result) { return result ? result->release() : nullptr; }

// The object holding one extracted route; its methods run the route's
// registry and hooks on a new native thread with the lock released.
struct RouteProbeObject {
  PyObject_HEAD
  std::shared_ptr<model::ServedRoute> route;
};

PyType_Spec& route_probe_type_spec();

PyResult<PyTypeObject*> route_probe_type() {
  static PyObject* slot = nullptr;
  return type_from_spec_once(slot, route_probe_type_spec(), "ServedRouteProbe");
}

// Gives a reference to the field itself, so callers can construct, move out of or destroy the
// pointer in place. The cast checks nothing: `self` must already be known to be a probe.
std::shared_ptr<model::ServedRoute>& probe_route(PyObject* self) {
  return reinterpret_cast<RouteProbeObject*>(self)->route;
}

// `work` on a native thread while this one waits without the lock.
template <class Work>
auto on_native_thread(Work&& work) {
  // An optional lets the worker construct the result in place, so the result type needs no default
  // constructor.
  std::optional<std::invoke_result_t<Work&>> outcome;
  {
    // The worker may need the interpreter lock to run Python code; if this thread kept it while
    // waiting in join, neither could go on. The scope ends before the return, so the caller has
    // the lock back.
    GilRelease unlocked;
    // An exception that leaves `work` would end the process, as for any std::thread, so failures
    // have to come back in the return value. Capturing by reference holds because join comes
    // before the locals go away.
    std::thread worker([&] { outcome.emplace(work()); });
    worker.join();
  }
  return std::move(*outcome);
}

// The dict check has to come first: the map pointer from as_map() is dereferenced without a null
// test, which relies on a dict having been converted to a map value.
PyResult<adapters::ValueMap> adapter_map_of(PyObject* inputs) {
  auto dict = expect_dict(inputs);
  if (!dict) return py_error();
  auto value = py_to_adapter_value(*dict);
  if (!value) return py_error();
  return std::move(*value->as_map());
}

// Returns a copy of the shared pointer, not a reference, so a method that gives up the lock keeps
// the route alive even if another Python thread calls drop() meanwhile. An empty result means the
// exception is set and the caller just returns nullptr.
std::shared_ptr<model::ServedRoute> live_route(PyObject* self) {
  auto route = probe_route(self);
  if (!route) (void)raise(PyExc_RuntimeError, "the route was dropped");
  return route;
}

// apply(name, inputs): the registry's provide; None when it gives no value.
constexpr std::array<std::string_view, 2> kApplyParams{"name", "inputs"};
constexpr Signature kApplySignature{"ServedRouteProbe.apply", kApplyParams, 2, {}};

PyObject* probe_apply(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kApplySignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [&](const BoundArgs& bound) -> PyObject* {
                            auto name = convert_param(bound[0], "name", convert_str);
                            if (!name) return nullptr;
                            auto inputs = convert_param(bound[1], "inputs", adapter_map_of);
                            if (!inputs) return nullptr;
                            auto route = live_route(self);
                            if (!route) return nullptr;
                            auto provided = on_native_thread(
                                [&] { return route->input_hook->provide("input", *name, *inputs); });
                            if (!provided) return adapters_hook_release(raise(PyExc_RuntimeError, provided.error()));
                            // Two layers are unwrapped here: the outer one is success or an error
                            // text, the inner one is a value or nothing. `**provided` is valid
                            // only after both tests.
                            if (!*provided) Py_RETURN_NONE;
                            return adapters_hook_release(adapter_value_to_py(**provided));
                          });
}

// One body serves both encode methods, with the hook chosen at compile time. The hooks return just
// success or an error text and change `value` in place, so `value` converted back is the encoded
// result.
template <bool Observation>
PyObject* probe_encode(PyObject* self, PyObject* value_object) {
  auto value = py_to_adapter_value(value_object);
  if (!value) return nullptr;
  auto route = live_route(self);
  if (!route) return nullptr;
  auto encoded = on_native_thread([&]() -> std::expected<void, std::string> {
    if constexpr (Observation) {
      return route->action_hook->apply_obs_encodings(*value);
    } else {
      return route->action_hook->apply_action_encodings(*value, route->action_space);
    }
  });
  if (!encoded) return adapters_hook_release(raise(PyExc_RuntimeError, encoded.error()));
  return adapters_hook_release(adapter_value_to_py(*value));
}

// drop(): the route's last holder goes on a native thread without the lock.
PyObject* probe_drop(PyObject* self, PyObject*) {
  // Moving the pointer out leaves the probe empty while the lock is still held, so later calls
  // fail in live_route. A second drop() moves an empty pointer and still returns None.
  std::shared_ptr<model::ServedRoute> route = std::move(probe_route(self));
  on_native_thread([&] {
    route.reset();
    // The value is unused; it is there because on_native_thread stores the outcome in an optional,
    // which cannot hold void.
    return true;
  });
  Py_RETURN_NONE;
}

// The plan the route holds, described, so a test can tell it is the one given.
PyObject* probe_describe(PyObject* self, PyObject*) {
  auto route = live_route(self);
  if (!route) return nullptr;
  return PyUnicode_FromString(adapters::describe_with_dropped(route->plan).c_str());
}

// The shared pointer was made by placement new, so nothing else runs its destructor. It has to go
// before the memory is freed; after drop() it is empty and the call has no effect.
void probe_dealloc(PyObject* self) {
  probe_route(self).~shared_ptr();
  free_heap_instance(self);
}

// Python reads the text before the "--" line of a docstring as the signature. The row of nulls
// ends the table, since a type's method slot carries no length.
PyMethodDef kProbeMethods[] = {
    {"apply", as_py_cfunction<probe_apply>(), METH_FASTCALL | METH_KEYWORDS, "apply($self, name, inputs)\n--\n\n"},
    {"encode_observation", probe_encode<true>, METH_O, "encode_observation($self, value)\n--\n\n"},
    {"encode_action", probe_encode<false>, METH_O, "encode_action($self, value)\n--\n\n"},
    {"drop", probe_drop, METH_NOARGS, "drop($self)\n--\n\n"},
    {"describe", probe_describe, METH_NOARGS, "describe($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kProbeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(probe_dealloc)},
    {Py_tp_methods, kProbeMethods},
    {0, nullptr},
};

// Instantiation from Python is turned off because such an object would carry a shared pointer
// whose constructor had not run; extract_body is where probes are built.
PyType_Spec kProbeSpec{
    "tavrel._testing.ServedRouteProbe",
    sizeof(RouteProbeObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kProbeSlots,
};

PyType_Spec& route_probe_type_spec() { return kProbeSpec; }

// An omitted or None space is a success holding an empty optional, which keeps "no space given"
// apart from a failed conversion.
PyResult<std::optional<spaces::SpaceSpec>> optional_space(PyObject* space) {
  if (space == nullptr || space == Py_None) return std::optional<spaces::SpaceSpec>();
  auto spec = spec_from_gym_space(space);
  if (!spec) return py_error();
  return std::optional<spaces::SpaceSpec>(std::move(*spec));
}

// extract_served_route(configure_fn, observation_space, action_space, *,
// native=False): None, or a ServedRouteProbe. Read on this thread, the
// extraction's exceptions are raised as they are; with `native`, the
// engine's form runs on a native thread and its failure text is raised as
// RuntimeError.
constexpr std::array<std::string_view, 3> kExtractParams{"configure_fn", "observation_space", "action_space"};
constexpr std::array<KeywordParam, 1> kExtractKeywords{{{"native", false}}};
constexpr Signature kExtractSignature{"extract_served_route", kExtractParams, 3, kExtractKeywords};

PyResult<std::optional<model::ServedRoute>> extract_on_native_thread(PyObject* configure_fn,
                                                                     wire::EnvContract contract) {
  PyRef callable = PyRef::borrow(configure_fn);
  auto extracted = on_native_thread(
      [&] { return extract_served_route(std::move(callable), std::move(contract)); });
  // A Python exception belongs to the thread it was raised on, so the failure crosses as text and
  // is raised anew here.
  if (!extracted) return raise(PyExc_RuntimeError, extracted.error());
  return std::move(*extracted);
}

PyResult<PyRef> extract_body(const BoundArgs& bound) {
  wire::EnvContract contract;
  contract.id = "env-under-test";
  contract.num_envs = 1;
  auto observation = convert_param(bound[1], "observation_space", optional_space);
  if (!observation) return py_error();
  auto action = convert_param(bound[2], "action_space", optional_space);
  if (!action) return py_error();
  contract.observation_space = std::move(*observation);
  contract.action_space = std::move(*action);
  bool native = false;
  if (bound[3] != nullptr) {
    auto flag = convert_param(bound[3], "native", convert_bool);
    if (!flag) return py_error();
    native = *flag;
  }
  // One arm runs, so the contract is moved from in the native case alone. Both arms give a failure
  // or an optional route.
  auto route = native ? extract_on_native_thread(bound[0], std::move(contract)) : read_served_route(bound[0], contract);
  if (!route) return py_error();
  if (!*route) return PyRef::borrow(Py_None);
  auto type = route_probe_type();
  if (!type) return py_error();
  PyObject* object = PyType_GenericAlloc(*type, 0);
  if (object == nullptr) return py_error();
  // PyType_GenericAlloc gives zeroed memory and runs no C++ constructor, so the shared pointer has
  // to be constructed here before probe_dealloc could destroy it.
  new (&probe_route(object)) std::shared_ptr<model::ServedRoute>(
      std::make_shared<model::ServedRoute>(std::move(**route)));
  return PyRef::steal(object);
}

PyObject* hook_extract_served_route(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kExtractSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) { return adapters_hook_release(extract_body(bound)); });
}

// make_advisory(severity, message): an Advisory of "info" or "caution".
constexpr std::array<std::string_view, 2> kAdvisoryParams{"severity", "message"};
constexpr Signature kAdvisorySignature{"make_advisory", kAdvisoryParams, 2, {}};

PyResult<PyRef> make_advisory_body(const BoundArgs& bound) {
  auto severity = convert_param(bound[0], "severity", convert_str);
  if (!severity) return py_error();
  auto message = convert_param(bound[1], "message", convert_str);
  if (!message) return py_error();
  // The conditional below turns whatever is not "info" into a caution, so a text such as "error"
  // has to be stopped here.
  if (*severity != "info" && *severity != "caution") return raise(PyExc_ValueError, "severity is info or caution");
  return py_advisory_new(adapters::Advisory{
      *severity == "info" ? adapters::Severity::Info : adapters::Severity::Caution, std::move(*message)});
}

PyObject* hook_make_advisory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kAdvisorySignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) { return adapters_hook_release(make_advisory_body(bound)); });
}

// time_native_apply_obs(plan, raw_obs, calls): seconds per call of the
// native apply_obs over the observation converted once (every key of it),
// the baseline of the binding's own conversion cost.
constexpr std::array<std::string_view, 3> kTimeParams{"plan", "raw_obs", "calls"};
constexpr Signature kTimeSignature{"time_native_apply_obs", kTimeParams, 3, {}};

PyResult<PyRef> time_apply_body(const BoundArgs& bound) {
  const PyAdapterPlanObject* plan = adapter_plan_or_null(bound[0]);
  if (plan == nullptr) return raise(PyExc_TypeError, "plan must be an AdapterPlan");
  auto observation = convert_param(bound[1], "raw_obs", adapter_map_of);
  if (!observation) return py_error();
  auto calls = convert_param(bound[2], "calls", convert_int64);
  if (!calls) return py_error();
  // Keeps the division below from being 0 by 0 after a loop that ran no calls.
  if (*calls < 1) return raise(PyExc_ValueError, "calls must be at least 1");
  const NoCustomTransforms no_custom;
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < *calls; ++i) {
    // The payload is built and destroyed inside the loop, so both are part of the measured time.
    // The first error ends the run with no figure given.
    auto payload = adapters::apply_obs(*plan->plan, *observation, no_custom);
    if (!payload) return raise(PyExc_ValueError, payload.error());
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  // For example, 1000 calls in 0.5 seconds give 0.0005.
  return PyRef::steal(PyFloat_FromDouble(elapsed.count() / static_cast<double>(*calls)));
}

PyObject* hook_time_native_apply_obs(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kTimeSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) { return adapters_hook_release(time_apply_body(bound)); });
}

// time_registry_apply(route, name, inputs, calls, keep_thread_state=False):
// seconds per call of the route registry's provide, `calls` of them in a
// row on one native thread (so the thread's start is not what is
// measured). With `keep_thread_state` the thread holds one interpreter
// thread state across the calls, so each lock acquisition finds it instead
// of making and freeing one: what that part of the round trip costs.
constexpr std::array<std::string_view, 5> kTimeRegistryParams{"route", "name", "inputs", "calls",
                                                              "keep_thread_state"};
// The first four names are required; `keep_thread_state` may be left out, and then bound[4] is
// null.
constexpr Signature kTimeRegistrySignature{"time_registry_apply", kTimeRegistryParams, 4, {}};

PyResult<PyRef> time_registry_body(const BoundArgs& bound) {
  auto type = route_probe_type();
  if (!type) return py_error();
  // live_route casts without looking, so the type has to be checked before it.
  if (!PyObject_TypeCheck(bound[0], *type)) return raise(PyExc_TypeError, "route must be a ServedRouteProbe");
  auto route = live_route(bound[0]);
  if (!route) return py_error();
  auto name = convert_param(bound[1], "name", convert_str);
  if (!name) return py_error();
  auto inputs = convert_param(bound[2], "inputs", adapter_map_of);
  if (!inputs) return py_error();
  auto calls = convert_param(bound[3], "calls", convert_int64);
  if (!calls) return py_error();
  if (*calls < 1) return raise(PyExc_ValueError, "calls must be at least 1");
  bool keep_state = false;
  if (bound[4] != nullptr) {
    auto flag = convert_param(bound[4], "keep_thread_state", convert_bool);
    if (!flag) return py_error();
    keep_state = *flag;
  }
  auto timed = on_native_thread([&]() -> std::expected<double, std::string> {
    std::optional<PyGILState_STATE> outer;
    PyThreadState* kept = nullptr;
    if (keep_state) {
      // On a new native thread PyGILState_Ensure makes a thread state and takes the lock.
      // PyEval_SaveThread then gives the lock up but leaves the state in place, so the calls below
      // can find it.
      outer = PyGILState_Ensure();
      kept = PyEval_SaveThread();
    }
    // Started after the thread state is set up and read before it is taken down, so neither is
    // measured.
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < *calls; ++i) {
      auto provided = route->input_hook->provide("input", *name, *inputs);
      if (!provided) {
        // Leaving early has to undo the setup too, in reverse order: take the lock back with the
        // kept state, then release the state made by PyGILState_Ensure. Without it the state would
        // outlive its thread.
        if (keep_state) {
          PyEval_RestoreThread(kept);
          PyGILState_Release(*outer);
        }
        return std::unexpected(std::move(provided.error()));
      }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (keep_state) {
      PyEval_RestoreThread(kept);
      PyGILState_Release(*outer);
    }
    return elapsed.count() / static_cast<double>(*calls);
  });
  if (!timed) return raise(PyExc_RuntimeError, timed.error());
  return PyRef::steal(PyFloat_FromDouble(*timed));
}

PyObject* hook_time_registry_apply(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kTimeRegistrySignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) { return adapters_hook_release(time_registry_body(bound)); });
}

PyMethodDef kAdaptersHooks[] = {
    {"extract_served_route", as_py_cfunction<hook_extract_served_route>(), METH_FASTCALL | METH_KEYWORDS,
     "extract_served_route(configure_fn, observation_space, action_space, *, native=False)\n--\n\n"},
    {"make_advisory", as_py_cfunction<hook_make_advisory>(), METH_FASTCALL | METH_KEYWORDS,
     "make_advisory(severity, message)\n--\n\n"},
    {"time_native_apply_obs", as_py_cfunction<hook_time_native_apply_obs>(), METH_FASTCALL | METH_KEYWORDS,
     "time_native_apply_obs(plan, raw_obs, calls)\n--\n\n"},
    {"time_registry_apply", as_py_cfunction<hook_time_registry_apply>(), METH_FASTCALL | METH_KEYWORDS,
     "time_registry_apply(route, name, inputs, calls, keep_thread_state=False)\n--\n\n"},
};

}  // namespace

// The table has no closing null row, unlike kProbeMethods, so the span carries its length. It
// points at static storage, which matters because function objects keep pointers to their
// PyMethodDef rows.
std::span<PyMethodDef> adapters_hook_definitions() { return kAdaptersHooks; }

}  // namespace tavrel::python::testing
