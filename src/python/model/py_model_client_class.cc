// PyModelClient: construction, reset, predict, close and the getters.
//
// Every network wait (connect, predict, close) releases the interpreter lock
// and blocks on the shared model runtime, bounded by its timeout only: no
// signal is looked at while it waits. reset and the getters keep the lock.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "python/client/blocking_call.h"
#include "python/client/interruptible_request.h"
#include "python/core/access_counter.h"
#include "python/core/arg_convert.h"
#include "python/core/class_slot.h"
#include "python/core/fork_refusal.h"
#include "python/core/gil.h"
#include "python/core/method_cast.h"
#include "python/core/py_entry.h"
#include "python/core/py_text.h"
#include "python/core/unsigned_convert.h"
#include "python/gym/gym_spaces.h"
#include "python/model/model_client_state.h"
#include "python/model/py_model_client_object.h"
#include "python/values/value_decode.h"
#include "python/values/value_encode.h"

namespace tavrel::python {
namespace {

// tp_alloc gives raw zeroed memory and runs no C++ constructor, so access is built by placement
// new and destroyed by hand in model_client_dealloc. state is owned by the object.
struct PyModelClientObject {
  PyObject_HEAD
  AccessCounter access;
  ModelClientState* state;
};

PyModelClientObject& model_client_object(PyObject* self) { return *reinterpret_cast<PyModelClientObject*>(self); }
// Dereferenced without a test, because model_client_new_body returns an object only after its
// state is stored.
ModelClientState& model_client_state(PyObject* self) { return *model_client_object(self).state; }
AccessCounter* model_client_access(PyObject* self) { return &model_client_object(self).access; }

PyObject* g_model_client_type = nullptr;

// Turns a PyResult into the C API's convention: a reference the caller then owns, or null with the
// exception already set.
PyObject* model_client_ref_result(PyResult<PyRef> result) { return result ? result->release() : nullptr; }

// None (or absent) or a number as a float.
PyResult<std::optional<double>> model_client_seconds(PyObject* given, std::string_view name) {
  // Null is an omitted argument and None an explicit one; both give an empty optional inside a
  // successful result, which is distinct from the failed result of a bad conversion.
  if (given == nullptr || given == Py_None) return std::optional<double>{};
  auto seconds = convert_param(given, name, convert_float);
  if (!seconds) return py_error();
  return std::optional<double>{*seconds};
}

// ---- construction and release

constexpr std::array<std::string_view, 3> kModelClientPositional{"address", "env_contract", "execution_horizon"};
// Keyword-only parameters follow the three positional ones in the bound arguments, so
// connect_timeout_seconds is args[3] and request_timeout_seconds is args[4].
constexpr std::array<KeywordParam, 2> kModelClientKeywords{{{"connect_timeout_seconds", false},
                                                            {"request_timeout_seconds", false}}};
constexpr Signature kModelClientSignature{"PyModelClient.__new__", kModelClientPositional, 2, kModelClientKeywords};

// Converts every numeric and text argument before connect_model_client, so one that does not
// convert raises without a connection being tried. The Python object is allocated only after the
// connect succeeded.
PyObject* model_client_new_body(PyTypeObject* type, const BoundArgs& args) {
  ModelClientArgs extracted;
  auto address = convert_param(args[0], "address", convert_str);
  if (!address) return nullptr;
  extracted.address = std::move(*address);
  extracted.env_contract = args[1];
  // An omitted horizon leaves the default of ModelClientArgs in place. An explicit None is not
  // treated as omitted and goes to the integer conversion.
  if (PyObject* given = args[2]) {
    auto horizon = convert_param(given, "execution_horizon", convert_uint32);
    if (!horizon) return nullptr;
    extracted.execution_horizon = *horizon;
  }
  auto connect_seconds = model_client_seconds(args[3], "connect_timeout_seconds");
  if (!connect_seconds) return nullptr;
  extracted.connect_timeout_seconds = *connect_seconds;
  auto request_seconds = model_client_seconds(args[4], "request_timeout_seconds");
  if (!request_seconds) return nullptr;
  extracted.request_timeout_seconds = *request_seconds;

  auto state = connect_model_client(extracted);
  if (!state) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) {
    // The connection is dropped inside this block on purpose: state itself is destroyed only on
    // leaving the function, when the lock is held again. The MemoryError set by tp_alloc stays
    // with the thread state and is raised on return.
    GilRelease released;
    state->reset();
    return nullptr;
  }
  // Built before any method can reach the object, since each method entry takes the address of
  // this counter.
  new (&model_client_object(self).access) AccessCounter();
  // From here the object owns the state, and model_client_dealloc is what deletes it.
  model_client_object(self).state = state->release();
  return self;
}

PyObject* model_client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return constructor_entry(kModelClientSignature, args, kwargs,
                           [type](const BoundArgs& bound) { return model_client_new_body(type, bound); });
}

// Dropping the route sends nothing; its connection goes without the lock,
// as no part of it ever needs Python. A forked child leaks the parent's.
void model_client_dealloc(PyObject* self) {
  PyModelClientObject& object = model_client_object(self);
  if (!in_forked_child()) {
    GilRelease released;
    delete object.state;
  }
  object.state = nullptr;
  // Needed because the memory is freed as raw bytes, which runs no destructor for the counter that
  // placement new built.
  object.access.~AccessCounter();
  free_heap_instance(self);
}

// ---- reset, predict, close

constexpr std::array<std::string_view, 1> kModelClientResetParams{"seed"};
constexpr Signature kModelClientResetSignature{"PyModelClient.reset", kModelClientResetParams, 0, {}};

// After close the client holds no connection to go on with.
bool refuse_if_closed(const ModelClientState& state) {
  // True means refused, with the exception set. refuse_in_forked_child reads the other way round:
  // there false means refused, hence the negation at its calls.
  if (!state.closed) return false;
  PyErr_SetString(PyExc_RuntimeError, std::string(kModelClientClosed).c_str());
  return true;
}

// Hands the new episode to the remote handle while the lock is held. No seed, or None, passes an
// empty optional, which differs from seed 0. A negative seed wraps: -1 is passed on as
// 18446744073709551615, and reading those 64 bits as signed gives -1 again.
PyObject* model_client_reset_body(ModelClientState& state, const BoundArgs& args) {
  if (refuse_if_closed(state)) return nullptr;
  std::optional<std::uint64_t> seed;
  if (PyObject* given = args.unless_none(0)) {
    auto value = convert_param(given, "seed", convert_int64);
    if (!value) return nullptr;
    // The signed seed travels as its 64-bit pattern, so the served model's
    // context shows the value given here.
    seed = static_cast<std::uint64_t>(*value);
  }
  model::remote_model_reset(state.remote, seed);
  Py_RETURN_NONE;
}

PyObject* model_client_reset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Exclusive, as are predict and close, because the body changes the remote handle that the
  // getters read under shared access.
  return vectorcall_entry(kModelClientResetSignature, model_client_access(self), AccessMode::Exclusive, args, nargs,
                          kwnames, [self](const BoundArgs& bound) {
                            return model_client_reset_body(model_client_state(self), bound);
                          });
}

constexpr std::array<std::string_view, 1> kModelClientPredictParams{"observation"};
constexpr Signature kModelClientPredictSignature{"PyModelClient.predict", kModelClientPredictParams, 1, {}};

// Encodes the observation under the lock, waits for the reply without it, and decodes the action
// after taking it back. The fork test comes first, since the threads of the runtime do not exist
// in a forked child and a wait there could not end normally.
PyObject* model_client_predict_body(ModelClientState& state, const BoundArgs& args) {
  if (!refuse_in_forked_child()) return nullptr;
  if (refuse_if_closed(state)) return nullptr;
  // Holding the observation keeps it alive whatever the caller's other
  // threads do with their references while it is read.
  PyRef observation = PyRef::borrow(args[0]);
  // Checked against the observation space stored at connect, so an observation that does not
  // convert raises here before anything is sent.
  auto value = py_to_value(observation.get(), state.observation_space, true);
  if (!value) return nullptr;
  // Ctrl+C ends the wait within a tick; the client stays usable and drops
  // the abandoned request's late reply.
  std::optional<std::expected<spaces::ValueTree, RequestFailure>> action;
  {
    GilRelease released;
    // No Python object may be touched in this block: the observation has already become a C++
    // value, which is moved into the request. The last callback dereferences request_timeout, so
    // it may run only when a timeout was set.
    action = run_interruptible_request<spaces::ValueTree>(
        *state.runtime, state.request_timeout, model::remote_model_predict(state.remote, std::move(*value)),
        [&] { return model_request_timed_out(*state.request_timeout); });
  }
  // Two layers: the optional is filled by the block above, and the expected inside it holds either
  // the action or the failure. The failure becomes a Python exception only here, where the lock is
  // held again.
  if (!*action) {
    raise_request_failure(std::move(action->error()));
    return nullptr;
  }
  return model_client_ref_result(value_to_py(**action, state.action_space, tensor_leaf_fn()));
}

PyObject* model_client_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kModelClientPredictSignature, model_client_access(self), AccessMode::Exclusive, args, nargs,
                          kwnames, [self](const BoundArgs& bound) {
                            return model_client_predict_body(model_client_state(self), bound);
                          });
}

// Sends the close, drops the connection whatever the answer was, and marks the client closed. A
// second call returns None without contacting the server, so closing twice is allowed.
PyObject* model_client_close(PyObject* self, PyObject*) {
  return noargs_entry(model_client_access(self), AccessMode::Exclusive, [self]() -> PyObject* {
    if (!refuse_in_forked_child()) return nullptr;
    ModelClientState& state = model_client_state(self);
    // Also keeps a repeated close from using a remote handle that has been disconnected.
    if (state.closed) Py_RETURN_NONE;
    std::optional<std::expected<void, RequestFailure>> closed;
    {
      GilRelease released;
      closed = run_interruptible_request<void>(*state.runtime, state.request_timeout,
                                               model::remote_model_close(state.remote),
                                               [&] { return model_request_timed_out(*state.request_timeout); });
      // Released or not, the client is done with its connection: its Join
      // call ends, so a server draining for shutdown sees it go.
      model::remote_model_disconnect(state.remote);
    }
    // Set before the outcome is looked at, so a close that failed or timed out counts too: this
    // call raises, the next close returns None, and reset and predict raise the closed error.
    state.closed = true;
    if (!*closed) {
      raise_request_failure(std::move(closed->error()));
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

// ---- reading methods

PyObject* model_client_address(PyObject* self, PyObject*) {
  // The getters take shared access and do not test closed, so they still answer after close. Each
  // one builds a new Python object from the C++ state, so no cached object has to be kept in step.
  return noargs_entry(model_client_access(self), AccessMode::Shared, [self]() -> PyObject* {
    return model_client_ref_result(str_from_utf8(model_client_state(self).address));
  });
}

PyObject* model_client_env_id(PyObject* self, PyObject*) {
  return noargs_entry(model_client_access(self), AccessMode::Shared, [self]() -> PyObject* {
    // Read from the remote handle rather than from a copy in the state, so the handle has to
    // outlive the disconnect in close.
    return model_client_ref_result(str_from_utf8(model_client_state(self).remote.env_id()));
  });
}

PyObject* model_client_observation_space(PyObject* self, PyObject*) {
  return noargs_entry(model_client_access(self), AccessMode::Shared, [self]() -> PyObject* {
    // Converted from the same spec predict encodes with, so the space shown is the one an
    // observation is converted against.
    return model_client_ref_result(spec_to_gym_space(model_client_state(self).observation_space));
  });
}

PyObject* model_client_action_space(PyObject* self, PyObject*) {
  return noargs_entry(model_client_access(self), AccessMode::Shared, [self]() -> PyObject* {
    // Likewise the spec predict uses to decode the reply.
    return model_client_ref_result(spec_to_gym_space(model_client_state(self).action_space));
  });
}

// ---- type spec

constexpr const char* kModelClientEnvIdDoc =
    "env_id($self)\n--\n\nThe env (adapter) routing key this client uses with the model \xe2\x80\x94 a UUIDv7\n"
    "minted at connect.";
constexpr const char* kModelClientResetDoc =
    "reset($self, seed=None)\n--\n\nBegin a new episode (next predict marks a reset boundary). `seed` (the\n"
    "explicit reset seed, if any) rides on every predict of the episode as\n"
    "the served model's context key \"episode_seed\".";

// The flags decide how the interpreter calls each function: METH_NOARGS passes self and an unused
// null, while METH_FASTCALL with METH_KEYWORDS passes an argument array, a count and the keyword
// names. A flag that does not match its function's parameters makes the call undefined.
PyMethodDef kModelClientMethods[] = {
    {"address", model_client_address, METH_NOARGS, "address($self)\n--\n\n"},
    {"env_id", model_client_env_id, METH_NOARGS, kModelClientEnvIdDoc},
    {"observation_space", model_client_observation_space, METH_NOARGS, "observation_space($self)\n--\n\n"},
    {"action_space", model_client_action_space, METH_NOARGS, "action_space($self)\n--\n\n"},
    {"reset", as_py_cfunction<model_client_reset>(), METH_FASTCALL | METH_KEYWORDS, kModelClientResetDoc},
    {"predict", as_py_cfunction<model_client_predict>(), METH_FASTCALL | METH_KEYWORDS,
     "predict($self, observation)\n--\n\n"},
    {"close", model_client_close, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// There is no traverse or clear slot, in step with the spec's flags. The entry with slot 0 ends
// the table.
PyType_Slot kModelClientSlots[] = {
    {Py_tp_doc, const_cast<char*>("PyModelClient(address, env_contract, execution_horizon=1, *, "
                                  "connect_timeout_seconds=None, request_timeout_seconds=None)\n--\n\n"
                                  "Client handle to a model (policy) server: the model-side mirror of\n"
                                  "`PyEnvClient`. Bound to one env contract (one route) for its lifetime; the\n"
                                  "Python layer creates one per `tavrel.session(model, env)`.")},
    {Py_tp_new, reinterpret_cast<void*>(model_client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(model_client_dealloc)},
    {Py_tp_methods, kModelClientMethods},
    {0, nullptr},
};

// Without Py_TPFLAGS_HAVE_GC the cycle collector does not track clients. A field that could refer
// back to its own client would need that flag plus traverse and clear, as PyModel has, and an
// untrack at the start of dealloc.
PyType_Spec kModelClientSpec{
    "tavrel._tavrel.PyModelClient", sizeof(PyModelClientObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kModelClientSlots,
};

}  // namespace

// Passes the global by reference, so the type is made from the spec on the first successful call
// and found there afterwards.
PyResult<PyTypeObject*> py_model_client_type() {
  return type_from_spec_once(g_model_client_type, kModelClientSpec, "PyModelClient");
}

}  // namespace tavrel::python
