/*
 * Turns the answer of a Python configure_fn into the engine's ServedRoute. The contract is wrapped
 * as a Python object and passed to the callable; a None answer ends the work, and a dict is read
 * entry by entry: plan, customs, then the two hooks. The callables end up in a
 * CustomTransformRegistry and an EncodingHooks that the route shares, while plan and spaces are
 * copied. extract_served_route is the way in for threads that do not hold the lock.
 */
#include "python/adapters/served_route.h"

#include <memory>
#include <utility>

#include "python/adapters/adapter_plan_object.h"
#include "python/adapters/custom_transform_registry.h"
#include "python/adapters/python_callback.h"
#include "python/core/instance_check.h"
#include "python/core/py_text.h"
#include "python/spaces/env_contract_object.h"

namespace tavrel::python {
namespace {

// dict[key] as a borrowed object, or null when absent; a failing lookup
// leaves its error set.
PyResult<PyObject*> route_item(PyObject* dict, const char* key) {
  PyRef name = PyRef::steal(PyUnicode_FromString(key));
  if (!name) return py_error();
  PyObject* found = PyDict_GetItemWithError(dict, name.get());
  // Null alone is ambiguous: it means an absent key unless an exception is pending.
  if (found == nullptr && PyErr_Occurred()) return py_error();
  return found;
}

PyResult<CustomTransformRegistry::Transforms> read_customs(PyObject* customs) {
  CustomTransformRegistry::Transforms transforms;
  // Only an absent entry gives an empty registry; an explicit None is not a dict and is refused
  // below, unlike a None hook.
  if (customs == nullptr) return transforms;
  if (!PyDict_Check(customs)) return raise_not_an_instance(customs, "dict");
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(customs, &position, &key, &value)) {
    if (!PyUnicode_Check(key)) return raise_not_an_instance(key, "str");
    auto name = str_to_utf8(key);
    if (!name) return py_error();
    // PyDict_Next lends the value, so the map needs a reference of its own to outlive the dict.
    transforms.insert_or_assign(std::string(*name), PyRef::borrow(value));
  }
  return transforms;
}

PyResult<PyRef> read_hook(PyObject* dict, const char* key) {
  auto hook = route_item(dict, key);
  if (!hook) return py_error();
  // Absent and None both become an empty PyRef, which run_encoding_hook passes over without a
  // call.
  if (*hook == nullptr || *hook == Py_None) return PyRef();
  return PyRef::borrow(*hook);
}

}  // namespace

PyResult<std::optional<model::ServedRoute>> read_served_route(PyObject* configure_fn,
                                                              const wire::EnvContract& contract) {
  auto contract_object = env_contract_from_proto(contract);
  if (!contract_object) return py_error();
  PyRef answer =
      PyRef::steal(parking_on_exit([&] { return PyObject_CallOneArg(configure_fn, contract_object->get()); }));
  if (!answer) return py_error();
  // Decided before the contract's spaces are looked at, so a contract lacking them is still
  // accepted when there is no route.
  if (answer.get() == Py_None) return std::optional<model::ServedRoute>();
  PyObject* route = answer.get();
  if (!PyDict_Check(route)) return raise_not_an_instance(route, "dict");

  auto plan_item = route_item(route, "plan");
  if (!plan_item) return py_error();
  if (*plan_item == nullptr) return raise(PyExc_ValueError, "served route is missing 'plan'");
  const PyAdapterPlanObject* plan = adapter_plan_or_null(*plan_item);
  if (plan == nullptr) return raise(PyExc_TypeError, "served route 'plan' is not an AdapterPlan");
  // Held now: the dict may lose its entries while the rest is read. The
  // route keeps a copy of its own.
  std::shared_ptr<const adapters::AdapterPlan> shared_plan = plan->plan;

  auto customs_item = route_item(route, "customs");
  if (!customs_item) return py_error();
  // Holds the customs dict itself while it is read, independent of the route dict; an absent entry
  // stays null for read_customs.
  PyRef customs = PyRef::borrow(*customs_item);
  auto transforms = read_customs(customs.get());
  if (!transforms) return py_error();
  auto observation_hook = read_hook(route, "obs_encodings");
  if (!observation_hook) return py_error();
  auto action_hook = read_hook(route, "action_encodings");
  if (!action_hook) return py_error();

  // Checked last, so a fault in the returned dict is reported ahead of a missing space. Both
  // checks must precede the dereferences below.
  if (!contract.observation_space) return raise(PyExc_ValueError, "env contract missing observation_space");
  if (!contract.action_space) return raise(PyExc_ValueError, "env contract missing action_space");
  model::ServedRoute served{
      .plan = *shared_plan,
      .observation_space = *contract.observation_space,
      .action_space = *contract.action_space,
      .input_hook = std::make_shared<const CustomTransformRegistry>(std::move(*transforms)),
      .action_hook = std::make_shared<const EncodingHooks>(std::move(*observation_hook), std::move(*action_hook)),
  };
  return std::optional<model::ServedRoute>(std::move(served));
}

std::expected<std::optional<model::ServedRoute>, std::string> extract_served_route(PyRef configure_fn,
                                                                                   wire::EnvContract contract) {
  return with_python_lock([&]() -> PyResult<std::optional<model::ServedRoute>> {
    // Moving the reference into a local of the body makes it go away when the body returns, while
    // with_python_lock still holds the lock.
    PyRef callable = std::move(configure_fn);
    return read_served_route(callable.get(), contract);
  });
}

}  // namespace tavrel::python
