/*
 * Converts what a Python environment's step and reset return into C++ records, picking the layout
 * from the tuple's length and its items' types. Both step readers go through result_tuple first,
 * then copy rewards and flags into C++ values and keep references to observations and infos. In
 * the four-value layout the one done flag is split into terminated and truncated using the info's
 * time-limit entry. Failures travel as py_error() with the Python exception set, so code that
 * falls back to another reading clears that exception first.
 */
#include "python/server/gym_results.h"

#include <fmt/format.h>

#include "python/core/arg_convert.h"
#include "python/core/instance_check.h"
#include "python/core/py_attr.h"
#include "python/values/batch_codec.h"
#include "python/values/numpy_elements.h"
#include "python/values/value_encode.h"

namespace tavrel::python {
namespace {

// Refuses by type before testing truth, so 0, 1 or None is an error here rather than being taken
// by truthiness.
PyResult<bool> strict_bool(PyObject* object) {
  if (!PyBool_Check(object) && !is_numpy_bool(object)) return raise_not_an_instance(object, "bool");
  const int truth = PyObject_IsTrue(object);
  if (truth < 0) return py_error();
  return truth == 1;
}

// The items of a sequence read one by one (a str refused first).
template <class T, class Read>
PyResult<std::vector<T>> read_list(PyObject* object, Read&& read) {
  auto items = sequence_items(object);
  if (!items) return py_error();
  PyRef owned = PyRef::steal(*items);
  std::vector<T> values;
  // The PySequence_Fast macros check nothing themselves; they rely on sequence_items having
  // produced a list or tuple.
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(owned.get());
  values.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    auto value = read(PySequence_Fast_GET_ITEM(owned.get(), i));
    if (!value) return py_error();
    values.push_back(*value);
  }
  return values;
}

// When numpy_bool_elements gives nothing, each item goes through strict_bool, so a single item
// that is not a bool fails the whole list.
PyResult<std::vector<bool>> bool_list(PyObject* object) {
  if (auto flags = numpy_bool_elements(object)) return std::move(*flags);
  return read_list<bool>(object, strict_bool);
}

PyResult<std::vector<double>> float_list(PyObject* object) {
  if (auto numbers = numpy_float64_elements(object)) return std::move(*numbers);
  return read_list<double>(object, convert_float);
}

// Returns the same pointer without a new reference. Passing this check is what lets callers use
// the unchecked PyTuple_GET_ITEM for indexes 0 to 3; index 4 needs a size of 5 as well.
PyResult<PyObject*> result_tuple(PyObject* result) {
  if (!PyTuple_Check(result)) return raise_not_an_instance(result, "tuple");
  const Py_ssize_t count = PyTuple_GET_SIZE(result);
  if (count != 4 && count != 5) {
    return raise(PyExc_ValueError,
                 fmt::format("env.step() must return 4 legacy Gym values or 5 Gymnasium values, got {}", count));
  }
  return result;
}

// info["TimeLimit.truncated"] when info is a dict holding it; empty otherwise.
PyResult<PyRef> time_limit_entry(PyObject* info) {
  if (!PyDict_Check(info)) return PyRef();
  PyObject* entry = PyDict_GetItemWithError(info, interned<"TimeLimit.truncated">());
  // A null result means either a missing key or a failed lookup, and only PyErr_Occurred tells
  // them apart. A missing key ends as an empty reference, not as an error.
  if (entry == nullptr && PyErr_Occurred()) return py_error();
  return PyRef::borrow(entry);
}

// The legacy vector truncation list: a list of bools, else its tolist() as
// one, else one bool for every lane, else every lane false.
PyResult<std::vector<bool>> legacy_truncations(PyObject* infos, std::size_t lanes) {
  auto entry = time_limit_entry(infos);
  if (!entry) return py_error();
  if (!*entry) return std::vector<bool>(lanes, false);
  if (auto list = bool_list(entry->get())) return list;
  // The failed list reading left an exception set. It has to go before the next Python call, and
  // must not outlive a later reading that succeeds.
  PyErr_Clear();
  auto tolist = lookup_attr(entry->get(), interned<"tolist">());
  if (!tolist) return py_error();
  // Once the entry has a tolist, that path is final: a failing call or an unreadable result is
  // returned as the error, and the single-bool reading below is not tried.
  if (*tolist) {
    PyRef listed = PyRef::steal(PyObject_CallNoArgs(tolist->get()));
    if (!listed) return py_error();
    return bool_list(listed.get());
  }
  // With three lanes, True gives [true, true, true]. An entry of None fails each reading and ends
  // as [false, false, false] with no exception left set.
  if (auto one = strict_bool(entry->get())) return std::vector<bool>(lanes, *one);
  PyErr_Clear();
  return std::vector<bool>(lanes, false);
}

}  // namespace

PyResult<EnvStepResult> step_result_from_py(PyObject* result) {
  auto tuple = result_tuple(result);
  if (!tuple) return py_error();
  auto item = [&](Py_ssize_t i) { return PyTuple_GET_ITEM(result, i); };
  EnvStepResult read;
  if (PyTuple_GET_SIZE(result) == 5) {
    read.observation = PyRef::borrow(item(0));
    auto reward = convert_float(item(1));
    if (!reward) return py_error();
    auto terminated = strict_bool(item(2));
    if (!terminated) return py_error();
    auto truncated = strict_bool(item(3));
    if (!truncated) return py_error();
    read.reward = *reward;
    read.terminated = *terminated;
    read.truncated = *truncated;
    read.info = PyRef::borrow(item(4));
    return read;
  }
  auto done = strict_bool(item(2));
  if (!done) return py_error();
  read.info = PyRef::borrow(item(3));
  bool time_limit = false;
  // While the episode runs the entry is not looked up at all, so a value of the wrong type there
  // cannot fail the step.
  if (*done) {
    auto entry = time_limit_entry(read.info.get());
    if (!entry) return py_error();
    if (*entry) {
      auto flag = strict_bool(entry->get());
      if (!flag) return py_error();
      time_limit = *flag;
    }
  }
  read.observation = PyRef::borrow(item(0));
  auto reward = convert_float(item(1));
  if (!reward) return py_error();
  read.reward = *reward;
  read.truncated = time_limit;
  // In this layout the two flags are never both true: done with a True entry gives truncated
  // alone, done without one gives terminated alone.
  read.terminated = *done && !time_limit;
  return read;
}

PyResult<VectorEnvStepResult> vector_step_result_from_py(PyObject* result, std::size_t lanes) {
  auto tuple = result_tuple(result);
  if (!tuple) return py_error();
  auto item = [&](Py_ssize_t i) { return PyTuple_GET_ITEM(result, i); };
  VectorEnvStepResult read;
  // List lengths are taken as the environment gave them; `lanes` is used only to fill in legacy
  // truncations.
  if (PyTuple_GET_SIZE(result) == 5) {
    read.observations = PyRef::borrow(item(0));
    auto rewards = float_list(item(1));
    if (!rewards) return py_error();
    auto terminated = bool_list(item(2));
    if (!terminated) return py_error();
    auto truncated = bool_list(item(3));
    if (!truncated) return py_error();
    read.rewards = std::move(*rewards);
    read.terminated = std::move(*terminated);
    read.truncated = std::move(*truncated);
    read.infos = PyRef::borrow(item(4));
    return read;
  }
  auto done = bool_list(item(2));
  if (!done) return py_error();
  read.infos = PyRef::borrow(item(3));
  auto truncations = legacy_truncations(read.infos.get(), lanes);
  if (!truncations) return py_error();
  // Bounds the loop by the shorter list so neither is read past its end: four done flags and three
  // truncations give three terminated entries.
  const std::size_t common = std::min(done->size(), truncations->size());
  // For example, done [true, true, false] with truncations [false, true, false] gives terminated
  // [true, false, false]. This must run before the move below empties the truncations.
  for (std::size_t i = 0; i < common; ++i) read.terminated.push_back((*done)[i] && !(*truncations)[i]);
  read.truncated = std::move(*truncations);
  read.observations = PyRef::borrow(item(0));
  auto rewards = float_list(item(1));
  if (!rewards) return py_error();
  read.rewards = std::move(*rewards);
  return read;
}

PyResult<EnvResetResult> reset_result_from_py(PyObject* result, const spaces::SpaceSpec& observation_space,
                                              std::optional<std::size_t> lanes) {
  // The fallback reading, shared by the three places that decide against a split. It builds a
  // fresh dict each time, so the info reference is not null on success.
  auto whole = [&]() -> PyResult<EnvResetResult> {
    PyRef info = PyRef::steal(PyDict_New());
    if (!info) return py_error();
    return EnvResetResult{PyRef::borrow(result), std::move(info)};
  };
  // Only a real tuple of two can be split; a list of two items is an observation.
  if (!PyTuple_Check(result) || PyTuple_GET_SIZE(result) != 2) return whole();
  PyObject* first = PyTuple_GET_ITEM(result, 0);
  PyObject* second = PyTuple_GET_ITEM(result, 1);
  if (second != Py_None && !PyDict_Check(second)) return whole();
  if (spaces::spec_kind<spaces::TupleKind>(observation_space) != nullptr) {
    // A Tuple observation may itself be a pair: the pair is (obs, info) only
    // when its first item is a valid observation on its own.
    const bool fits = lanes ? py_batch_to_values(first, observation_space, *lanes, false).has_value()
                            : py_to_value(first, observation_space, false).has_value();
    if (!fits) {
      // The trial encoding failed with an exception set, but the reset itself is fine, so the
      // exception must not reach the caller.
      PyErr_Clear();
      return whole();
    }
  }
  return EnvResetResult{PyRef::borrow(first), PyRef::borrow(second)};
}

}  // namespace tavrel::python
