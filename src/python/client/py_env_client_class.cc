// The environment client classes: PyEnvClient (one lane) and
// PyVectorEnvClient (two or more), one body for what they share.
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "python/client/blocking_call.h"
#include "python/client/env_client_object.h"
#include "python/client/env_client_state.h"
#include "python/client/frame_png_to_tensor.h"
#include "python/core/access_counter.h"
#include "python/core/arg_convert.h"
#include "python/core/seed_convert.h"
#include "python/core/class_slot.h"
#include "python/core/fork_refusal.h"
#include "python/core/gil.h"
#include "python/core/method_cast.h"
#include "python/core/py_attr.h"
#include "python/core/py_entry.h"
#include "python/core/py_text.h"
#include "python/gym/gym_spaces.h"
#include "python/spaces/env_contract_object.h"
#include "python/tensor/tensor_build.h"
#include "python/values/batch_codec.h"
#include "python/values/filled_tensor.h"
#include "python/values/meta_values.h"
#include "python/values/value_decode.h"
#include "python/values/value_encode.h"
#include "python/values/value_nbytes.h"

namespace tavrel::python {
namespace {

// The instance layout of both classes. The object header must come first, because client_object
// casts a PyObject pointer straight to this struct. The memory comes from tp_alloc, which runs no
// C++ constructors, so client_new_body constructs access in place and client_dealloc destroys it
// by hand.
struct PyEnvClientObject {
  PyObject_HEAD
  AccessCounter access;
  // Owned. Released into the object by client_new_body and deleted by client_dealloc, except in a
  // forked child.
  EnvClientState* state;
};

// Valid only for instances of the two client types, whose specs allocate
// sizeof(PyEnvClientObject).
PyEnvClientObject& client_object(PyObject* self) { return *reinterpret_cast<PyEnvClientObject*>(self); }
EnvClientState& state_of(PyObject* self) { return *client_object(self).state; }
AccessCounter* access_of(PyObject* self) { return &client_object(self).access; }

// Each class has its own slot, handed to type_from_spec_once with the spec of that class; swapping
// them would give one class the other's methods.
PyObject* g_env_client_type = nullptr;
PyObject* g_vector_env_client_type = nullptr;

// Crosses from PyResult to the C API convention: a new reference the caller owns, or null with the
// exception already set.
PyObject* client_ref_result(PyResult<PyRef> result) { return result ? result->release() : nullptr; }

// ---- argument readers

// None (or absent) or a number as a float.
PyResult<std::optional<double>> client_optional_seconds(PyObject* given, std::string_view name) {
  // A null pointer is an argument left out. Both it and None give an absent value, which is not
  // the same as 0.0: in client_call_timeout, absent falls back to the client's default and 0.0
  // removes the deadline.
  if (given == nullptr || given == Py_None) return std::optional<double>{};
  auto seconds = convert_param(given, name, convert_float);
  if (!seconds) return py_error();
  return std::optional<double>{*seconds};
}

// The call's timeout: timeout_seconds, when given, replaces the request
// timeout entirely (0 meaning no deadline for this call).
PyResult<ClientTimeout> client_call_timeout(const EnvClientState& state, const std::optional<double>& timeout_seconds) {
  // An explicit None counts as not given. On a client with a 5 s request timeout,
  // timeout_seconds=None keeps the 5 s, 0 waits without a deadline and 2.5 waits 2.5 s.
  if (!timeout_seconds) return state.request_timeout;
  auto timeout = timeout_from_seconds(timeout_seconds, "timeout_seconds");
  if (!timeout) return raise_exception_value(timeout.error());
  return *timeout;
}

// PyNumber_Index takes integers and objects with __index__ and refuses floats with TypeError, so
// 1.0 is not an index. Negative values and those of 2^64 or more end in OverflowError.
PyResult<std::uint64_t> client_uint64(PyObject* object) {
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return py_error();
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // 2^64 - 1 is a valid result with the same bits as the error return, so only a pending exception
  // tells the two apart.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) return py_error();
  return static_cast<std::uint64_t>(value);
}

// ---- result pieces

PyResult<PyRef> client_info_dict(std::optional<wire::InfoMap>& infos) {
  // Without infos the result is a new empty dict rather than None, so the step and reset bodies
  // can add their own keys to it in either case.
  if (infos) return meta_map_to_py(*infos);
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_error();
  return dict;
}

// Sets `key` (an interned name) unless the environment's info already has it.
PyResult<void> client_set_absent_key(PyObject* info, PyObject* key, PyRef value) {
  // A null value is the caller's failed allocation passed straight through, with its exception
  // already set. This lets callers hand over a fresh object without checking it first.
  if (!value || key == nullptr) return py_error();
  // Three outcomes: 1 leaves the environment's own entry in place, 0 adds ours, and -1 is an error
  // raised by the lookup.
  const int present = PyDict_Contains(info, key);
  if (present < 0) return py_error();
  if (present == 0 && PyDict_SetItem(info, key, value.get()) != 0) return py_error();
  return {};
}

PyResult<PyRef> client_episode_id_list(const std::vector<std::string>& ids) {
  // The list starts with null slots. If a string fails to convert, dropping the half-filled list
  // is fine, since list deallocation skips null slots.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return py_error();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto text = str_from_utf8(ids[i]);
    if (!text) return py_error();
    // PyList_SET_ITEM steals the reference, hence release(); keeping ownership in text as well
    // would drop the string twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text->release());
  }
  return list;
}

// Adds the ids of the reply under "episode_ids", as a list even for a single lane, unless the
// environment's info already uses that key.
PyResult<void> client_add_episode_ids(PyObject* info, const std::vector<std::string>& ids) {
  auto list = client_episode_id_list(ids);
  if (!list) return py_error();
  return client_set_absent_key(info, interned<"episode_ids">(), std::move(*list));
}

// Takes flags, not bytes. std::vector<bool> may pack its elements into bits and has no data() to
// copy from, so each flag is written as its own byte: {true, false, true} becomes 1, 0, 1 with
// shape (3).
PyResult<PyRef> bool_tensor_from_bytes(const std::vector<bool>& flags) {
  spaces::AlignedBytes bytes = spaces::AlignedBytes::zeroed(flags.size());
  std::span<std::byte> out = bytes.mutable_data();
  for (std::size_t i = 0; i < flags.size(); ++i) out[i] = flags[i] ? std::byte{1} : std::byte{0};
  return py_tensor_from_filled(std::move(bytes), {static_cast<std::int64_t>(flags.size())}, spaces::DType::Bool);
}

PyResult<PyRef> client_float64_tensor(const std::vector<double>& values) {
  spaces::AlignedBytes bytes = spaces::AlignedBytes::zeroed(values.size() * sizeof(double));
  // The guard keeps memcpy away from the null pointer an empty vector may return. An empty vector
  // then gives a tensor of shape (0).
  if (!values.empty()) std::memcpy(bytes.mutable_data().data(), values.data(), values.size() * sizeof(double));
  return py_tensor_from_filled(std::move(bytes), {static_cast<std::int64_t>(values.size())}, spaces::DType::Float64);
}

// Counts entries, not bytes. The profiler's byte totals add this number as it is.
std::uint64_t client_info_entries(const std::optional<wire::InfoMap>& infos) { return infos ? infos->size() : 0; }

// ---- construction and release

constexpr std::array<std::string_view, 1> kClientPositional{"address"};
constexpr std::array<KeywordParam, 2> kClientKeywords{{{"connect_timeout_seconds", false},
                                                       {"request_timeout_seconds", false}}};
// Bound arguments are read by index, positional names first and keywords after them: address is 0,
// connect_timeout_seconds 1 and request_timeout_seconds 2. Adding a name to either list shifts the
// indexes the bodies use.
constexpr Signature kEnvClientSignature{"PyEnvClient.__new__", kClientPositional, 1, kClientKeywords};
constexpr Signature kVectorEnvClientSignature{"PyVectorEnvClient.__new__", kClientPositional, 1, kClientKeywords};

// Converts the arguments, connects, and allocates the Python object last, so a failed connect
// leaves no half-built instance for client_dealloc to see. Until release() the unique_ptr owns the
// connection, and every early return drops it.
PyObject* client_new_body(PyTypeObject* type, EnvClientKind kind, const BoundArgs& args) {
  auto address = convert_param(args[0], "address", convert_str);
  if (!address) return nullptr;
  auto connect_seconds = client_optional_seconds(args[1], "connect_timeout_seconds");
  if (!connect_seconds) return nullptr;
  auto request_seconds = client_optional_seconds(args[2], "request_timeout_seconds");
  if (!request_seconds) return nullptr;
  auto state = connect_env_client(kind, *address, *connect_seconds, *request_seconds);
  if (!state) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) {
    // The connect has already been timed, so its phases are reported before the state goes away
    // with this return.
    profiler_report(*(*state)->profiler);
    return nullptr;
  }
  // Nothing from here on returns early, so an object that reaches client_dealloc has both its
  // counter and its state set.
  new (&client_object(self).access) AccessCounter();
  client_object(self).state = state->release();
  return self;
}

PyObject* env_client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return constructor_entry(kEnvClientSignature, args, kwargs, [type](const BoundArgs& bound) {
    return client_new_body(type, EnvClientKind::Single, bound);
  });
}

PyObject* vector_env_client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return constructor_entry(kVectorEnvClientSignature, args, kwargs, [type](const BoundArgs& bound) {
    return client_new_body(type, EnvClientKind::Vector, bound);
  });
}

// The connection goes with the lock held: nothing on the client runtime
// waits for the lock, so dropping it cannot deadlock. An enabled profiler
// that never reported does so here. A forked child leaks the parent's
// connection: its teardown would reach the parent's sockets and gRPC.
void client_dealloc(PyObject* self) {
  PyEnvClientObject& object = client_object(self);
  // A null state is harmless to delete; the fork check is what decides whether the connection is
  // torn down.
  if (!in_forked_child()) delete object.state;
  object.state = nullptr;
  // Ends the lifetime begun by the placement new in client_new_body. It must come before the
  // instance memory is freed.
  object.access.~AccessCounter();
  free_heap_instance(self);
}

// ---- step

constexpr std::array<std::string_view, 1> kStepPositional{"actions"};
constexpr std::array<KeywordParam, 1> kClientTimeoutKeyword{{{"timeout_seconds", false}}};
constexpr Signature kStepSignature{"PyEnvClient.step", kStepPositional, 1, kClientTimeoutKeyword};
constexpr Signature kVectorStepSignature{"PyVectorEnvClient.step", kStepPositional, 1, kClientTimeoutKeyword};

// One step of a single-lane client: the action is converted against the action space, sent as a
// batch of one, and the first element of each result column is unpacked into (observation, reward,
// terminated, truncated, info). Conversion comes before the request, so an action that does not
// fit raises without stepping the environment.
PyObject* single_step_body(EnvClientState& state, const BoundArgs& args) {
  if (!refuse_in_forked_child()) return nullptr;
  auto timeout_seconds = client_optional_seconds(args[1], "timeout_seconds");
  if (!timeout_seconds) return nullptr;
  ClientOpSpan span(state, "step");
  // Covers the whole call with both conversions, while client.step.rpc below covers the request
  // alone; their difference is the time spent converting values.
  PhaseTimer total = PhaseTimer::start(state.profiler, "client.step.total");
  auto timeout = client_call_timeout(state, *timeout_seconds);
  if (!timeout) return nullptr;
  auto action = py_to_value(args[0], state.action_space, true);
  if (!action) return nullptr;
  const bool counting = state.profiler->enabled();
  // Measured now because the action is moved into the request below. Skipped when profiling is
  // off, as the walk over the value would be wasted.
  std::uint64_t bytes = counting ? value_nbytes(*action) : 0;

  PhaseTimer rpc = PhaseTimer::start(state.profiler, "client.step.rpc");
  std::vector<spaces::ValueTree> actions;
  actions.push_back(std::move(*action));
  // The timeout is used twice: as the deadline of the local wait, and as whole milliseconds inside
  // the request. 2.5 s is sent as 2500, and no timeout as 0.
  auto stepped = run_env_call<env::VectorStep>(*state.runtime, *timeout,
                                               state.remote.step(std::move(actions), request_timeout_ms(*timeout)));
  if (!stepped) return nullptr;
  std::optional<spaces::ValueTree> observation;
  // The columns come from the remote side and may be empty, so each is checked before front(). The
  // fallbacks are no observation, reward 0.0 and both flags false.
  if (!stepped->observations.empty()) observation = std::move(stepped->observations.front());
  const double reward = stepped->rewards.empty() ? 0.0 : stepped->rewards.front();
  const bool terminated = !stepped->terminated.empty() && stepped->terminated.front();
  const bool truncated = !stepped->truncated.empty() && stepped->truncated.front();
  // The sum mixes units: an action of 16 bytes, an observation of 64 bytes and 3 info entries are
  // recorded as 83.
  if (counting) bytes += (observation ? value_nbytes(*observation) : 0) + client_info_entries(stepped->infos);
  phase_timer_finish(std::move(rpc), bytes);

  PyRef observation_object = PyRef::borrow(Py_None);
  if (observation) {
    auto converted = value_to_py(*observation, state.observation_space, tensor_leaf_fn());
    if (!converted) return nullptr;
    observation_object = std::move(*converted);
  }
  auto info = client_info_dict(stepped->infos);
  if (!info) return nullptr;
  if (!client_add_episode_ids(info->get(), stepped->episode_ids)) return nullptr;
  // Set only on the step that ends the episode, so its absence means the episode goes on. The
  // vector step differs: it sets a count on every step, 0 included.
  if ((terminated || truncated) &&
      !client_set_absent_key(info->get(), interned<"completed_episodes">(), PyRef::steal(PyLong_FromLong(1)))) {
    return nullptr;
  }
  PyRef reward_object = PyRef::steal(PyFloat_FromDouble(reward));
  if (!reward_object) return nullptr;
  // PyTuple_Pack takes its own references, so the PyRef locals still release theirs on return.
  PyObject* result = PyTuple_Pack(5, observation_object.get(), reward_object.get(), terminated ? Py_True : Py_False,
                                  truncated ? Py_True : Py_False, info->get());
  // The total is finished only when a result is returned; a failed step leaves it unfinished.
  if (result != nullptr) phase_timer_finish(std::move(total), bytes);
  return result;
}

// The step for two or more lanes. It takes one action per lane and returns whole columns: batched
// observations, a float64 reward tensor and two bool tensors, where the single step returns Python
// scalars. It opens the call's span but times no phases.
PyObject* vector_step_body(EnvClientState& state, const BoundArgs& args) {
  if (!refuse_in_forked_child()) return nullptr;
  auto timeout_seconds = client_optional_seconds(args[1], "timeout_seconds");
  if (!timeout_seconds) return nullptr;
  ClientOpSpan span(state, "step");
  auto timeout = client_call_timeout(state, *timeout_seconds);
  if (!timeout) return nullptr;
  // The batch is read against num_envs, the lane count fixed at connect, before anything is sent.
  auto actions = py_batch_to_values(args[0], state.action_space, static_cast<std::size_t>(state.num_envs), true);
  if (!actions) return nullptr;
  auto stepped = run_env_call<env::VectorStep>(*state.runtime, *timeout,
                                               state.remote.step(std::move(*actions), request_timeout_ms(*timeout)));
  if (!stepped) return nullptr;
  auto observations = batched_values_to_py(stepped->observations, state.observation_space, tensor_batch_leaf_fn());
  if (!observations) return nullptr;
  auto rewards = client_float64_tensor(stepped->rewards);
  if (!rewards) return nullptr;
  auto terminated = bool_tensor_from_bytes(stepped->terminated);
  if (!terminated) return nullptr;
  auto truncated = bool_tensor_from_bytes(stepped->truncated);
  if (!truncated) return nullptr;
  auto info = client_info_dict(stepped->infos);
  if (!info) return nullptr;
  if (!client_add_episode_ids(info->get(), stepped->episode_ids)) return nullptr;
  // May be null on failure; client_set_absent_key checks for that before using it.
  PyRef completed = PyRef::steal(PyLong_FromSize_t(stepped->completed_episodes.size()));
  if (!client_set_absent_key(info->get(), interned<"completed_episodes">(), std::move(completed))) return nullptr;
  return PyTuple_Pack(5, observations->get(), rewards->get(), terminated->get(), truncated->get(), info->get());
}

// Exclusive, like every call here that sends a request: the remote environment must not be used by
// two operations at once. The reading methods take Shared.
PyObject* env_client_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kStepSignature, access_of(self), AccessMode::Exclusive, args, nargs, kwnames,
                          [self](const BoundArgs& bound) { return single_step_body(state_of(self), bound); });
}

PyObject* vector_env_client_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kVectorStepSignature, access_of(self), AccessMode::Exclusive, args, nargs, kwnames,
                          [self](const BoundArgs& bound) { return vector_step_body(state_of(self), bound); });
}

// ---- reset

constexpr std::array<std::string_view, 2> kResetPositional{"seeds", "options"};
// The 0 makes both positional names optional. The bound order is seeds 0, options 1,
// timeout_seconds 2.
constexpr Signature kResetSignature{"PyEnvClient.reset", kResetPositional, 0, kClientTimeoutKeyword};
constexpr Signature kVectorResetSignature{"PyVectorEnvClient.reset", kResetPositional, 0, kClientTimeoutKeyword};

// The reset of both classes. kind selects between one unpacked observation with timed phases and a
// batch of observations without them. The result is (observations, info), and info gets
// episode_ids but, unlike a step, no completed_episodes.
PyObject* reset_body(EnvClientState& state, EnvClientKind kind, const BoundArgs& args) {
  if (!refuse_in_forked_child()) return nullptr;
  std::vector<std::uint64_t> seeds;
  // None and a missing argument both leave seeds empty, and the empty list is what the request
  // carries.
  if (PyObject* given = args.unless_none(0)) {
    auto read = convert_param(given, "seeds", convert_seed_list);
    if (!read) return nullptr;
    seeds = std::move(*read);
  }
  auto timeout_seconds = client_optional_seconds(args[2], "timeout_seconds");
  if (!timeout_seconds) return nullptr;
  const bool single = kind == EnvClientKind::Single;
  ClientOpSpan span(state, "reset");
  // A vector client gets timers that are not started, so the code below keeps one shape; the two
  // finish calls are reached only for a single lane.
  PhaseTimer total =
      single ? PhaseTimer::start(state.profiler, "client.reset.total") : PhaseTimer::unstarted(state.profiler, "");
  auto timeout = client_call_timeout(state, *timeout_seconds);
  if (!timeout) return nullptr;
  std::optional<wire::InfoMap> options;
  if (PyObject* given = args.unless_none(1)) {
    auto converted = convert_param(given, "options", py_dict_to_meta_map);
    if (!converted) return nullptr;
    options = std::move(*converted);
  }
  // Counted here because options is moved into the request below.
  const std::uint64_t option_entries = options ? options->size() : 0;

  PhaseTimer rpc =
      single ? PhaseTimer::start(state.profiler, "client.reset.rpc") : PhaseTimer::unstarted(state.profiler, "");
  auto reset = run_env_call<env::VectorReset>(
      *state.runtime, *timeout, state.remote.reset(std::move(options), std::move(seeds), {}, request_timeout_ms(*timeout)));
  if (!reset) return nullptr;

  PyRef observations;
  std::uint64_t bytes = 0;
  if (single) {
    std::optional<spaces::ValueTree> observation;
    // An empty reply gives None as the observation instead of reading past the end.
    if (!reset->observations.empty()) observation = std::move(reset->observations.front());
    if (state.profiler->enabled()) {
      bytes = (observation ? value_nbytes(*observation) : 0) + client_info_entries(reset->infos);
    }
    // Finished before the observation is converted, so the phase measures the request and not the
    // building of tensors.
    phase_timer_finish(std::move(rpc), bytes);
    observations = PyRef::borrow(Py_None);
    if (observation) {
      auto converted = value_to_py(*observation, state.observation_space, tensor_leaf_fn());
      if (!converted) return nullptr;
      observations = std::move(*converted);
    }
  } else {
    auto converted = batched_values_to_py(reset->observations, state.observation_space, tensor_batch_leaf_fn());
    if (!converted) return nullptr;
    observations = std::move(*converted);
  }
  auto info = client_info_dict(reset->infos);
  if (!info) return nullptr;
  if (!client_add_episode_ids(info->get(), reset->episode_ids)) return nullptr;
  PyObject* result = PyTuple_Pack(2, observations.get(), info->get());
  // Adds the options sent to what came back: 2 options, a 64-byte observation and 3 info entries
  // are recorded as 69.
  if (result != nullptr && single) phase_timer_finish(std::move(total), option_entries + bytes);
  return result;
}

PyObject* env_client_reset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kResetSignature, access_of(self), AccessMode::Exclusive, args, nargs, kwnames,
                          [self](const BoundArgs& bound) {
                            return reset_body(state_of(self), EnvClientKind::Single, bound);
                          });
}

PyObject* vector_env_client_reset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kVectorResetSignature, access_of(self), AccessMode::Exclusive, args, nargs, kwnames,
                          [self](const BoundArgs& bound) {
                            return reset_body(state_of(self), EnvClientKind::Vector, bound);
                          });
}

// ---- render

constexpr std::array<std::string_view, 1> kRenderPositional{"env_index"};
constexpr Signature kRenderSignature{"PyEnvClient.render", kRenderPositional, 0, kClientTimeoutKeyword};
constexpr Signature kVectorRenderSignature{"PyVectorEnvClient.render", kRenderPositional, 0, kClientTimeoutKeyword};

// Asks for one lane's frame and decodes its PNG bytes into a tensor. It is shared by both classes,
// with env_index defaulting to 0, the only lane a single client has.
PyObject* render_body(EnvClientState& state, const BoundArgs& args) {
  if (!refuse_in_forked_child()) return nullptr;
  std::uint64_t env_index = 0;
  // Only a missing argument means 0. An explicit None goes on to client_uint64, which refuses it,
  // unlike the None that reset accepts for its arguments.
  if (PyObject* given = args[0]) {
    auto index = convert_param(given, "env_index", client_uint64);
    if (!index) return nullptr;
    env_index = *index;
  }
  auto timeout_seconds = client_optional_seconds(args[1], "timeout_seconds");
  if (!timeout_seconds) return nullptr;
  ClientOpSpan span(state, "render");
  auto timeout = client_call_timeout(state, *timeout_seconds);
  if (!timeout) return nullptr;
  PhaseTimer rpc = PhaseTimer::start(state.profiler, "client.render.rpc");
  auto frame = run_env_call<std::optional<base::SharedBytes>>(*state.runtime, *timeout,
                                                              state.remote.render(env_index, request_timeout_ms(*timeout)));
  if (!frame) return nullptr;
  // The phase ends before the PNG is decoded, and its size is that of the encoded frame, 0 when
  // there is none.
  phase_timer_finish(std::move(rpc), *frame ? (*frame)->size() : 0);
  // No frame is a normal answer and becomes None; failures of the request have already returned
  // above.
  if (!*frame) Py_RETURN_NONE;
  // A reference into frame, which stays alive until the decoded tensor has been built.
  const base::SharedBytes& bytes = **frame;
  return client_ref_result(frame_png_to_tensor(std::span<const std::byte>(bytes.data(), bytes.size())));
}

PyObject* env_client_render(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kRenderSignature, access_of(self), AccessMode::Exclusive, args, nargs, kwnames,
                          [self](const BoundArgs& bound) { return render_body(state_of(self), bound); });
}

PyObject* vector_env_client_render(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kVectorRenderSignature, access_of(self), AccessMode::Exclusive, args, nargs, kwnames,
                          [self](const BoundArgs& bound) { return render_body(state_of(self), bound); });
}

// ---- close and shutdown

// The server finishes an operation whose deadline passed before it serves
// the next request, so a close can wait behind a timed-out call.
constexpr std::string_view kCloseDetachText =
    "close timed out behind an in-flight server operation;                      detaching the session locally";

// Serves both classes, since it takes no arguments and so needs no signature naming its class. The
// wait is bounded by the client's request timeout, as there is no timeout argument for this call.
PyObject* env_client_close(PyObject* self, PyObject*) {
  return noargs_entry(access_of(self), AccessMode::Exclusive, [self]() -> PyObject* {
    if (!refuse_in_forked_child()) return nullptr;
    EnvClientState& state = state_of(self);
    ClientOpSpan span(state, "close");
    auto closed = run_env_call<std::vector<env::EpisodeRecord>>(*state.runtime, state.request_timeout,
                                                                state.remote.close());
    if (!closed) {
      // Only a timeout is turned into a local detach. Other errors, among them a KeyboardInterrupt
      // from the wait, go to the caller, and the profiler report below is then skipped.
      if (PyErr_ExceptionMatches(PyExc_TimeoutError) == 0) return nullptr;
      // The exception must be cleared because the method goes on to return None; a result returned
      // with an exception still set makes the interpreter raise SystemError.
      PyErr_Clear();
      TAVREL_WARN(kClientLogTarget, kCloseDetachText);
      state.remote.client().close_detached();
    }
    // Reached after a normal close and after a detach alike.
    profiler_report(*state.profiler);
    Py_RETURN_NONE;
  });
}

constexpr std::array<std::string_view, 1> kShutdownPositional{"reason"};
constexpr Signature kShutdownSignature{"PyEnvClient.shutdown", kShutdownPositional, 0, {}};
constexpr Signature kVectorShutdownSignature{"PyVectorEnvClient.shutdown", kShutdownPositional, 0, {}};

// Asks the remote side to shut down and returns its answer as a bool. A refusal is an ordinary
// False, not an exception; exceptions are left for failed requests and bad arguments. The wait
// uses the client's request timeout.
PyObject* shutdown_body(EnvClientState& state, const BoundArgs& args) {
  if (!refuse_in_forked_child()) return nullptr;
  // Must stay the same as the default shown in the two method tables' signature texts, which are
  // written out separately.
  std::string reason = "owner shutdown";
  if (PyObject* given = args[0]) {
    auto text = convert_param(given, "reason", convert_str);
    if (!text) return nullptr;
    reason = std::move(*text);
  }
  ClientOpSpan span(state, "shutdown");
  auto accepted = run_env_call<bool>(*state.runtime, state.request_timeout, state.remote.shutdown(std::move(reason)));
  if (!accepted) return nullptr;
  // Reported whether or not the shutdown was accepted, but not when the request failed.
  profiler_report(*state.profiler);
  return PyBool_FromLong(*accepted ? 1 : 0);
}

PyObject* env_client_shutdown(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kShutdownSignature, access_of(self), AccessMode::Exclusive, args, nargs, kwnames,
                          [self](const BoundArgs& bound) { return shutdown_body(state_of(self), bound); });
}

PyObject* vector_env_client_shutdown(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kVectorShutdownSignature, access_of(self), AccessMode::Exclusive, args, nargs, kwnames,
                          [self](const BoundArgs& bound) { return shutdown_body(state_of(self), bound); });
}

// ---- reading methods

PyObject* env_client_handshake(PyObject* self, PyObject*) {
  // Sends nothing despite its name: it converts the contract received at connect into a new Python
  // object. It is the one reading method that also opens a span.
  return noargs_entry(access_of(self), AccessMode::Shared, [self]() -> PyObject* {
    EnvClientState& state = state_of(self);
    ClientOpSpan span(state, "handshake");
    return client_ref_result(env_contract_from_proto(state.remote.contract()));
  });
}

PyObject* env_client_address(PyObject* self, PyObject*) {
  // The copy made at connect, as the connection names it, which need not be spelled like the
  // address argument.
  return noargs_entry(access_of(self), AccessMode::Shared,
                      [self]() -> PyObject* { return client_ref_result(str_from_utf8(state_of(self).endpoint)); });
}

PyObject* env_client_env_id(PyObject* self, PyObject*) {
  return noargs_entry(access_of(self), AccessMode::Shared,
                      [self]() -> PyObject* { return client_ref_result(str_from_utf8(state_of(self).remote.env_id())); });
}

PyObject* env_client_observation_space(PyObject* self, PyObject*) {
  // The gym space is built anew from the stored spec on each call, so a caller that needs it often
  // should keep the result.
  return noargs_entry(access_of(self), AccessMode::Shared, [self]() -> PyObject* {
    return client_ref_result(spec_to_gym_space(state_of(self).observation_space));
  });
}

PyObject* env_client_action_space(PyObject* self, PyObject*) {
  return noargs_entry(access_of(self), AccessMode::Shared, [self]() -> PyObject* {
    return client_ref_result(spec_to_gym_space(state_of(self).action_space));
  });
}

PyObject* env_client_num_envs(PyObject* self, PyObject*) {
  // The lane count from the connect, at least 2 here because connect_env_client refuses fewer for
  // this class. Only the vector class lists this method.
  return noargs_entry(access_of(self), AccessMode::Shared, [self]() -> PyObject* {
    return PyLong_FromUnsignedLongLong(state_of(self).num_envs);
  });
}

// ---- type specs

constexpr int kClientFastKeywords = METH_FASTCALL | METH_KEYWORDS;
// The first line up to the "--" marker is the text CPython exposes as __text_signature__; what
// follows the blank line is the docstring. The tables below use the same form.
constexpr const char* kEnvIdDoc =
    "env_id($self)\n--\n\nThis connection's container id (UUIDv7) \xe2\x80\x94 a stable correlation\n"
    "identity, distinct from the human env name on the contract.";

// The methods of the single-lane class. The table must outlive the type, because method
// descriptors keep pointers to its entries, and the null entry marks its end. A signature text
// here is only documentation: the arguments are checked against the Signature constants, so the
// two must be changed together.
PyMethodDef kEnvClientMethods[] = {
    {"step", as_py_cfunction<env_client_step>(), kClientFastKeywords, "step($self, actions, *, timeout_seconds=None)\n--\n\n"},
    {"reset", as_py_cfunction<env_client_reset>(), kClientFastKeywords,
     "reset($self, seeds=None, options=None, *, timeout_seconds=None)\n--\n\n"},
    {"render", as_py_cfunction<env_client_render>(), kClientFastKeywords,
     "render($self, env_index=0, *, timeout_seconds=None)\n--\n\n"},
    {"close", env_client_close, METH_NOARGS, "close($self)\n--\n\n"},
    {"shutdown", as_py_cfunction<env_client_shutdown>(), kClientFastKeywords,
     "shutdown($self, reason=\"owner shutdown\")\n--\n\n"},
    {"handshake", env_client_handshake, METH_NOARGS, "handshake($self)\n--\n\n"},
    {"address", env_client_address, METH_NOARGS, "address($self)\n--\n\n"},
    {"env_id", env_client_env_id, METH_NOARGS, kEnvIdDoc},
    {"observation_space", env_client_observation_space, METH_NOARGS, "observation_space($self)\n--\n\n"},
    {"action_space", env_client_action_space, METH_NOARGS, "action_space($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Shares close and the reading methods with the table above. step, reset, render and shutdown have
// their own entries, because their signatures carry this class's name, and it adds num_envs.
PyMethodDef kVectorEnvClientMethods[] = {
    {"step", as_py_cfunction<vector_env_client_step>(), kClientFastKeywords,
     "step($self, actions, *, timeout_seconds=None)\n--\n\n"},
    {"reset", as_py_cfunction<vector_env_client_reset>(), kClientFastKeywords,
     "reset($self, seeds=None, options=None, *, timeout_seconds=None)\n--\n\n"},
    {"render", as_py_cfunction<vector_env_client_render>(), kClientFastKeywords,
     "render($self, env_index=0, *, timeout_seconds=None)\n--\n\n"},
    {"num_envs", env_client_num_envs, METH_NOARGS, "num_envs($self)\n--\n\n"},
    {"close", env_client_close, METH_NOARGS, "close($self)\n--\n\n"},
    {"shutdown", as_py_cfunction<vector_env_client_shutdown>(), kClientFastKeywords,
     "shutdown($self, reason=\"owner shutdown\")\n--\n\n"},
    {"handshake", env_client_handshake, METH_NOARGS, "handshake($self)\n--\n\n"},
    {"address", env_client_address, METH_NOARGS, "address($self)\n--\n\n"},
    {"env_id", env_client_env_id, METH_NOARGS, kEnvIdDoc},
    {"observation_space", env_client_observation_space, METH_NOARGS, "observation_space($self)\n--\n\n"},
    {"action_space", env_client_action_space, METH_NOARGS, "action_space($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Construction is the only slot function that differs between the classes, since it fixes the
// lane-count rule; client_dealloc fits both because they have the same layout. The zero entry ends
// the list.
PyType_Slot kEnvClientSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "PyEnvClient(address, *, connect_timeout_seconds=None, request_timeout_seconds=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(env_client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {Py_tp_methods, kEnvClientMethods},
    {0, nullptr},
};

PyType_Slot kVectorEnvClientSlots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "PyVectorEnvClient(address, *, connect_timeout_seconds=None, request_timeout_seconds=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(vector_env_client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {Py_tp_methods, kVectorEnvClientMethods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed, so the type passed to env_client_new
// is this one. Py_TPFLAGS_IMMUTABLETYPE keeps Python code from replacing its methods.
PyType_Spec kEnvClientSpec{
    "tavrel._tavrel.PyEnvClient", sizeof(PyEnvClientObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kEnvClientSlots,
};

PyType_Spec kVectorEnvClientSpec{
    "tavrel._tavrel.PyVectorEnvClient", sizeof(PyEnvClientObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kVectorEnvClientSlots,
};

}  // namespace

// The slot passed here keeps the created type between calls, so repeated calls yield the same
// class object. Failure to create it is returned as an error with the exception set.
PyResult<PyTypeObject*> py_env_client_type() {
  return type_from_spec_once(g_env_client_type, kEnvClientSpec, "PyEnvClient");
}

PyResult<PyTypeObject*> py_vector_env_client_type() {
  return type_from_spec_once(g_vector_env_client_type, kVectorEnvClientSpec, "PyVectorEnvClient");
}

}  // namespace tavrel::python
