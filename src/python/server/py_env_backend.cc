/*
 * Builds the record of a served environment through a fixed sequence of reads on the Python
 * object: required methods, lane count, vector test, spaces, then id, metadata and modes.
 * wrap_python_env makes the profiler, takes the interpreter lock and leaves the reads to
 * wrap_with_lock. Attribute reads may run Python code and fail; the first failure ends the
 * sequence with its exception set and destroys the partly filled record. The destructor reports
 * the profile before it lets go of the environment.
 */
#include "python/server/py_env_backend.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "env/server/env_validation_policy.h"
#include "python/core/gil.h"
#include "python/core/py_attr.h"
#include "python/core/py_text.h"
#include "python/gym/gym_spaces.h"
#include "python/server/env_attributes.h"

namespace tavrel::python {
namespace {

// Whether `env` has the attribute: only AttributeError means absence; any
// other error is left set.
PyResult<bool> backend_has_attr(PyObject* env, PyObject* name) {
  auto value = lookup_attr(env, name);
  if (!value) return py_error();
  // Only presence counts: an attribute whose value is None is still present.
  return static_cast<bool>(*value);
}

PyResult<void> require_method(PyObject* env, PyObject* name, const char* refusal) {
  auto present = backend_has_attr(env, name);
  if (!present) return py_error();
  if (!*present) return raise(PyExc_TypeError, refusal);
  return {};
}

// `num_envs` through the index protocol as an unsigned 64-bit count; 1
// without the attribute.
PyResult<std::uint64_t> read_num_envs(PyObject* env) {
  auto value = lookup_attr(env, interned<"num_envs">());
  if (!value) return py_error();
  if (!*value) return std::uint64_t{1};
  // Accepts ints and objects with __index__, such as NumPy integers, but refuses a float like 2.0
  // with TypeError.
  PyRef index = PyRef::steal(PyNumber_Index(value->get()));
  if (!index) return py_error();
  const unsigned long long count = PyLong_AsUnsignedLongLong(index.get());
  // The all-ones value is both the error marker and the valid count 2^64 - 1, so the pending
  // exception decides. A negative number lands here with OverflowError.
  if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return py_error();
  return static_cast<std::uint64_t>(count);
}

// The space attribute: `single_name` when the object has the vector API
// and the attribute, else `name`. A missing `name` raises AttributeError.
PyResult<PyRef> read_space_attr(PyObject* env, bool vector_api, PyObject* single_name, PyObject* name) {
  if (vector_api) {
    auto single = lookup_attr(env, single_name);
    if (!single) return py_error();
    if (*single) return std::move(*single);
  }
  // A plain attribute read, unlike the lookup above, so that a missing space leaves its
  // AttributeError set for the caller.
  PyObject* value = PyObject_GetAttr(env, name);
  if (value == nullptr) return py_error();
  return PyRef::steal(value);
}

// The id of `env.spec`, kUnknownEnvId unless it is a str.
PyResult<std::string> read_env_id(PyObject* env) {
  auto spec = lookup_attr(env, interned<"spec">());
  if (!spec) return py_error();
  // No spec, a spec of None and an id that is not a str share one placeholder; a lookup failing
  // with something other than AttributeError is still an error.
  if (!*spec || spec->get() == Py_None) return std::string(kUnknownEnvId);
  auto id = lookup_attr(spec->get(), interned<"id">());
  if (!id) return py_error();
  if (!*id || !PyUnicode_Check(id->get())) return std::string(kUnknownEnvId);
  auto text = str_to_utf8(id->get());
  if (!text) {
    // A str that does not encode (lone surrogates) is no usable id either.
    PyErr_Clear();
    return std::string(kUnknownEnvId);
  }
  return std::string(*text);
}

std::uint32_t saturated_lane_count(std::uint64_t num_envs) {
  // Clamps instead of letting the cast wrap: 4294967296 lanes become 4294967295, where a bare cast
  // would give 0.
  constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(num_envs < most ? num_envs : most);
}

PyResult<PyEnvBackend> wrap_with_lock(PyObject* env, std::shared_ptr<PhaseProfiler> profiler, bool native_values) {
  // Each early return below destroys this record, so its destructor sees the profiler already in
  // place but an empty env.
  PyEnvBackend record;
  record.profiler = std::move(profiler);
  record.native_values = native_values;

  // The || chain stops at the first missing method, so that method's exception is the one reported
  // and no further lookup runs with an exception set.
  if (!require_method(env, interned<"reset">(), "env must have a 'reset' method") ||
      !require_method(env, interned<"step">(), "env must have a 'step' method") ||
      !require_method(env, interned<"close">(), "env must have a 'close' method")) {
    return py_error();
  }
  auto num_envs = read_num_envs(env);
  if (!num_envs) return py_error();
  record.num_envs = *num_envs;

  // Any one of the names is enough. An object with only num_envs gets the vector API too, and
  // read_space_attr then falls back to the plain space names. This has to be settled before the
  // spaces are read.
  for (PyObject* name : {interned<"single_observation_space">(), interned<"single_action_space">(),
                         interned<"num_envs">()}) {
    auto present = backend_has_attr(env, name);
    if (!present) return py_error();
    if (*present) {
      record.vector_api = true;
      break;
    }
  }

  auto observation_object = read_space_attr(env, record.vector_api, interned<"single_observation_space">(),
                                            interned<"observation_space">());
  if (!observation_object) return py_error();
  auto action_object =
      read_space_attr(env, record.vector_api, interned<"single_action_space">(), interned<"action_space">());
  if (!action_object) return py_error();
  // Conversion starts only after both attributes were fetched, so a missing action space is
  // reported ahead of an observation space that cannot be converted.
  auto observation_space = spec_from_gym_space(observation_object->get());
  if (!observation_space) return py_error();
  auto action_space = spec_from_gym_space(action_object->get());
  if (!action_space) return py_error();
  record.observation_space = std::make_shared<const spaces::SpaceSpec>(std::move(*observation_space));
  record.action_space = std::make_shared<const spaces::SpaceSpec>(std::move(*action_space));

  auto id = read_env_id(env);
  if (!id) return py_error();
  record.contract.id = std::move(*id);
  record.contract.observation_space = *record.observation_space;
  record.contract.action_space = *record.action_space;

  auto metadata = read_env_metadata(env, "metadata");
  if (!metadata) return py_error();
  record.contract.metadata = std::move(*metadata);
  record.contract.num_envs = saturated_lane_count(record.num_envs);
  auto render_mode = read_render_mode(env);
  if (!render_mode) return py_error();
  record.contract.render_mode = render_mode->value_or(std::string());
  auto autoreset_mode = read_autoreset_mode(env);
  if (!autoreset_mode) return py_error();
  record.contract.autoreset_mode = *autoreset_mode;

  record.policy = env::validation_policy_from_env();
  // Takes the new reference after the last step that can fail, so no error path has one to give
  // back.
  record.env = PyRef::borrow(env);
  return record;
}

}  // namespace

PyEnvBackend::~PyEnvBackend() {
  // A moved-from record holds nothing.
  if (profiler) profiler_report(*profiler);
  // Members are destroyed in reverse order of declaration, which would drop the profiler, declared
  // after env, first. The explicit reset puts the environment ahead of it.
  env.reset();
}

PyResult<PyEnvBackend> wrap_python_env(PyObject* env, bool native_values) {
  std::shared_ptr<PhaseProfiler> profiler = profiler_new(kEnvServerComponent);
  // Declared before the record, so on failure the record is destroyed while the lock is still
  // held.
  GilAcquire lock;
  auto record = wrap_with_lock(env, std::move(profiler), native_values);
  if (!record) return py_error();
  return record;
}

}  // namespace tavrel::python
