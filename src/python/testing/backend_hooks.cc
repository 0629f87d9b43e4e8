// Hooks over the wrapping of a Python environment as a served backend and
// over the error mapping of the bindings.
#include <array>
#include <cmath>
#include <memory>
#include <thread>

#include "python/core/arg_convert.h"
#include "python/core/error_to_py.h"
#include "python/core/gil.h"
#include "python/core/instance_check.h"
#include "python/core/method_cast.h"
#include "python/core/py_entry.h"
#include "python/core/py_text.h"
#include "python/server/py_environment.h"
#include "python/spaces/env_contract_object.h"
#include "python/testing/hooks_module.h"

namespace tavrel::python::testing {
namespace {

const char* policy_name(spaces::ValidationPolicy policy) {
  switch (policy) {
    case spaces::ValidationPolicy::Strict:
      return "Strict";
    case spaces::ValidationPolicy::Off:
      return "Off";
    // Warn leaves the switch and shares the final return, so a value outside the enum also reads
    // as "Warn".
    case spaces::ValidationPolicy::Warn:
      break;
  }
  return "Warn";
}

const char* autoreset_name(std::int32_t mode) {
  switch (mode) {
    case wire::kAutoresetNextStep:
      return "NEXT_STEP";
    case wire::kAutoresetSameStep:
      return "SAME_STEP";
    case wire::kAutoresetDisabled:
      return "DISABLED";
    // The mode is a plain integer, so a number that matches none of the three constants gets a
    // name too and the caller needs no error path.
    default:
      return "UNSPECIFIED";
  }
}

// (contract as an EnvContract, {"num_envs", "vector_api", "native_values",
// "policy", "autoreset_mode"}), the last being the contract's, which the
// EnvContract class does not show.
PyObject* wrapped_record_tuple(const PyEnvBackend& record) {
  auto contract = py_env_contract_new(record.contract);
  if (!contract) return nullptr;
  // The format reads as five pairs of key and value: sK, sO, sO, ss, ss. K takes an unsigned long
  // long, hence the cast, and O adds the dict's own reference to the borrowed Py_True or Py_False.
  PyRef fields = PyRef::steal(Py_BuildValue(
      "{sKsOsOssss}", "num_envs", static_cast<unsigned long long>(record.num_envs), "vector_api",
      record.vector_api ? Py_True : Py_False, "native_values", record.native_values ? Py_True : Py_False, "policy",
      policy_name(record.policy), "autoreset_mode", autoreset_name(record.contract.autoreset_mode)));
  if (!fields) return nullptr;
  return PyTuple_Pack(2, contract->get(), fields.get());
}

constexpr std::array<std::string_view, 2> kWrapParams{"env", "native_values"};
constexpr Signature kWrapSingleSignature{"wrap_single_env", kWrapParams, 1, {}};
constexpr Signature kWrapVectorSignature{"wrap_vector_env", kWrapParams, 1, {}};

// Both wrap hooks read their flag here: omitted and None mean false, and anything else has to pass
// convert_bool.
PyResult<bool> native_flag(const BoundArgs& bound) {
  if (bound.unless_none(1) == nullptr) return false;
  return convert_param(bound[1], "native_values", convert_bool);
}

// wrap_single_env(env, native_values=False): the record's view, then the record released.
PyObject* hook_wrap_single_env(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kWrapSingleSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            auto native = native_flag(bound);
                            if (!native) return nullptr;
                            auto wrapped = wrap_single_env(bound[0], *native);
                            if (!wrapped) return nullptr;
                            // The record belongs to the wrapper, so the tuple has to be finished
                            // before `wrapped` is destroyed at the end of the lambda.
                            return wrapped_record_tuple((*wrapped)->record());
                          });
}

// wrap_vector_env(env, native_values=False): as wrap_single_env.
PyObject* hook_wrap_vector_env(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kWrapVectorSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            auto native = native_flag(bound);
                            if (!native) return nullptr;
                            auto wrapped = wrap_vector_env(bound[0], *native);
                            if (!wrapped) return nullptr;
                            return wrapped_record_tuple((*wrapped)->record());
                          });
}

// A wrapped single environment kept by native code between two hook calls.
std::unique_ptr<PyEnvironment>& held_backend() {
  // The slot is allocated once and not deleted, so no static destructor runs at process exit, when
  // an environment still held could be released after the interpreter is gone.
  static auto* const slot = new std::unique_ptr<PyEnvironment>;
  return *slot;
}

constexpr std::array<std::string_view, 1> kHoldBackendParams{"env"};
constexpr Signature kHoldBackendSignature{"hold_wrapped_env", kHoldBackendParams, 1, {}};

// hold_wrapped_env(env): wraps `env` as a single backend and keeps it.
PyObject* hook_hold_wrapped_env(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kHoldBackendSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            auto wrapped = wrap_single_env(bound[0], false);
                            if (!wrapped) return nullptr;
                            // Assigning destroys the backend held before, here and with the lock
                            // held. A failed wrap returns earlier and leaves the old one in place.
                            held_backend() = std::move(*wrapped);
                            Py_RETURN_NONE;
                          });
}

// held_wrapped_env(): the held backend's record as wrap_single_env shows it.
PyObject* hook_held_wrapped_env(PyObject*, PyObject*) {
  if (!held_backend()) {
    raise(PyExc_RuntimeError, "no wrapped env is held");
    return nullptr;
  }
  return wrapped_record_tuple(held_backend()->record());
}

// PyWeakref_GetObject gives a borrowed reference, or None once the object is gone. The caller has
// to check first that `ref` is a weak reference; for another object the call gives null, which
// would count as alive.
bool weakly_alive(PyObject* ref) { return PyWeakref_GetObject(ref) != Py_None; }

constexpr std::array<std::string_view, 1> kDropBackendParams{"ref"};
constexpr Signature kDropBackendSignature{"drop_wrapped_env_on_native_thread", kDropBackendParams, 1, {}};

// drop_wrapped_env_on_native_thread(ref): a native thread without the lock
// releases the held backend while this thread keeps the lock and runs no
// Python code; gives (whether `ref`'s object is alive right after, whether
// it is alive once this thread took the lock again).
PyObject* hook_drop_wrapped_env_on_native_thread(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                                 PyObject* kwnames) {
  return vectorcall_entry(kDropBackendSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            // Checked before the backend is taken, so a wrong argument leaves it
                            // held.
                            if (!PyWeakref_CheckRef(bound[0])) {
                              raise_not_an_instance(bound[0], "weakref");
                              return nullptr;
                            }
                            // The slot is emptied first, so held_wrapped_env raises afterwards.
                            // With nothing held, `taken` is null and the thread has nothing to
                            // destroy.
                            std::unique_ptr<PyEnvironment> taken = std::move(held_backend());
                            // This thread keeps the lock through the join, unlike a hook that
                            // waits under GilRelease. Destroying the backend must therefore not
                            // wait for the lock, or the join would not end.
                            std::thread([&taken] { taken.reset(); }).join();
                            const bool after_drop = weakly_alive(bound[0]);
                            bool after_acquire = false;
                            {
                              // Reading again after an acquire tells a release made on the other
                              // thread from one put off until a thread takes the lock. For
                              // example, (True, False) means the object outlived the drop and went
                              // at the acquire.
                              GilAcquire again;
                              after_acquire = weakly_alive(bound[0]);
                            }
                            return Py_BuildValue("(OO)", after_drop ? Py_True : Py_False,
                                                 after_acquire ? Py_True : Py_False);
                          });
}

PyResult<std::string> text_item(PyObject* args, Py_ssize_t index) {
  // PyTuple_GET_ITEM does no bounds check, so the length is tested here and a short payload
  // becomes a TypeError.
  if (PyTuple_GET_SIZE(args) <= index) return raise(PyExc_TypeError, "error_to_py: missing payload");
  return convert_str(PyTuple_GET_ITEM(args, index));
}

// Reads args[0] as the case name and the rest by case: seconds for "timeout", a code and then a
// message for "environment", a single text for the others. Surplus items are ignored.
PyResult<wire::ServiceError> service_error_from_args(PyObject* args) {
  auto which = text_item(args, 0);
  if (!which) return py_error();
  // Handled before the text payload is read, because its payload is a number.
  if (*which == "timeout") {
    if (PyTuple_GET_SIZE(args) < 2) return raise(PyExc_TypeError, "error_to_py: missing payload");
    auto seconds = convert_float(PyTuple_GET_ITEM(args, 1));
    if (!seconds) return py_error();
    // Seconds become whole nanoseconds by rounding, so 0.25 gives 250000000.
    return wire::ServiceError::timeout(std::chrono::nanoseconds(std::llround(*seconds * 1e9)));
  }
  // Read before the case name is matched, so an unknown case with no payload is reported as a
  // missing payload and one with a text as an unknown case.
  auto text = text_item(args, 1);
  if (!text) return py_error();
  if (*which == "address") return wire::ServiceError::address(std::move(*text));
  if (*which == "connection") return wire::ServiceError::connection(std::move(*text));
  if (*which == "model") return wire::ServiceError::model({std::move(*text), false});
  if (*which == "server") return wire::ServiceError::server(std::move(*text));
  if (*which == "internal") return wire::ServiceError::internal(std::move(*text));
  if (*which == "environment") {
    auto message = text_item(args, 2);
    if (!message) return py_error();
    // Codes are tried by number from 0 up to and including Closed and matched by name. An
    // enumerator numbered above Closed would not be found, so Closed has to stay the last one.
    for (std::uint8_t code = 0; code <= static_cast<std::uint8_t>(wire::ServiceEnvCode::Closed); ++code) {
      const auto candidate = static_cast<wire::ServiceEnvCode>(code);
      if (wire::service_env_code_name(candidate) == *text) {
        return wire::ServiceError::environment({std::move(*message), false, candidate});
      }
    }
    return raise(PyExc_ValueError, "unknown environment code " + *text);
  }
  return raise(PyExc_ValueError, "unknown case " + *which);
}

// error_to_py(case, *payload): raises the mapped exception.
PyObject* hook_error_to_py(PyObject*, PyObject* args) {
  auto error = service_error_from_args(args);
  if (!error) return nullptr;
  // nullptr is returned on both paths, so the call ends in an exception whichever way it goes: the
  // mapped one, or the one for a bad argument.
  raise_exception_value(error_to_py(std::move(*error)));
  return nullptr;
}

constexpr int kBackendHookFlags = METH_FASTCALL | METH_KEYWORDS;

// error_to_py takes the plain argument tuple because its payload varies in length by case. There
// is no closing null row; the span returned below carries the count.
PyMethodDef kBackendHooks[] = {
    {"wrap_single_env", as_py_cfunction<hook_wrap_single_env>(), kBackendHookFlags, "wrap_single_env(env, native_values=False)\n--\n\n"},
    {"wrap_vector_env", as_py_cfunction<hook_wrap_vector_env>(), kBackendHookFlags, "wrap_vector_env(env, native_values=False)\n--\n\n"},
    {"hold_wrapped_env", as_py_cfunction<hook_hold_wrapped_env>(), kBackendHookFlags, "hold_wrapped_env(env)\n--\n\n"},
    {"held_wrapped_env", hook_held_wrapped_env, METH_NOARGS, "held_wrapped_env()\n--\n\n"},
    {"drop_wrapped_env_on_native_thread", as_py_cfunction<hook_drop_wrapped_env_on_native_thread>(), kBackendHookFlags,
     "drop_wrapped_env_on_native_thread(ref)\n--\n\n"},
    {"error_to_py", hook_error_to_py, METH_VARARGS, "error_to_py(case, *payload)\n--\n\n"},
};

}  // namespace

std::span<PyMethodDef> backend_hook_definitions() { return kBackendHooks; }

}  // namespace tavrel::python::testing
