/*
 * Calls back into Python from the adapter application for custom inputs and for encodings. Each
 * call converts its C++ argument to Python, calls the one-argument callable and converts the
 * answer back, all inside a single with_python_lock body. Only a C++ value or an error text
 * therefore leaves the locked region.
 */
#include "python/adapters/custom_transform_registry.h"

#include <fmt/format.h>

#include "python/adapters/python_callback.h"
#include "python/core/py_text.h"
#include "python/values/adapter_values.h"

namespace tavrel::python {
namespace {

PyResult<PyRef> observation_dict(const adapters::ObservationMap& observation) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_error();
  // The map iterates in ascending key order, and so does the dict it fills.
  for (const auto& [name, value] : observation) {
    auto key = str_from_utf8(name);
    if (!key) return py_error();
    auto item = adapter_value_to_py(value);
    // PyDict_SetItem takes references of its own, so key and item can drop theirs at the end of
    // each round.
    if (!item || PyDict_SetItem(dict.get(), key->get(), item->get()) != 0) return py_error();
  }
  return dict;
}

// The result is converted here, while the lock is held and the reference is alive.
PyResult<adapters::Value> call_with_one(PyObject* callable, PyObject* argument) {
  PyRef result = PyRef::steal(parking_on_exit([&] { return PyObject_CallOneArg(callable, argument); }));
  if (!result) return py_error();
  return py_to_adapter_value(result.get());
}

std::expected<void, std::string> run_encoding_hook(const PyRef& hook, adapters::Value& value) {
  // An empty hook means nothing to apply, and returning here avoids taking the lock.
  if (!hook) return {};
  auto encoded = with_python_lock([&]() -> PyResult<adapters::Value> {
    auto argument = adapter_value_to_py(value);
    if (!argument) return py_error();
    return call_with_one(hook.get(), argument->get());
  });
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  // Assigned only after the call and the conversion have both succeeded, so a failing hook leaves
  // the caller's value as it was.
  value = std::move(*encoded);
  return {};
}

}  // namespace

std::expected<std::optional<adapters::Value>, std::string> CustomTransformRegistry::provide(
    std::string_view, std::string_view transform, const adapters::ObservationMap& observation) const {
  // NameHash and equal_to<> are transparent, so the string_view is looked up without building a
  // std::string.
  const auto found = transforms_.find(transform);
  if (found == transforms_.end()) {
    return std::unexpected(fmt::format("no custom transform registered for '{}'", transform));
  }
  // Used by reference: copying the PyRef here would touch the Python reference count before the
  // lock is taken.
  const PyRef& callable = found->second;
  auto value = with_python_lock([&]() -> PyResult<adapters::Value> {
    auto inputs = observation_dict(observation);
    if (!inputs) return py_error();
    return call_with_one(callable.get(), inputs->get());
  });
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<adapters::Value>(std::move(*value));
}

std::expected<void, std::string> EncodingHooks::apply_obs_encodings(adapters::Value& model_input) const {
  return run_encoding_hook(observation_hook_, model_input);
}

std::expected<void, std::string> EncodingHooks::apply_action_encodings(adapters::Value& action,
                                                                       const spaces::SpaceSpec&) const {
  return run_encoding_hook(action_hook_, action);
}

}  // namespace tavrel::python
